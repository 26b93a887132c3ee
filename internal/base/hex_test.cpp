/*
 * Checks hexadecimal encoding and decoding, including empty input.
 */
#include "internal/base/hex.h"

#include <gtest/gtest.h>

namespace quarlex::base {
namespace {

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_TRUE(HexDecode("")->empty());
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  // Even length, so this fails on the space, not the length.
  EXPECT_FALSE(HexDecode("0 "));
}

}  // namespace
}  // namespace quarlex::base
