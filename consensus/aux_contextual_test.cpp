/*
 * Tests the rule that ties a kawpow parent's epoch to the last one recorded on the branch. Each
 * test builds a regtest chain, adds kawpow nodes with chosen parent heights, and then checks a
 * separate block on top of a chosen node. That block is never added to the chain, so many
 * candidates can be tried on one tip.
 */
#include "consensus/aux_contextual.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "consensus/kawpow_parent.h"
#include "consensus/params.h"
#include "consensus/testutil/chain_builder.h"
#include "consensus/testutil/proof_builder.h"

namespace quarlex::consensus {
namespace {

using testutil::BlockPlan;
using testutil::ChainBuilder;

// Builds a block with a proof at the given parent height. With flag false the proof stays but the
// version no longer announces it.
types::Block KawpowBlock(const BlockIndex* parent, int64_t parentHeight, bool flag = true) {
  types::Block b;
  b.Header.Version = 0x20000000 | (flag ? types::AuxPowFlag : 0);
  b.Header.SetAlgo(types::AlgoKawpow);
  b.Header.PrevBlock = parent->Hash;
  testutil::ProofBuilder pb;
  pb.Algo = types::AlgoKawpow;
  pb.ParentHeight = parentHeight;
  b.AuxPow = pb.Build();
  return b;
}

// A merge-mined kawpow node whose proof's parent height was recorded as
// parentHeight (-1: unknown).
BlockIndex* AddKawpow(ChainBuilder& c, int64_t parentHeight) {
  BlockPlan s = testutil::OfAlgo(types::AlgoKawpow);
  s.auxpow = true;
  BlockIndex* n = c.Add(s);
  // The other parent fields are written back unchanged, so that only the height differs from what
  // the builder made.
  n->SetParentFields(n->ParentTag(), n->ParentHash(), parentHeight, n->ParentSeed());
  return n;
}

base::Status Check(const types::Block& b, const BlockIndex* parent) {
  // Passes a null pointer when the block has no proof.
  return CheckAuxContextual(b, b.AuxPow ? &*b.AuxPow : nullptr, parent);
}

TEST(AuxContextual, KawpowEpochAgainstLastRecorded) {
  const Params reg = RegTestParams();
  ChainBuilder c(reg);
  const int sha[] = {types::AlgoSha256d, types::AlgoScrypt};
  // Blocks of other algorithms lie around the kawpow ones, so the search has to follow the links
  // of its own algorithm.
  c.Extend(sha, 4, 60);
  AddKawpow(c, 150000);                        // epoch 20: the one that decides
  AddKawpow(c, -1);                            // no recorded parent height: passed over
  c.Add(testutil::OfAlgo(types::AlgoKawpow));  // not merge-mined: passed over
  c.Extend(sha, 3, 60);
  const BlockIndex* tip = c.Last();

  // An epoch is 7500 heights, so 18 * 7500 + 7499 is the last height of epoch 18, the lowest that
  // passes, and 17 * 7500 + 7499 lies one epoch too low. 9007500 is epoch 1201, above the absolute
  // maximum, so its message names no last recorded epoch.
  struct {
    int64_t height;
    const char* text;  // null: passes
  } cases[] = {
      {22 * 7500, nullptr},
      {18 * 7500 + 7499, nullptr},
      {20 * 7500, nullptr},
      {23 * 7500, "auxpow: kawpow parent epoch out of range: epoch 23, last recorded 20"},
      {17 * 7500 + 7499, "auxpow: kawpow parent epoch out of range: epoch 17, last recorded 20"},
      {9007500, "auxpow: kawpow parent epoch out of range"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.height);
    auto s = Check(KawpowBlock(tip, tc.height), tip);
    if (tc.text == nullptr) {
      // The streamed message is evaluated only on failure, so error() is not called on a success.
      EXPECT_TRUE(s.has_value()) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(ErrAuxKawpowEpoch));
    EXPECT_EQ(s.error().Message(), tc.text);
  }

  // Only the most recent recorded block decides: a later one at epoch 30
  // moves the window.
  AddKawpow(c, 30 * 7500);
  // The window is now 28 to 32: epoch 31 passes, and 22, good before, fails.
  EXPECT_TRUE(Check(KawpowBlock(c.Last(), 31 * 7500), c.Last()).has_value());
  EXPECT_FALSE(Check(KawpowBlock(c.Last(), 22 * 7500), c.Last()).has_value());
  // Seen from the earlier tip the window is still at epoch 20.
  EXPECT_TRUE(Check(KawpowBlock(tip, 22 * 7500), tip).has_value());
}

TEST(AuxContextual, NoEarlierKawpowBlock) {
  const Params reg = RegTestParams();
  ChainBuilder c(reg);
  const int sha[] = {types::AlgoSha256d};
  c.Extend(sha, 3, 60);
  // The unknown height leaves nothing to compare with, so only the absolute range applies.
  AddKawpow(c, -1);
  // 9007499 is the last height of epoch 1200, the highest allowed; the next height fails below.
  for (int64_t h : {0, 5000000, 9007499}) {
    EXPECT_TRUE(Check(KawpowBlock(c.Last(), h), c.Last()).has_value()) << h;
  }
  auto s = Check(KawpowBlock(c.Last(), 9007500), c.Last());
  ASSERT_FALSE(s.has_value());
  // Compared with == because the range check returns the error bare.
  EXPECT_TRUE(s.error() == ErrAuxKawpowEpoch);

  // A parent header of the wrong length has no epoch.
  types::Block b = KawpowBlock(c.Last(), 0);
  b.AuxPow->ParentHeader.resize(80);
  EXPECT_FALSE(Check(b, c.Last()).has_value());
}

TEST(AuxContextual, OutsideTheRule) {
  const Params reg = RegTestParams();
  ChainBuilder c(reg);
  AddKawpow(c, 150000);
  const BlockIndex* tip = c.Last();
  const types::Block far = KawpowBlock(tip, 100 * 7500);
  // Shows that the block fails under the rule, so each pass below comes from the one condition
  // that was changed.
  ASSERT_FALSE(Check(far, tip).has_value());

  EXPECT_TRUE(CheckAuxContextual(far, nullptr, tip).has_value()) << "no proof";
  EXPECT_TRUE(Check(far, nullptr).has_value()) << "no parent";
  EXPECT_TRUE(Check(KawpowBlock(tip, 100 * 7500, false), tip).has_value()) << "flag clear";
  // The proof is kept and only the algorithm differs.
  types::Block other = far;
  other.Header.SetAlgo(types::AlgoSha256d);
  EXPECT_TRUE(Check(other, tip).has_value()) << "other algorithm";
}

}  // namespace
}  // namespace quarlex::consensus
