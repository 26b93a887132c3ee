/*
 * Checks the integer conversions at zero, at the edges of the signed and unsigned 64-bit ranges,
 * and on 256-bit byte strings.
 */
#include "consensus/bigint.h"

#include <gtest/gtest.h>

#include <climits>

#include "internal/base/hex.h"

namespace quarlex::consensus {
namespace {

TEST(BigInt, Conversions) {
  for (int64_t v :
       {int64_t{0}, int64_t{1}, int64_t{-1}, INT64_MAX, INT64_MIN, int64_t{-4294967296}}) {
    BigInt b = BigFromI64(v);
    EXPECT_TRUE(BigFitsI64(b)) << v;
    EXPECT_EQ(BigToI64(b), v);
  }
  EXPECT_EQ(BigHex(BigFromI64(INT64_MIN)), "-8000000000000000");
  EXPECT_FALSE(BigFitsI64(BigFromU64(UINT64_MAX)));
  EXPECT_FALSE(BigFitsI64(BigFromI64(INT64_MIN) - 1));
  EXPECT_EQ(BigHex(BigFromU64(UINT64_MAX)), "ffffffffffffffff");
  EXPECT_EQ(BigLow64(Pow2(64) + 5), 5u);

  base::Bytes le =
      *base::HexDecode("0100000000000000000000000000000000000000000000000000000000000080");
  // Read as little-endian, the final 0x80 is the top byte: 0x80 * 2^248 = 2^255. Read as
  // big-endian, it is the lowest.
  EXPECT_EQ(BigFromLE(le), Pow2(255) + 1);
  EXPECT_EQ(BigFromBE(le), (BigInt(1) << 248) + 0x80);
  EXPECT_EQ(base::HexEncode(BigToBE(Pow2(255) + 1)),
            "8000000000000000000000000000000000000000000000000000000000000001");
  EXPECT_TRUE(BigToBE(BigInt(0)).empty());
  EXPECT_EQ(BitLen(BigInt(0)), 0u);
  EXPECT_EQ(BitLen(Pow2(256)), 257u);
  // The sign does not count: 8 is 1000 in binary, four bits.
  EXPECT_EQ(BitLen(BigInt(-8)), 4u);
}

}  // namespace
}  // namespace quarlex::consensus
