// Proof-of-work pre-checks: passes of merged-mining parents and of directly
// mined headers are remembered and answer the later checks; failures and
// sha256d are never remembered.

#include "consensus/pow_precheck.h"

#include <gtest/gtest.h>

#include "consensus/auxpow.h"
#include "consensus/compact.h"
#include "consensus/pow_check.h"
#include "consensus/testutil/proof_builder.h"

namespace quarlex::consensus {
namespace {

using testutil::ProofBuilder;
using testutil::TestHash;

types::Block auxBlock(int algo, uint8_t seed) {
  types::Block b;
  b.Header.Version = 0x20000000 | types::AuxPowFlag;
  b.Header.SetAlgo(algo);
  b.Header.PrevBlock = TestHash(seed);
  b.Header.MerkleRoot = TestHash(static_cast<uint8_t>(seed + 1));
  b.Header.Time = 1800000000;
  b.Header.Bits = 0x207fffff;
  ProofBuilder pb;
  pb.Algo = algo;
  pb.BlockHash = b.Header.Hash();
  b.AuxPow = pb.Build();
  return b;
}

TEST(PowPrecheck, ParentPassesAnswerTheLaterChecks) {
  const Params reg = RegTestParams();
  testutil::FakePowVerify fake;
  struct row {
    int algo;
    bool remembered;
  };
  uint8_t seed = 60;
  for (const row r : {row{types::AlgoScrypt, true}, row{types::AlgoX11, true},
                      row{types::AlgoGroestl, true}, row{types::AlgoSha256d, false}}) {
    const types::Block b = auxBlock(r.algo, seed += 2);
    fake.Reset();
    fake.answer = true;
    auto pre = PrecheckBlockPow(b, reg);
    ASSERT_TRUE(pre && *pre) << r.algo;
    EXPECT_EQ(fake.calls, 1);
    ASSERT_TRUE(CheckHeaderPow(b.Header, &*b.AuxPow, reg));
    ASSERT_TRUE(CheckHeaderPow(b.Header, &*b.AuxPow, reg));
    EXPECT_EQ(fake.calls, r.remembered ? 1 : 3) << r.algo;
  }
}

TEST(PowPrecheck, FailuresAreNotRemembered) {
  const Params reg = RegTestParams();
  testutil::FakePowVerify fake;
  const types::Block b = auxBlock(types::AlgoScrypt, 90);
  fake.answer = false;
  auto pre = PrecheckBlockPow(b, reg);
  ASSERT_FALSE(pre);
  EXPECT_TRUE(pre.error().Is(ErrParentPow));
  // A later pass is hashed, not answered from the memo.
  fake.Reset();
  fake.answer = true;
  ASSERT_TRUE(CheckHeaderPow(b.Header, &*b.AuxPow, reg));
  EXPECT_EQ(fake.calls, 1);
  // Outside a pre-check a pass is not remembered either.
  ASSERT_TRUE(CheckHeaderPow(b.Header, &*b.AuxPow, reg));
  EXPECT_EQ(fake.calls, 2);
}

TEST(PowPrecheck, TheSameBytesAgainstAnotherTargetAreHashed) {
  const Params reg = RegTestParams();
  testutil::FakePowVerify fake;
  fake.answer = true;
  types::Block b = auxBlock(types::AlgoX11, 110);
  ASSERT_TRUE(PrecheckBlockPow(b, reg));
  fake.Reset();
  // Same parent header, a harder target: a new question.
  ASSERT_TRUE(memoPowVerify(types::AlgoX11, b.AuxPow->ParentHeader, CompactToBig(0x1f00ffff)));
  EXPECT_EQ(fake.calls, 1);
  ASSERT_TRUE(memoPowVerify(types::AlgoX11, b.AuxPow->ParentHeader, CompactToBig(0x207fffff)));
  EXPECT_EQ(fake.calls, 1);
}

}  // namespace
}  // namespace quarlex::consensus
