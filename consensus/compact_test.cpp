/*
 * Pins the compact number conversions, the target validation, work and the per-algorithm limit to
 * fixed tables. Expected values are written out as hexadecimal or powers of two, and the target
 * tests also compare accepted results with CompactToBig, so an error there should show first in
 * its own table. The edge cases sit around the sign bit, the shift at exponent 3 and the 256-bit
 * bound.
 */
#include "consensus/compact.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "consensus/params.h"

namespace quarlex::consensus {
namespace {

BigInt Hex(const char* h) { return BigInt(h, 16); }

// The rows up to 0x04800000 all expand to zero, either from an empty mantissa or because a small
// exponent shifts it out, and a set sign bit must not matter there. 0x01fedcba shows the sign bit
// being kept out of the magnitude: mantissa 0x7edcba moves right by 16 bits to 0x7e and is then
// negated.
TEST(Compact, CompactToBigTable) {
  struct Case {
    uint32_t bits;
    const char* value;  // hexadecimal, sign included
  } cases[] = {
      {0x00000000, "0"},
      {0x00123456, "0"},
      {0x01003456, "0"},
      {0x02000056, "0"},
      {0x03000000, "0"},
      {0x04000000, "0"},
      {0x00923456, "0"},
      {0x01803456, "0"},
      {0x02800056, "0"},
      {0x03800000, "0"},
      {0x04800000, "0"},
      {0x01123456, "12"},
      {0x01fedcba, "-7e"},
      {0x02123456, "1234"},
      {0x03123456, "123456"},
      {0x04123456, "12345600"},
      {0x04923456, "-12345600"},
      {0x05009234, "92340000"},
      {0x1d00ffff, "ffff0000000000000000000000000000000000000000000000000000"},
      {0x20123456, "1234560000000000000000000000000000000000000000000000000000000000"},
      {0x207fffff, "7fffff0000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompactToBig(c.bits), Hex(c.value)) << std::hex << c.bits;
  }
}

TEST(Compact, CompactToBigLargeExponents) {
  // Exponent 255 with mantissa 1 is 256^252; nothing is cut at 256 bits.
  EXPECT_EQ(CompactToBig(0xff000001), Pow2(8 * 252));
  // The sign is applied to the full-width value, so large negative numbers expand exactly as well.
  EXPECT_EQ(CompactToBig(0xff800001), -Pow2(8 * 252));
  EXPECT_EQ(CompactToBig(0x23000001), Pow2(256));
}

// The rows "80" and "92340000" have a top byte of 0x80 or more, which must move down one byte to
// keep bit 23 free: 0x92340000 is four bytes long but is encoded with exponent 5 and mantissa
// 0x009234.
TEST(Compact, BigToCompactTable) {
  struct Case {
    const char* value;
    uint32_t bits;
  } cases[] = {
      {"0", 0},
      {"12", 0x01120000},
      {"80", 0x02008000},
      {"1234", 0x02123400},
      {"123456", 0x03123456},
      {"12345600", 0x04123456},
      {"-12345600", 0x04923456},
      {"92340000", 0x05009234},
      {"-7e", 0x01fe0000},
      {"123456789a", 0x05123456},  // lower bytes dropped, not rounded
      {"12345680", 0x04123456},
      {"ffff0000000000000000000000000000000000000000000000000000", 0x1d00ffff},
      {"1234560000000000000000000000000000000000000000000000000000000000", 0x20123456},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BigToCompact(Hex(c.value)), c.bits) << c.value;
  }
}

// Only encodings that BigToCompact itself would produce survive the trip. 0x01123456, for example,
// expands to 0x12 and comes back as 0x01120000, so it does not belong in this list.
TEST(Compact, RoundTripOfNormalisedBits) {
  for (uint32_t bits : {0x1d00ffffu, 0x1e0fffffu, 0x1f00ffffu, 0x207fffffu, 0x2007ffffu,
                        0x1b0404cbu, 0x03123456u, 0x04923456u}) {
    EXPECT_EQ(BigToCompact(CompactToBig(bits)), bits) << std::hex << bits;
  }
}

// The overflow rows straddle 2^256 for each mantissa width: 0x21000100 is 0x100 shifted by 240
// bits, or 2^248, and passes, while 0x21010000 is 0x10000 with the same shift, or 2^256, and
// fails. With an empty mantissa neither the sign nor exponent 255 counts, so 0x04800000 and
// 0xff000000 report a zero target.
TEST(Compact, TargetFromBitsTable) {
  struct Case {
    uint32_t bits;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {0x01fedcba, "bits: negative target"},
      {0x04923456, "bits: negative target"},
      {0x01803456, "bits: negative target"},  // sign with a non-zero mantissa
      {0x00800000, "bits: zero target"},
      {0x04800000, "bits: zero target"},
      {0x00000000, "bits: zero target"},
      {0x01003456, "bits: zero target"},
      {0x22000001, nullptr},  // 2^248
      {0x22000100, "bits: target overflow"},
      {0x23000001, "bits: target overflow"},
      {0x21000100, nullptr},
      {0x21010000, "bits: target overflow"},
      {0x20010000, nullptr},
      {0x207fffff, nullptr},
      {0xff000001, "bits: target overflow"},
      {0xff000000, "bits: zero target"},
      {0x1d00ffff, nullptr},
  };
  for (const auto& c : cases) {
    auto t = TargetFromBits(c.bits);
    if (c.err == nullptr) {
      // ASSERT leaves the test on failure, so the value is not read from a result that holds an
      // error.
      ASSERT_TRUE(t.has_value()) << std::hex << c.bits << " " << t.error().Message();
      EXPECT_EQ(*t, CompactToBig(c.bits));
      EXPECT_LT(*t, TwoTo256());
    } else {
      ASSERT_FALSE(t.has_value()) << std::hex << c.bits;
      EXPECT_EQ(t.error().Message(), c.err) << std::hex << c.bits;
    }
  }
  EXPECT_EQ(*TargetFromBits(0x22000001), Pow2(248));
}

// Work rounds down: 0x207fffff lies just below 2^255, so the quotient is slightly above 2 and
// becomes 2. The last three rows are a negative, a zero and an overflowing target, which yield 0
// instead of an error.
TEST(Compact, WorkTable) {
  struct Case {
    uint32_t bits;
    uint64_t work;
  } cases[] = {
      {0x1d00ffff, 4295032833ull},
      {0x1e0fffff, 1048577},
      {0x1e00ffff, 16777472},
      {0x1f00ffff, 65537},
      {0x1f07ffff, 8192},
      {0x2007ffff, 32},
      {0x207fffff, 2},
      {0x01fedcba, 0},
      {0x00000000, 0},
      {0x23000001, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Work(c.bits), BigFromU64(c.work)) << std::hex << c.bits;
  }
  // Target -1 makes the divisor zero and must give 0; target 0 divides by one and gives the whole
  // 2^256.
  EXPECT_EQ(workFromTarget(BigInt(-1)), 0);
  EXPECT_EQ(workFromTarget(BigInt(0)), TwoTo256());
}

// The two hashes set the lowest and the highest bit of the number, so reversed byte order or a
// signed reading would fail.
TEST(Compact, HashToBig) {
  auto one = types::HashFromString(std::string(63, '0') + "1");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(HashToBig(*one), 1);
  auto top = types::HashFromString("8" + std::string(63, '0'));
  EXPECT_EQ(HashToBig(*top), Pow2(255));
}

// A target equal to the limit passes, as 0x1e00ffff does for algorithm 2. For algorithm 0, one
// mantissa step from 0x1e0fffff to 0x1e100000 crosses it.
TEST(Compact, TargetForAlgo) {
  const Params main = MainNetParams();
  struct Case {
    uint32_t bits;
    int algo;
    const char* err;
  } cases[] = {
      {0x1e0fffff, 0, nullptr},
      {0x1e0fffff, 8, "pow: unknown algo"},
      {0x1e0fffff, -1, "pow: unknown algo"},
      {0x01fedcba, 8, "pow: unknown algo"},  // the id is checked first
      {0x01fedcba, 0, "bits: negative target"},
      {0x00000000, 0, "bits: zero target"},
      {0x1e100000, 0, "pow: target above powLimit"},
      {0x1e0fffff, 2, "pow: target above powLimit"},  // kawpow's limit is 1e00ffff
      {0x1e00ffff, 2, nullptr},
      {0x1f00ffff, 7, nullptr},  // limits apply even to algorithms not enabled
  };
  for (const auto& c : cases) {
    auto t = targetForAlgo(c.bits, c.algo, main);
    if (c.err == nullptr) {
      ASSERT_TRUE(t.has_value()) << std::hex << c.bits << " " << t.error().Message();
      EXPECT_EQ(*t, CompactToBig(c.bits));
    } else {
      ASSERT_FALSE(t.has_value()) << std::hex << c.bits;
      EXPECT_EQ(t.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace quarlex::consensus
