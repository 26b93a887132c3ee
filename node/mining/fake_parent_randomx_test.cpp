// A merge-mined randomx template with a synthetic Monero parent, mined with
// the real RandomX backend (one 256 MiB cache for the regtest seed).

#include <gtest/gtest.h>

#include "consensus/auxpow.h"
#include "consensus/monero_parent.h"
#include "consensus/monero_synthetic.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "consensus/validation.h"
#include "core/types/algo.h"
#include "node/mining/fake_parent.h"
#include "node/mining/template.h"
#include "node/mining/test_util.h"

namespace quarlex::mining {
namespace {

// Takes a randomx template through search and attachment, then through three separate checks: the
// proof against the header, the block by itself, and the block against its chain. The steps depend
// on each other, so a failed template, search or attachment ends the test, while the checks all
// report.
TEST(FakeAuxPowForBlock, MoneroParentPassesTheBlockRules) {
  const consensus::Params reg = consensus::RegTestParams();
  testutil::FakeChain chain(reg);
  chain.Extend(types::AlgoSha256d);
  auto t = NewTemplate(chain, nullptr, types::AlgoRandomx, true,
                       consensus::P2PKHScript(consensus::KeyHash{7}));
  ASSERT_TRUE(t);
  auto proof = FakeAuxPowForBlock(t->Block, t->Target, "REGT", t->Height, 1000);
  ASSERT_TRUE(proof) << proof.error().Message();
  EXPECT_EQ(proof->ParentChainTag, (std::array<uint8_t, 8>{'R', 'E', 'G', 'T', 0, 0, 0, 0}));
  // The proof commits to the hash of the template's block, so it has to be attached to that same
  // template.
  auto b = AttachAuxPow(*t, *proof);
  ASSERT_TRUE(b);

  auto pow = consensus::CheckAuxPowHeader(b->Header, &*b->AuxPow, reg);
  EXPECT_TRUE(pow) << pow.error().Message();
  auto sane = consensus::CheckBlockSanity(*b, reg);
  EXPECT_TRUE(sane) << sane.error().Message();
  auto ctx = consensus::CheckContextual(*b, chain.Tip(), reg, chain.now);
  EXPECT_TRUE(ctx) << ctx.error().Message();
  // The parent reports the fixed Monero height, not the template's height that was passed in.
  EXPECT_EQ(consensus::ParentInfo(&*b->AuxPow, types::AlgoRandomx).Height,
            consensus::RegtestMoneroHeight);
}

}  // namespace
}  // namespace quarlex::mining
