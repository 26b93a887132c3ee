/*
 * Bad fixtures are reported as non-fatal test failures, so the calling test carries on with
 * whatever value comes back.
 */
#pragma once
// Helpers shared by the tests of this directory: hex fixtures, vector files
// and little-endian builders of wire bytes.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/hex.h"

namespace quarlex::pow::equihash::testutil {

// Malformed text fails the test and yields empty bytes.
inline base::Bytes Hex(std::string_view s) {
  auto b = base::HexDecode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(base::Bytes{});
}

// A file that cannot be opened reads as empty text, which is a parse error, so the failure names
// the path.
inline rapidjson::Document LoadJson(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  rapidjson::Document d;
  d.Parse(ss.str().c_str());
  EXPECT_FALSE(d.HasParseError()) << path;
  return d;
}

// Lowest byte first: 0x01020304 is appended as 04 03 02 01.
inline void Put32(base::Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put64(base::Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutFill(base::Bytes& b, size_t n, uint8_t v) { b.insert(b.end(), n, v); }

}  // namespace quarlex::pow::equihash::testutil
