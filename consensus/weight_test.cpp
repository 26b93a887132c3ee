/*
 * Checks the integer k-th root and the block weight built on it. The root is compared with fixed
 * values and with GMP's own root; the weight is compared with known genesis values and with
 * products of work put together by hand from Work and NextBits, then passed to IntRoot.
 */
#include "consensus/weight.h"

#include <gtest/gtest.h>

#include <random>

#include "consensus/compact.h"
#include "consensus/difficulty.h"
#include "consensus/testutil/chain_builder.h"

namespace quarlex::consensus {
namespace {

// The values next to exact powers matter most: the cube root of 26 is 2 and that of 27 is 3. For
// 2^256 - 1 the eighth root must be 2^32 - 1, where a rounded floating-point result would give
// 2^32.
TEST(IntRoot, Table) {
  struct Case {
    BigInt x;
    int k;
    BigInt want;
  } cases[] = {
      {1, 3, 1},
      {7, 3, 1},
      {8, 3, 2},
      {26, 3, 2},
      {27, 3, 3},
      {9, 2, 3},
      {0, 5, 0},
      {-8, 3, 0},
      {Pow2(256), 8, Pow2(32)},
      {12345, 1, 12345},
      {5, 0, 0},
      {5, -1, 0},
      {Pow2(256) - 1, 8, Pow2(32) - 1},
      {1, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntRoot(c.x, c.k), c.want) << c.x.get_str() << " " << c.k;
  }
}

TEST(IntRoot, AgreesWithGmpOnProductsOf256BitNumbers) {
  gmp_randclass rng(gmp_randinit_default);
  rng.seed(20261216);
  for (int i = 0; i < 400; ++i) {
    int k = 1 + i % 8;
    BigInt x(1);
    // Factor sizes range from 1 to 256 bits, and the added 1 keeps a zero factor from wiping out
    // the product. The fixed seed makes a failure repeatable.
    for (int j = 0; j < k; ++j) x *= rng.get_z_bits(1 + (i * 37 + j * 11) % 256) + 1;
    BigInt want;
    mpz_root(want.get_mpz_t(), x.get_mpz_t(), static_cast<unsigned long>(k));
    ASSERT_EQ(IntRoot(x, k), want) << x.get_str(16) << " " << k;
  }
}

TEST(BlockWeight, Genesis) {
  struct Case {
    Params p;
    uint64_t weight;
  } cases[] = {{MainNetParams(), 1825683}, {TestNetParams(), 9742}, {RegTestParams(), 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(BlockWeight(nullptr, c.p.Genesis.Header, c.p), BigFromU64(c.weight)) << c.p.Name;
  }
}

TEST(BlockWeight, OneAlgorithmIsItsOwnWork) {
  Params p = MainNetParams();
  p.setActivation(types::MaskOf({3}));
  testutil::ChainBuilder chain(p);
  chain.Extend(std::vector<int>{3}, 60, 30);
  types::Header h = chain.MakeHeader(chain.Last(), testutil::OfAlgo(3));
  EXPECT_EQ(BlockWeight(chain.Last(), h, p), Work(h.Bits));
  // A header of an algorithm that is not enabled still adds its own factor.
  types::Header other = chain.MakeHeader(chain.Last(), testutil::OfAlgo(0));
  // The header's algorithm joins the enabled set {3}, so there are two factors and the square root
  // is taken.
  EXPECT_EQ(BlockWeight(chain.Last(), other, p),
            IntRoot(Work(other.Bits) * Work(NextBits(chain.Last(), 3, p)), 2));
}

TEST(BlockWeight, GeometricMeanOfOwnAndRequiredWork) {
  const Params test = TestNetParams();
  testutil::ChainBuilder chain(test);
  chain.Extend(std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}, 500, 60);
  testutil::BlockPlan plan = testutil::OfAlgo(5);
  // Differs from what the chain requires, to show that the header's own bits count for its
  // algorithm and NextBits only for the other seven.
  plan.bits = 0x1f00ffff;
  types::Header h = chain.MakeHeader(chain.Last(), plan);
  BigInt product(1);
  for (int j = 0; j < 8; ++j) {
    product *= j == 5 ? Work(0x1f00ffff) : Work(NextBits(chain.Last(), j, test));
  }
  EXPECT_EQ(BlockWeight(chain.Last(), h, test), IntRoot(product, 8));
  // Invalid own bits have no work and no weight.
  h.Bits = 0x01fedcba;
  // One zero factor makes the whole product zero, whatever the other algorithms contribute.
  EXPECT_EQ(BlockWeight(chain.Last(), h, test), 0);
}

}  // namespace
}  // namespace quarlex::consensus
