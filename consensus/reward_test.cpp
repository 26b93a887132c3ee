/*
 * Pins the reward to exact integers, first for the balancing arithmetic alone and then for whole
 * rewards on built chains. The table cases hand counts straight to BalancedReward, while the
 * BlockReward cases grow a chain with ChainBuilder and so also run the counting walk, the halving,
 * the money limit and the emission envelope. The literals assume a base subsidy of 1000000000, so
 * a change to the parameters moves them.
 */
#include "consensus/reward.h"

#include <gtest/gtest.h>

#include "consensus/testutil/chain_builder.h"

namespace quarlex::consensus {
namespace {

using testutil::ChainBuilder;

// Worked row: 360 blocks of algorithm 0 with five enabled give T = 365 and a = 361 for it, 1 for
// the others. Algorithm 0 is clamped low and the other four high, so num = 5 x 361 + 4 x 5 x 4 =
// 1885. Algorithm 0 gets 1825 / 1885 of the subsidy, 968169761 after flooring, and each other one
// four times that fraction.
TEST(BalancedReward, Table) {
  const types::AlgoMask five = types::MaskOf({0, 1, 2, 3, 4});
  // The entries not listed are zero, so only algorithm 0 has a block here.
  const AlgoCountArray genesisOnly = {1};
  const AlgoCountArray allSha = {360};
  const AlgoCountArray even = {72, 72, 72, 72, 72};
  const AlgoCountArray allShaEight = {360};
  struct Case {
    const char* name;
    int algo;
    int64_t n;
    types::AlgoMask enabled;
    AlgoCountArray c;
    int64_t want;
  } cases[] = {
      {"block 1 sha256d", 0, 1, five, genesisOnly, 600000000},
      {"block 1 scrypt", 1, 1, five, genesisOnly, 1200000000},
      {"block 1 groestl", 4, 1, five, genesisOnly, 1200000000},
      {"block 1 randomx not enabled", 7, 1, five, genesisOnly, 0},
      {"all sha256d, sha256d", 0, 360, five, allSha, 968169761},
      {"all sha256d, kawpow", 2, 360, five, allSha, 3872679045},
      {"even shares", 3, 360, five, even, 1000000000},
      {"eight, all sha256d, sha256d", 0, 360, types::AllAlgos, allShaEight, 946015424},
      {"eight, all sha256d, randomx", 7, 360, types::AllAlgos, allShaEight, 3784061696},
      {"invalid algo", 8, 360, types::AllAlgos, even, 0},
      {"negative algo", -1, 360, types::AllAlgos, even, 0},
      {"empty window", 2, 0, five, {}, 1000000000},
      {"nothing enabled", 0, 10, types::AlgoMask(0), {10}, 0},
      {"negative count gets nothing", 0, 10, five, {-1, 5}, 0},
      {"negative count, others", 1, 10, five, {-1, 5}, 833333333},
  };
  // In the last row the count of -1 drops algorithm 0 from the sum but not from k. T = 15,
  // algorithm 1 has a = 6 and sits exactly on the 1/2 bound, unclamped; three others are clamped
  // high, so num = 30 + 60 = 90 and the result is 450 / 540 of the subsidy.
  for (const auto& c : cases) {
    EXPECT_EQ(BalancedReward(1000000000, c.algo, c.n, c.enabled, c.c), c.want) << c.name;
  }
  EXPECT_EQ(BalancedReward(0, 0, 1, five, genesisOnly), 0);
  EXPECT_EQ(BalancedReward(-5, 0, 1, five, genesisOnly), 0);
}

// Paying each algorithm its balanced reward in proportion to its smoothed share must average out
// to the subsidy. BigRat keeps this exact, so the equality holds without the flooring that
// BalancedReward applies.
TEST(BalancedReward, SharesKeepTheMeanAtTheSubsidy) {
  const types::AlgoMask five = types::MaskOf({0, 1, 2, 3, 4});
  const AlgoCountArray c = {300, 40, 10, 9, 1};
  Multipliers m = BalanceMultipliers(360, five, c);
  BigRat mean;
  // The loops cover all eight slots; the three that are not enabled have W and S of zero and add
  // nothing.
  for (int i = 0; i < 8; ++i) {
    BigRat r(BigFromI64(1000000000));
    BigRat sum;
    for (int j = 0; j < 8; ++j) sum += m.S[static_cast<size_t>(j)] * m.W[static_cast<size_t>(j)];
    mean += m.S[static_cast<size_t>(i)] * r * m.W[static_cast<size_t>(i)] / sum;
  }
  EXPECT_EQ(mean, BigRat(1000000000));
  EXPECT_EQ(m.W[0], BigRat(1, 2));
  EXPECT_EQ(m.W[4], BigRat(2));
  EXPECT_EQ(m.W[5], 0);
  EXPECT_EQ(m.S[5], 0);
  // Count 40 gives a = 41 over T = 365, and W = 365 / (5 x 41) = 73 / 41, inside the bounds.
  EXPECT_EQ(m.S[1], BigRat(41, 365));
  EXPECT_EQ(m.W[1], BigRat(73, 41));
}

TEST(BaseSubsidyAt, Halvings) {
  Params reg = RegTestParams();
  EXPECT_EQ(BaseSubsidyAt(149, reg), 1000000000);
  EXPECT_EQ(BaseSubsidyAt(150, reg), 500000000);
  // This is already 0, since 1000000000 is below 2^30; the cut at 63 halvings keeps the shift
  // count within the type's width.
  EXPECT_EQ(BaseSubsidyAt(150 * 62, reg), int64_t{1000000000} >> 62);
  EXPECT_EQ(BaseSubsidyAt(150 * 63, reg), 0);
  EXPECT_EQ(BaseSubsidyAt(-1, reg), 0);
  // A zero interval must be caught before the division by it.
  reg.HalvingInterval = 0;
  EXPECT_EQ(BaseSubsidyAt(1, reg), 0);
  Params main = MainNetParams();
  EXPECT_EQ(BaseSubsidyAt(1051199, main), 1000000000);
  EXPECT_EQ(BaseSubsidyAt(1051200, main), 500000000);
}

TEST(BlockReward, MainnetBlockOneAndEnvelope) {
  const Params main = MainNetParams();
  ChainBuilder chain(main);
  BlockIndex* g = chain.Genesis();
  EXPECT_EQ(BlockReward(nullptr, 0, main), 0);
  EXPECT_EQ(BlockReward(g, 0, main), 600000000);
  EXPECT_EQ(BlockReward(g, 2, main), 1200000000);
  EXPECT_EQ(BlockReward(g, 5, main), 0);

  // Before launch the envelope holds the supply at 20 subsidies.
  chain.Extend(std::vector<int>{0, 1, 2, 3, 4}, 40, 1);
  ASSERT_LE(chain.Last()->Header.Time, main.LaunchTime);
  // With no time elapsed the envelope allows 20 x 1000000000, which the supply has reached, so
  // nothing is left to claim.
  EXPECT_EQ(chain.Last()->Supply, 20000000000);
  EXPECT_EQ(BlockReward(chain.Last(), 1, main), 0);

  // After launch: elapsed x 5 / 240 + 20 subsidies.
  testutil::BlockPlan late = testutil::OfAlgo(1);
  // 4800 seconds add 100 subsidies to the 20, a cap of 120000000000. The late block itself adds no
  // supply, as its own reward is measured against its parent's time.
  late.time = static_cast<uint32_t>(main.LaunchTime + 4800);
  BlockIndex* after = chain.Add(late);
  ASSERT_EQ(after->Supply, 20000000000);
  const AlgoCounts counts = algoCounts(after, main);
  const int64_t balanced =
      BalancedReward(1000000000, 2, counts.n, main.EnabledAlgos(after->Height + 1), counts.c);
  EXPECT_GT(balanced, 0);
  EXPECT_EQ(BlockReward(after, 2, main), balanced);
  // The room is 120000000000 - 20000000000, so the larger request is cut to it.
  EXPECT_EQ(EmissionEnvelope(after, 200000000000, main), 100000000000);
}

TEST(BlockReward, RegtestMoneyLimit) {
  const Params reg = RegTestParams();
  ChainBuilder chain(reg);
  chain.Extend(std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}, 149, 60);
  EXPECT_EQ(chain.Last()->Height, 149);
  EXPECT_EQ(BaseSubsidyAt(chain.Last()->Height + 1, reg), 500000000);
  // Fill the supply right up to the limit.
  BlockIndex* tip = chain.Last();
  tip->Supply = reg.MaxMoney - 7;
  EXPECT_EQ(BlockReward(tip, 3, reg), 7);
  tip->Supply = reg.MaxMoney;
  EXPECT_EQ(BlockReward(tip, 3, reg), 0);
  // A supply above the limit makes the room negative, which must come out as 0 and not as a
  // negative reward.
  tip->Supply = reg.MaxMoney + 5;
  EXPECT_EQ(BlockReward(tip, 3, reg), 0);
}

TEST(BlockReward, CountsStopAtTheWindow) {
  const Params test = TestNetParams();
  ChainBuilder chain(test);
  chain.Extend(std::vector<int>{0}, 400, 60);
  AlgoCounts c = algoCounts(chain.Last(), test);
  // The chain holds 401 blocks with genesis, but the walk stops at 360, which gives the same
  // rewards as the eight-algorithm rows of the table.
  EXPECT_EQ(c.n, 360);
  EXPECT_EQ(c.c[0], 360);
  EXPECT_EQ(BlockReward(chain.Last(), 0, test), 946015424);
  EXPECT_EQ(BlockReward(chain.Last(), 6, test), 3784061696);
  AlgoCounts early = algoCounts(chain.Genesis(), test);
  EXPECT_EQ(early.n, 1);
  EXPECT_EQ(early.c[0], 1);
}

}  // namespace
}  // namespace quarlex::consensus
