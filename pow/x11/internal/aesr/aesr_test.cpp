/*
 * Checks the table-driven AES round first against fixed table entries and a state worked out by
 * hand, then against the processor's AESENC on random states and keys, skipping that last part
 * where the instruction is absent.
 */
#include "pow/x11/internal/aesr/aesr.h"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstring>
#include <random>

namespace quarlex::pow::x11::aesr {
namespace {

TEST(Aesr, TablesFromSbox) {
  EXPECT_EQ(kSbox[0x00], 0x63);
  EXPECT_EQ(kSbox[0x01], 0x7c);
  EXPECT_EQ(kSbox[0x53], 0xed);  // FIPS-197's worked example
  EXPECT_EQ(kSbox[0xff], 0x16);
  EXPECT_EQ(kT[0][0], 0xa56363c6u);
  // T1 is T0 rotated left by 8 bits, so 0xa56363c6 becomes 0x6363c6a5.
  EXPECT_EQ(kT[1][0], 0x6363c6a5u);
}

TEST(Aesr, ZeroStateGivesS0InEveryByte) {
  EXPECT_EQ(Round32sle(0, 0, 0, 0), (Block{0x63636363, 0x63636363, 0x63636363, 0x63636363}));
}

__attribute__((target("aes,sse2"))) Block CpuRound(const Block& x, const Block& k) {
  __m128i s, key;
  std::memcpy(&s, x.data(), 16);
  std::memcpy(&key, k.data(), 16);
  __m128i r = _mm_aesenc_si128(s, key);
  Block out;
  std::memcpy(out.data(), &r, 16);
  return out;
}

bool CpuHasAes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes");
}

TEST(Aesr, MatchesCpuAesencOnRandomStates) {
  if (!CpuHasAes()) GTEST_SKIP() << "CPU without AES instructions";
  std::mt19937 rng(20240601);
  auto w = [&] { return static_cast<uint32_t>(rng()); };
  for (int i = 0; i < 20000; ++i) {
    Block x{w(), w(), w(), w()};
    Block k{w(), w(), w(), w()};
    // AESENC ends by XORing the key, so an all-zero key leaves the keyless round to compare with.
    ASSERT_EQ(Round32sle(x[0], x[1], x[2], x[3]), CpuRound(x, Block{})) << i;
    ASSERT_EQ(Round32ble(x[0], x[1], x[2], x[3], k[0], k[1], k[2], k[3]), CpuRound(x, k)) << i;
  }
}

}  // namespace
}  // namespace quarlex::pow::x11::aesr
