#pragma once
// Shared checks for the 512-bit digests of the X11 family. Every digest
// package has the same record shape (Reset, Write, Close, Close64), so one set
// of checks, instantiated per record type, covers the known answers and the
// behaviour of the record around Close.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/hex.h"

namespace quarlex::pow::digesttest {

struct Case {
  std::string name;
  base::Bytes message;
  base::Bytes digest;
};

// The bytes i mod 251 for i = 0..n-1, the pattern of the known-answer files.
inline base::Bytes Pattern(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

// Reads the "cases" of a known-answer file: each case has the hexadecimal
// fields "message" and "digest" (or "input" and "hash"); a case of kind
// "pattern" without a message stands for Pattern(length).
inline std::vector<Case> LoadCases(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document doc;
  doc.Parse(text.str().c_str());
  EXPECT_FALSE(doc.HasParseError()) << path;
  std::vector<Case> cases;
  if (doc.HasParseError() || !doc.HasMember("cases")) return cases;
  auto field = [](const rapidjson::Value& v, const char* a, const char* b) {
    const char* key = v.HasMember(a) ? a : b;
    auto bytes = base::HexDecode(v[key].GetString());
    EXPECT_TRUE(bytes.has_value()) << key;
    return bytes.value_or(base::Bytes{});
  };
  for (const auto& c : doc["cases"].GetArray()) {
    Case k;
    k.name = c["kind"].GetString();
    if (c.HasMember("length")) k.name += " " + std::to_string(c["length"].GetInt());
    if (k.name.starts_with("pattern") && !c.HasMember("message")) {
      k.message = Pattern(c["length"].GetUint());
    } else {
      k.message = field(c, "message", "input");
    }
    k.digest = field(c, "digest", "hash");
    cases.push_back(std::move(k));
  }
  EXPECT_FALSE(cases.empty()) << path;
  return cases;
}

template <class D>
std::array<uint8_t, 64> Hash(std::span<const uint8_t> msg) {
  D d;
  d.Write(msg);
  std::array<uint8_t, 64> out;
  d.Close64(out);
  return out;
}

inline std::string Hex(std::span<const uint8_t> b) { return base::HexEncode(b); }

// Every known answer, through one Write and Close64, through the checked Close
// on a record that has hashed another message before, and through writes of
// uneven pieces (one byte, then pieces that straddle block boundaries).
template <class D>
void CheckVectors(const std::string& path) {
  D reused;
  reused.Write(Pattern(300));
  std::array<uint8_t, 64> scratch;
  reused.Close64(scratch);
  for (const auto& c : LoadCases(path)) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(Hash<D>(c.message)), Hex(c.digest));

    EXPECT_EQ(reused.Write(c.message), c.message.size());
    std::array<uint8_t, 64> out{};
    ASSERT_TRUE(reused.Close(out, 0, 0).has_value());
    EXPECT_EQ(Hex(out), Hex(c.digest));

    for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{65}, size_t{129}}) {
      D d;
      std::span<const uint8_t> rest(c.message);
      for (size_t n = 1; !rest.empty(); n = n % piece + 1) {
        size_t take = std::min(n, rest.size());
        EXPECT_EQ(d.Write(rest.first(take)), take);
        rest = rest.subspan(take);
      }
      d.Close64(out);
      EXPECT_EQ(Hex(out), Hex(c.digest)) << "pieces up to " << piece;
    }
  }
}

// Splitting one long message at every position gives the digest of one Write.
template <class D>
void CheckEverySplit(size_t length) {
  const base::Bytes msg = Pattern(length);
  const auto want = Hash<D>(msg);
  for (size_t cut = 0; cut <= length; cut++) {
    D d;
    d.Write(std::span(msg).first(cut));
    d.Write(std::span(msg).subspan(cut));
    std::array<uint8_t, 64> out;
    d.Close64(out);
    ASSERT_EQ(Hex(out), Hex(want)) << "cut at " << cut;
  }
}

// A short destination is refused with the package's message and leaves both
// the destination and the record as they were; the next Close still hashes
// everything written before. Bytes past the 64th of a long destination stay
// untouched.
template <class D>
void CheckShortDestination(std::string_view word) {
  const base::Bytes msg = Pattern(100);
  const auto want = Hash<D>(msg);
  D d;
  d.Write(msg);
  for (size_t len : {size_t{63}, size_t{0}}) {
    std::vector<uint8_t> dst(len, 0xee);
    auto st = d.Close(dst, 0, 0);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(),
              std::string(word) + " Close: dst min length: 64, got " + std::to_string(len));
    EXPECT_EQ(dst, std::vector<uint8_t>(len, 0xee));
  }
  std::vector<uint8_t> dst(80, 0xee);
  ASSERT_TRUE(d.Close(dst, 0, 0).has_value());
  EXPECT_EQ(Hex(std::span(dst).first(64)), Hex(want));
  EXPECT_EQ(std::vector<uint8_t>(dst.begin() + 64, dst.end()), std::vector<uint8_t>(16, 0xee));
}

// Close returns the record to its initial state: a second Close gives the
// digest of the empty message, and an empty Write changes nothing.
template <class D>
void CheckCloseResets() {
  const auto empty = Hash<D>({});
  const base::Bytes msg = Pattern(77);
  D d;
  EXPECT_EQ(d.Write({}), 0u);
  d.Write(msg);
  EXPECT_EQ(d.Write({}), 0u);
  std::array<uint8_t, 64> first, second;
  d.Close64(first);
  d.Close64(second);
  EXPECT_EQ(Hex(first), Hex(Hash<D>(msg)));
  EXPECT_EQ(Hex(second), Hex(empty));

  d.Write(msg);
  d.Reset();
  d.Close64(second);
  EXPECT_EQ(Hex(second), Hex(empty));
}

