#include "consensus/difficulty.h"

#include <gtest/gtest.h>

#include <string>

#include "consensus/compact.h"
#include "consensus/testutil/chain_builder.h"
#include "consensus/testutil/lwma_table.h"

namespace quarlex::consensus {
namespace {

using testutil::BlockPlan;
using testutil::ChainBuilder;

// Cases made by testdata/lwma_cases.py, an independent model of the rule,
// over chains whose blocks (above genesis) are all scrypt.
TEST(NextBits, GeneratedTable) {
  std::string error;
  const auto cases = testutil::ReadLWMACases("testdata/lwma_cases.txt", &error);
  ASSERT_EQ(error, "");
  for (const auto& c : cases) {
    ChainBuilder chain(c.params);
    for (const BlockPlan& plan : c.blocks) chain.Add(plan);
    EXPECT_EQ(NextBits(chain.Last(), 1, c.params), c.want) << c.name;
  }
  EXPECT_GE(cases.size(), 20u);
}

TEST(NextBits, EarlyReturns) {
  const Params main = MainNetParams();
  ChainBuilder chain(main);
  chain.Extend(std::vector<int>{0, 1, 2, 3, 4}, 300, 60);
  EXPECT_EQ(NextBits(chain.Last(), 8, main), 0u);
  EXPECT_EQ(NextBits(chain.Last(), -1, main), 0u);
  EXPECT_EQ(NextBits(nullptr, 0, main), main.PowLimitBits[0]);
  EXPECT_EQ(NextBits(chain.Last(), types::AlgoRandomx, main), 0x1f00ffffu);  // not enabled
  Params noWindow = main;
  noWindow.LWMAWindow = 0;
  EXPECT_EQ(NextBits(chain.Last(), 0, noWindow), main.PowLimitBits[0]);
}

// With no spacing the exact-spacing sum k is zero or negative: there is
// nothing to divide by, and the clamp bounds would cross. The limit stands.
TEST(NextBits, NoSpacingGivesTheLimit) {
  const Params main = MainNetParams();
  ChainBuilder chain(main);
  chain.Extend(std::vector<int>{0, 1, 2, 3, 4}, 300, 20);
  // A full window of fast blocks: the real rule is below the limit.
  ASSERT_NE(NextBits(chain.Last(), 0, main), main.PowLimitBits[0]);
  for (int64_t spacing : {0, -60}) {
    Params p = main;
    p.TargetSpacing = spacing;
    EXPECT_EQ(NextBits(chain.Last(), 0, p), main.PowLimitBits[0]) << spacing;
  }
}

TEST(NextBits, MainnetFastStartCountsGenesis) {
  const Params main = MainNetParams();
  ChainBuilder chain(main);
  // Only genesis below: one sha256d block.
  EXPECT_EQ(NextBits(chain.Genesis(), 0, main), main.PowLimitBits[0]);
  // Genesis and two more sha256d blocks: three, still the limit.
  chain.Extend(std::vector<int>{0}, 2, 100);
  EXPECT_EQ(NextBits(chain.Last(), 0, main), main.PowLimitBits[0]);
  // The fourth starts the average (N = 3): 100 s blocks against 300 s raise
  // the difficulty threefold.
  chain.Extend(std::vector<int>{0}, 1, 100);
  EXPECT_EQ(CompactToBig(NextBits(chain.Last(), 0, main)), main.PowLimit[0] / 3);
}

TEST(NextBits, TestnetWaitsForAFullWindow) {
  const Params test = TestNetParams();
  ChainBuilder chain(test);
  chain.Extend(std::vector<int>{2}, 45, 240);
  EXPECT_EQ(NextBits(chain.Last(), 2, test), test.PowLimitBits[2]);
  chain.Extend(std::vector<int>{2}, 1, 240);
  // 46 blocks of 240 s against 480 s: twice the difficulty.
  EXPECT_EQ(CompactToBig(NextBits(chain.Last(), 2, test)), test.PowLimit[2] / 2);
}

}  // namespace
}  // namespace quarlex::consensus
