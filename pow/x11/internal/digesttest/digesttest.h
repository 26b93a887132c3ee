#pragma once
// Shared checks of the X11 family's digest records: the known-answer files of
// testdata/, split writes, and the Close contract (short destination, reset
// after Close, extra bits).

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/hex.h"

namespace quarlex::pow::x11::digesttest {

struct Vector {
  std::string name;  // kind and length, for failure messages
  base::Bytes message;
  std::string digest;  // hex
};

// Reads the "cases" of a known-answer file: hex "message" and "digest".
inline std::vector<Vector> LoadVectors(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document doc;
  doc.Parse(text.str().c_str());
  std::vector<Vector> out;
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("cases")) {
    ADD_FAILURE() << "cannot read " << path;
    return out;
  }
  for (const auto& c : doc["cases"].GetArray()) {
    Vector v;
    auto msg = base::HexDecode(c["message"].GetString());
    if (!msg) {
      ADD_FAILURE() << "bad message hex in " << path;
      continue;
    }
    v.message = *msg;
    v.name = std::string(c["kind"].GetString()) + "/" + std::to_string(v.message.size());
    v.digest = c["digest"].GetString();
    out.push_back(std::move(v));
  }
  return out;
}

// The digest of `data` through one Write and Close64 of a fresh record.
template <class D>
std::string HexDigest(base::ByteView data) {
  D d;
  d.Write(data);
  std::array<uint8_t, 64> out;
  d.Close64(out);
  return base::HexEncode(out);
}

// A message of n bytes i mod 251, as in the known-answer files.
inline base::Bytes Pattern(size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

// Every case of the file, hashed in one write, through the checked Close into
// a longer buffer (bytes after the 64th untouched), and in pieces that cut the
// message at every block offset.
template <class D>
void ExpectVectors(const std::string& path) {
  auto vectors = LoadVectors(path);
  ASSERT_FALSE(vectors.empty()) << path;
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(HexDigest<D>(v.message), v.digest);

    D d;
    EXPECT_EQ(d.Write(v.message), v.message.size());
    std::array<uint8_t, 80> wide;
    wide.fill(0xee);
    ASSERT_TRUE(d.Close(wide, 0, 0).has_value());
    EXPECT_EQ(base::HexEncode(std::span(wide).first(64)), v.digest);
    for (size_t i = 64; i < wide.size(); ++i) EXPECT_EQ(wide[i], 0xee) << i;

    // Byte by byte, and in two pieces at every split point up to 130.
    D bytes;
    for (uint8_t b : v.message) bytes.Write(std::span(&b, 1));
    std::array<uint8_t, 64> out;
    bytes.Close64(out);
    EXPECT_EQ(base::HexEncode(out), v.digest);
    for (size_t cut = 0; cut <= v.message.size() && cut <= 130; ++cut) {
      D split;
      split.Write(std::span(v.message).first(cut));
      split.Write(std::span(v.message).subspan(cut));
      split.Close64(out);
      ASSERT_EQ(base::HexEncode(out), v.digest) << "cut at " << cut;
    }
  }
}

// The Close contract: the short-destination error leaves the record as it
// was; Close resets the record; an empty Write changes nothing; extra bits
// beyond the extra count are ignored and do change the digest.
template <class D>
void ExpectContract(std::string_view name) {
  const base::Bytes msg = Pattern(100);
  const std::string want = HexDigest<D>(msg);
  const std::string empty = HexDigest<D>({});

  D d;
  EXPECT_EQ(d.Write({}), 0u);
  d.Write(msg);
  std::array<uint8_t, 63> shortDst{};
  auto st = d.Close(shortDst, 0, 0);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), std::string(name) + " Close: dst min length: 64, got 63");
  EXPECT_FALSE(d.Close(std::span<uint8_t>(), 0, 0).has_value());
  EXPECT_EQ(d.Write({}), 0u);

  std::array<uint8_t, 64> out;
  ASSERT_TRUE(d.Close(out, 0, 0).has_value());
  EXPECT_EQ(base::HexEncode(out), want);
  ASSERT_TRUE(d.Close(out, 0, 0).has_value());
  EXPECT_EQ(base::HexEncode(out), empty);

  // Reset discards what was written.
  d.Write(msg);
  d.Reset();
  d.Close64(out);
  EXPECT_EQ(base::HexEncode(out), empty);

  // A copy carries the hashing state.
  d.Write(msg);
  D copy = d;
  d.Close64(out);
  std::array<uint8_t, 64> out2;
  copy.Close64(out2);
  EXPECT_EQ(out, out2);

  for (size_t len : {0, 1, 31, 63, 64, 71, 72, 109, 110, 127, 128}) {
    const base::Bytes m = Pattern(len);
    std::string last;
    for (uint8_t n = 1; n <= 7; ++n) {
      SCOPED_TRACE(testing::Message() << "len " << len << " extra " << int(n));
      const uint8_t top = static_cast<uint8_t>(0xff << (8 - n));
      D a, b;
      a.Write(m);
      b.Write(m);
      std::array<uint8_t, 64> ha, hb;
      ASSERT_TRUE(a.Close(ha, 0xa5 & top, n).has_value());
      ASSERT_TRUE(b.Close(hb, 0xa5 | static_cast<uint8_t>(~top), n).has_value());
      EXPECT_EQ(ha, hb) << "bits below the extra count must not matter";
      std::string h = base::HexEncode(ha);
      EXPECT_NE(h, HexDigest<D>(m));
      EXPECT_NE(h, last);
      last = h;
      // The record is back in its initial state.
      a.Close64(ha);
      EXPECT_EQ(base::HexEncode(ha), empty);
    }
  }
  std::array<uint8_t, 64> bad;
  EXPECT_FALSE(d.Close(bad, 0, 8).has_value()) << "an extra count above 7 is refused";
}

}  // namespace quarlex::pow::x11::digesttest
