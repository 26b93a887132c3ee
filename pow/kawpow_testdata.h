#pragma once
// Helpers of the KawPoW and dispatch tests: reading the vector files of
// testdata/ and converting their hex fields.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/hex.h"
#include "internal/base/sha256.h"

namespace quarlex::pow::testdata {

// The "cases" of a vector file whose "kind" is `kind` (all cases when empty).
inline std::vector<const rapidjson::Value*> Cases(const rapidjson::Document& doc,
                                                  const std::string& kind = "") {
  std::vector<const rapidjson::Value*> out;
  for (const auto& c : doc["cases"].GetArray()) {
    if (kind.empty() || (c.HasMember("kind") && kind == c["kind"].GetString())) out.push_back(&c);
  }
  return out;
}

inline rapidjson::Document Load(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  rapidjson::Document doc;
  doc.Parse(ss.str().c_str());
  EXPECT_FALSE(doc.HasParseError()) << path;
  EXPECT_TRUE(doc.IsObject() && doc.HasMember("cases")) << path;
  return doc;
}

inline std::vector<uint8_t> Bytes(const rapidjson::Value& v) {
  auto b = base::HexDecode(v.GetString());
  EXPECT_TRUE(b.has_value()) << v.GetString();
  return b.value_or(std::vector<uint8_t>{});
}

inline base::Digest32 Digest(const rapidjson::Value& v) {
  base::Digest32 d{};
  const auto b = Bytes(v);
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<size_t>(b.size(), 32), d.begin());
  return d;
}

inline base::Digest32 Reversed(base::Digest32 d) {
  std::reverse(d.begin(), d.end());
  return d;
}

// A 32-bit word written as 8 hex digits, most significant first.
inline uint32_t Word(const rapidjson::Value& v) {
  return static_cast<uint32_t>(std::stoul(v.GetString(), nullptr, 16));
}

}  // namespace quarlex::pow::testdata