// A copy of a record carries the hashing state: the copy and the original
// then hash on independently.
template <class D>
void CheckCopyForks() {
  const base::Bytes msg = Pattern(200);
  D d;
  d.Write(std::span(msg).first(150));
  D copy = d;
  d.Write(std::span(msg).subspan(150));
  std::array<uint8_t, 64> a, b;
  d.Close64(a);
  copy.Close64(b);
  EXPECT_EQ(Hex(a), Hex(Hash<D>(msg)));
  EXPECT_EQ(Hex(b), Hex(Hash<D>(std::span(msg).first(150))));
}

// Extra bits: with a count of 0 the value is ignored; with a count of n only
// the top n bits of the value count; each count gives its own digest; a count
// above 7 is refused and leaves the record as it was.
template <class D>
void CheckExtraBits(std::string_view word) {
  const base::Bytes msg = Pattern(70);
  auto withBits = [&](uint8_t value, uint8_t count) {
    D d;
    d.Write(msg);
    std::array<uint8_t, 64> out;
    EXPECT_TRUE(d.Close(out, value, count).has_value());
    return Hex(out);
  };
  EXPECT_EQ(withBits(0xff, 0), Hex(Hash<D>(msg)));
  std::vector<std::string> seen{Hex(Hash<D>(msg))};
  for (uint8_t n = 1; n <= 7; n++) {
    SCOPED_TRACE(int(n));
    const uint8_t top = static_cast<uint8_t>(0xff << (8 - n));
    EXPECT_EQ(withBits(0xa5, n), withBits(0xa5 & top, n));
    EXPECT_EQ(withBits(0xff, n), withBits(top, n));
    for (const auto& s : seen) EXPECT_NE(withBits(0xa5, n), s);
    seen.push_back(withBits(0xa5, n));
  }
  D d;
  d.Write(msg);
  std::array<uint8_t, 64> out{};
  auto st = d.Close(out, 0, 8);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            std::string(word) + " Close: extra bit count must be 0 to 7, got 8");
  EXPECT_EQ(out, (std::array<uint8_t, 64>{}));
  d.Close64(out);
  EXPECT_EQ(Hex(out), Hex(Hash<D>(msg)));
}

// For a digest with two implementations of its rounds, selected process-wide
// by usePathB(bool): random messages, written in random pieces and closed
// with random extra bits, give the same digest on both. Path A is left in
// effect.
template <class D, class Select>
void CheckPathsAgree(Select usePathB, uint32_t seed) {
  std::mt19937 rng(seed);
  auto run = [&](const base::Bytes& msg, const std::vector<size_t>& cuts, uint8_t value,
                 uint8_t count) {
    D d;
    size_t at = 0;
    for (size_t cut : cuts) {
      d.Write(std::span(msg).subspan(at, cut - at));
      at = cut;
    }
    d.Write(std::span(msg).subspan(at));
    std::array<uint8_t, 64> out;
    EXPECT_TRUE(d.Close(out, value, count).has_value());
    return Hex(out);
  };
  for (int trial = 0; trial < 300; trial++) {
    base::Bytes msg(rng() % 700);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    std::vector<size_t> cuts;
    for (size_t at = 0; !msg.empty() && cuts.size() < 3;) {
      at += rng() % (msg.size() + 1 - at);
      cuts.push_back(at);
      if (at == msg.size()) break;
    }
    const uint8_t value = static_cast<uint8_t>(rng());
    const uint8_t count = static_cast<uint8_t>(rng() % 8);
    usePathB(false);
    const std::string a = run(msg, cuts, value, count);
    usePathB(true);
    const std::string b = run(msg, cuts, value, count);
    usePathB(false);
    ASSERT_EQ(a, b) << "length " << msg.size() << ", " << int(count) << " extra bits";
  }
}

// Runs two compressions (table rounds and AES instructions) on random chaining
// values and blocks with the same 128-bit counter, and expects the same
// chaining value. The first counters are edge cases (high words set, carries
// between words) that messages of test size never reach; the rest are random.
template <class Chain, class Tables, class Hardware>
void CheckCompressionsAgree(uint64_t seed, Tables tables, Hardware hardware) {
  std::mt19937_64 rng(seed);
  const std::array<uint32_t, 4> counters[] = {
      {0, 0, 0, 0},
      {1024, 0, 0, 0},
      {0xffffff80, 0, 0, 0},
      {0xffffff5f, 0xffffffff, 0, 0},
      {0xffffff60, 0xffffffff, 0, 0},
      {0xffffff80, 0xffffffff, 0, 0},
      {0xffffff80, 0xffffffff, 0xffffffff, 0xffffffff},
      {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210},
  };
  for (int trial = 0; trial < 200; trial++) {
    Chain chain;
    for (auto& w : chain) w = static_cast<typename Chain::value_type>(rng());
    std::array<uint8_t, 128> block;
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    std::array<uint32_t, 4> counter = counters[trial % std::size(counters)];
    if (trial >= 100) {
      for (auto& w : counter) w = static_cast<uint32_t>(rng());
    }
    Chain a = chain, b = chain;
    tables(a, block.data(), counter);
    hardware(b, block.data(), counter);
    ASSERT_EQ(a, b) << "trial " << trial;
  }
}

}  // namespace quarlex::pow::digesttest
