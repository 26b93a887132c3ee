/*
 * Checks the X11 hash against JSON files of known answers, both whole and step by step. Load and
 * Hex turn a file into bytes and expected hex text; ExpectCases runs Sum over one file, while the
 * stage test walks the eleven hashes by hand, so a wrong result can be traced to one of them. The
 * last test runs Sum from four threads at once. The paths are relative, so the working directory
 * must hold testdata.
 */
#include "pow/x11/x11.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/hex.h"
#include "pow/groestl/groestl.h"
#include "pow/x11/blake/blake.h"
#include "pow/x11/bmw/bmw.h"
#include "pow/x11/cubehash/cubehash.h"
#include "pow/x11/echo/echo.h"
#include "pow/x11/jh/jh.h"
#include "pow/x11/keccak/keccak.h"
#include "pow/x11/luffa/luffa.h"
#include "pow/x11/shavite/shavite.h"
#include "pow/x11/simd/simd.h"
#include "pow/x11/skein/skein.h"

namespace quarlex::pow::x11 {
namespace {

// Reports problems with EXPECT, since ASSERT needs a void function. The document comes back even
// after a failure, so callers test its shape again before they index it.
rapidjson::Document Load(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document doc;
  doc.Parse(text.str().c_str());
  EXPECT_FALSE(doc.HasParseError()) << path;
  EXPECT_TRUE(doc.IsObject() && doc.HasMember("cases")) << path;
  return doc;
}

// Bad hex fails the test but yields empty bytes, so the caller carries on without reading an empty
// optional.
base::Bytes Hex(const char* s) {
  auto b = base::HexDecode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(base::Bytes{});
}

void ExpectCases(const std::string& path) {
  auto doc = Load(path);
  if (!doc.IsObject() || !doc.HasMember("cases")) return;
  int n = 0;
  for (const auto& c : doc["cases"].GetArray()) {
    SCOPED_TRACE(testing::Message() << path << " case " << n++ << " " << c["kind"].GetString());
    const base::Bytes in = Hex(c["input"].GetString());
    EXPECT_EQ(base::HexEncode(Sum(in)), c["x11"].GetString());
  }
  // Without this check a file with an empty case list would pass.
  EXPECT_GT(n, 0);
}

// The 80-byte headers of the known-answer file, among them Dash's genesis
// header, and a short text.
TEST(X11, Headers) { ExpectCases("testdata/x11.json"); }

// Sum is defined for any length, not only 80 bytes.
TEST(X11, OtherLengths) { ExpectCases("testdata/x11_lengths.json"); }

// D must offer Write and Close64; Close64 has to fill the array, which starts uninitialised.
template <class D>
std::array<uint8_t, 64> Digest64(std::span<const uint8_t> in) {
  D d;
  d.Write(in);
  std::array<uint8_t, 64> out;
  d.Close64(out);
  return out;
}

// Each intermediate digest of the first header, in chain order: every step
// hashes the whole 64-byte output of the one before, and the result is a
// truncation of the last digest.
TEST(X11, Intermediates) {
  auto doc = Load("testdata/x11.json");
  ASSERT_TRUE(doc.IsObject() && doc.HasMember("cases"));
  const auto& c = doc["cases"][0];
  const auto& st = c["stages"];
  // Holds the header at first, then the 64 bytes of the latest stage.
  base::Bytes in = Hex(c["input"].GetString());
  using Fn = std::array<uint8_t, 64> (*)(std::span<const uint8_t>);
  const std::pair<const char*, Fn> steps[] = {
      {"blake512", Digest64<blake::Digest>},     {"bmw512", Digest64<bmw::Digest>},
      {"groestl512", Digest64<groestl::Digest>}, {"skein512", Digest64<skein::Digest>},
      {"jh512", Digest64<jh::Digest>},           {"keccak512", Digest64<keccak::Digest>},
      {"luffa512", Digest64<luffa::Digest>},     {"cubehash512", Digest64<cubehash::Digest>},
      {"shavite512", Digest64<shavite::Digest>}, {"simd512", Digest64<simd::Digest>},
      {"echo512", Digest64<echo::Digest>},
  };
  for (const auto& [name, fn] : steps) {
    auto out = fn(in);
    // Stops at the first wrong stage, because the later ones take its output and would differ too.
    ASSERT_EQ(base::HexEncode(out), st[name].GetString()) << name;
    in.assign(out.begin(), out.end());
  }
  // The first 32 of the 64 bytes, thus 64 hex digits, are the X11 result.
  EXPECT_EQ(base::HexEncode(std::span(in).first(32)), c["x11"].GetString());
  EXPECT_EQ(base::HexEncode(Sum(Hex(c["input"].GetString()))), c["x11"].GetString());
}

// Concurrent callers share nothing but constant tables.
TEST(X11, ConcurrentCallersAgree) {
  auto doc = Load("testdata/x11.json");
  ASSERT_TRUE(doc.IsObject() && doc.HasMember("cases"));
  std::vector<std::pair<base::Bytes, std::string>> cases;
  for (const auto& c : doc["cases"].GetArray())
    cases.emplace_back(Hex(c["input"].GetString()), c["x11"].GetString());
  // One counter per thread, so no lock is needed; they are read after the joins.
  std::vector<int> bad(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round)
        for (const auto& [in, want] : cases)
          if (base::HexEncode(Sum(in)) != want) ++bad[t];
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0) << t;
}

}  // namespace
}  // namespace quarlex::pow::x11
