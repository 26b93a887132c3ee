// Proof of work checked ahead of the chain's lock: a pre-checked block is not
// hashed again when it is processed, a forged one is refused exactly as
// without the pre-check, and RandomX pre-checks never build a cache.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "consensus/pow_check.h"
#include "consensus/randomx_backend.h"
#include "consensus/testutil/pow_swap.h"
#include "internal/base/format.h"
#include "node/chain/chain_test_util.h"

namespace quarlex::chain {
namespace {

using testutil::BlockOpts;
using testutil::ChainFixture;

// The real proof-of-work check, counted, refusing the headers listed as
// forged.
std::atomic<int> powCalls{0};
std::mutex forgedMu;
std::set<std::string> forged;  // header bytes

std::string Key(base::ByteView header) {
  return std::string(reinterpret_cast<const char*>(header.data()), header.size());
}

base::Result<bool> countingVerify(int algo, base::ByteView header, const consensus::BigInt& t) {
  ++powCalls;
  {
    std::lock_guard<std::mutex> g(forgedMu);
    if (forged.contains(Key(header))) return false;
  }
  return consensus::defaultPowVerify(algo, header, t);
}

class PrecheckTest : public ChainFixture {
 protected:
  PrecheckTest() : swap(countingVerify) {}
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(forgedMu);
      forged.clear();
    }
    ASSERT_TRUE(Open());
  }
  types::Block mineAlgo(int algo, uint32_t tag) {
    BlockOpts o = testutil::Tagged(tag);
    o.algo = algo;
    return miner.Mine(chain->Tip()->Hash, {}, o);
  }

  consensus::testutil::ScopedPowVerify swap;
};

TEST_F(PrecheckTest, APreCheckedBlockIsNotHashedAgain) {
  uint32_t tag = 0;
  for (int round = 0; round < 3; ++round) {
    // groestl: hashed once ahead, never under the lock.
    types::Block g = mineAlgo(types::AlgoGroestl, ++tag);
    const int before = powCalls.load();
    auto pre = chain->PrecheckProof(g);
    ASSERT_TRUE(pre && *pre) << (pre ? "" : pre.error().Message());
    EXPECT_EQ(powCalls.load(), before + 1);
    ASSERT_TRUE(chain->ProcessBlock(g));
    EXPECT_EQ(powCalls.load(), before + 1) << "hashed again under the lock";
    EXPECT_EQ(chain->Tip()->Hash, g.Hash());

    // Without a pre-check the header and the block checks each hash it.
    types::Block s = mineAlgo(types::AlgoSha256d, ++tag);
    const int plain = powCalls.load();
    ASSERT_TRUE(chain->ProcessBlock(s));
    EXPECT_EQ(powCalls.load(), plain + 2);
  }
  // sha256d is not worth the memo: pre-checked or not, it is hashed.
  types::Block g = mineAlgo(types::AlgoGroestl, ++tag);
  ASSERT_TRUE(chain->ProcessBlock(g));
  types::Block s = mineAlgo(types::AlgoSha256d, ++tag);
  ASSERT_TRUE(chain->PrecheckProof(s));
  const int before = powCalls.load();
  ASSERT_TRUE(chain->ProcessBlock(s));
  EXPECT_EQ(powCalls.load(), before + 2);
}

TEST_F(PrecheckTest, AForgedProofIsRefusedWithTheSameError) {
  // Tags of their own: the proof memo is process-wide, and the blocks of
  // other tests here are made the same way.
  types::Block a = mineAlgo(types::AlgoGroestl, 101);
  types::Block b = mineAlgo(types::AlgoGroestl, 102);
  {
    std::lock_guard<std::mutex> g(forgedMu);
    for (const types::Block* x : {&a, &b}) {
      const auto bytes = x->Header.Bytes();
      forged.insert(Key(bytes));
    }
  }
  auto pre = chain->PrecheckProof(a);
  ASSERT_FALSE(pre);
  EXPECT_TRUE(pre.error().Is(consensus::ErrHashAboveTarget));
  // The failure was not remembered: the chain checks and refuses it itself.
  const int before = powCalls.load();
  auto sa = chain->ProcessBlock(a);
  EXPECT_GT(powCalls.load(), before);
  auto sb = chain->ProcessBlock(b);  // never pre-checked
  for (const auto& [block, s] : {std::pair{&a, sa}, std::pair{&b, sb}}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), base::Sprintf("block %s header rejected: %v", block->Hash(),
                                                 consensus::ErrHashAboveTarget));
    EXPECT_TRUE(s.error().Is(consensus::ErrHashAboveTarget));
    EXPECT_EQ(BanScore(s.error()), 100);
  }
  EXPECT_EQ(chain->Height(), 0);
}

TEST_F(PrecheckTest, RandomXPreChecksNeverBuildACache) {
  // Every hash is zero, which meets any target.
  auto backend = std::make_shared<testutil::SeedCachingRandomX>();
  auto previous = consensus::SetRandomXBackend(backend);
  BlockOpts o = testutil::Tagged(1);
  o.randomx = true;
  types::Block first = miner.Mine(chain->Tip()->Hash, {}, o);
  // No cache for its seed: not checked, nothing hashed or built.
  auto pre = chain->PrecheckProof(first);
  ASSERT_TRUE(pre);
  EXPECT_FALSE(*pre);
  EXPECT_EQ(backend->Hashes(), 0);
  EXPECT_EQ(backend->CacheBuilds(), 0);
  // The chain's admission policy builds it for a best-chain block.
  ASSERT_TRUE(chain->ProcessBlock(first));
  EXPECT_EQ(backend->CacheBuilds(), 1);

  types::Block spacer = mineAlgo(types::AlgoSha256d, 2);
  ASSERT_TRUE(chain->ProcessBlock(spacer));
  o.tag = 3;
  types::Block second = miner.Mine(chain->Tip()->Hash, {}, o);
  // The seed is cached now: the pre-check hashes once and the chain does not.
  pre = chain->PrecheckProof(second);
  ASSERT_TRUE(pre && *pre) << (pre ? "" : pre.error().Message());
  const int64_t hashed = backend->Hashes();
  ASSERT_TRUE(chain->ProcessBlock(second));
  EXPECT_EQ(backend->Hashes(), hashed);
  EXPECT_EQ(chain->Tip()->Hash, second.Hash());
  EXPECT_EQ(backend->CacheBuilds(), 1);
  consensus::SetRandomXBackend(previous);
}

}  // namespace
}  // namespace quarlex::chain
