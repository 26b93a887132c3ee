// The admission policy inside the chain manager: merge-mined randomx blocks
// on the regression-test network, with a RandomX backend that "builds" a
// cache by remembering the seed and answers every hash with a fixed value.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "consensus/difficulty.h"
#include "consensus/genesis.h"
#include "consensus/monero_synthetic.h"
#include "consensus/params.h"
#include "consensus/randomx_backend.h"
#include "consensus/script.h"
#include "consensus/validation.h"
#include "core/types/algo.h"
#include "core/types/merkle.h"
#include "node/chain/chain.h"
#include "node/chain/chain_test_util.h"

namespace quarlex::chain {
namespace {

class recorder final : public Listener {
 public:
  void BlockConnected(const types::Block&, const consensus::BlockIndex* idx) override {
    log.push_back(std::string("+").append(idx->Hash.String()));
  }
  void BlockDisconnected(const types::Block&, const consensus::BlockIndex* idx) override {
    log.push_back(std::string("-").append(idx->Hash.String()));
  }
  std::vector<std::string> log;
};

types::Hash seedOf(uint8_t v) {
  types::Hash h;
  h.fill(v);
  return h;
}

struct ChainRandomX : ::testing::Test {
  void SetUp() override {
    previous = consensus::SetRandomXBackend(backend);
    log = std::make_shared<testutil::CaptureLog>();
    auto c = Chain::OpenWithOptions(dir.Path(), params, log, Options{});
    ASSERT_TRUE(c) << c.error().Message();
    chain = std::move(*c);
    chain->SetNow([this] { return now; });
    chain->Subscribe(&events);
    genesis = chain->Tip();
  }
  void TearDown() override {
    if (chain) {
      EXPECT_TRUE(chain->Close());
    }
    chain.reset();
    consensus::SetRandomXBackend(previous);
  }

  // A merge-mined randomx block on parent whose Monero parent names seed at
  // the given Monero height (2048 more is the next seed epoch).
  types::Block rxBlock(const consensus::BlockIndex* parent, const types::Hash& seed,
                       int64_t moneroHeight = consensus::RegtestMoneroHeight) {
    types::Block b;
    b.Header.Version = 1 | types::AuxPowFlag;
    b.Header.SetAlgo(types::AlgoRandomx);
    b.Header.PrevBlock = parent->Hash;
    b.Header.Time = static_cast<uint32_t>(parent->Header.Time + 60 + (nonce++));
    b.Header.Bits = consensus::NextBits(parent, types::AlgoRandomx, params);
    b.Txs.push_back(consensus::CreateCoinbase(parent->Height + 1, 0, consensus::P2PKHScript({}),
                                              base::Bytes{}));
    std::vector<types::Hash> ids;
    for (const auto& tx : b.Txs) ids.push_back(tx.TxID());
    b.Header.MerkleRoot = types::MerkleRoot(ids);
    b.AuxPow = consensus::BuildMoneroAuxPow(moneroHeight, b.Header.Time, 0, "XMR", b.Hash(), seed);
    return b;
  }
  const consensus::BlockIndex* get(const types::Block& b) { return chain->Get(b.Hash()); }

  const consensus::Params params = consensus::RegTestParams();
  std::shared_ptr<testutil::SeedCachingRandomX> backend = std::make_shared<testutil::SeedCachingRandomX>();
  std::shared_ptr<const consensus::RandomXBackend> previous;
  testutil::TempDir dir;
  std::shared_ptr<testutil::CaptureLog> log;
  std::unique_ptr<Chain> chain;
  recorder events;
  const consensus::BlockIndex* genesis = nullptr;
  int64_t now = consensus::GenesisTime + 100'000;
  uint32_t nonce = 0;
};

TEST_F(ChainRandomX, SideBranchesAreRateLimitedAndRetried) {
  // A best-chain block with an unknown key goes through without a token.
  types::Block a1 = rxBlock(genesis, seedOf(1));
  EXPECT_EQ(chain->ClassifyRandomX(a1).Class, RandomXBestChain);
  ASSERT_TRUE(chain->ProcessBlock(a1));
  ASSERT_EQ(chain->Tip(), get(a1));
  // Its key is now cached.
  EXPECT_EQ(chain->ClassifyRandomX(rxBlock(genesis, seedOf(1))).Class, RandomXCached);

  // Two side-branch blocks take the two tokens.
  types::Block b1 = rxBlock(genesis, seedOf(2));
  types::Block b2 = rxBlock(genesis, seedOf(3));
  EXPECT_EQ(chain->ClassifyRandomX(b1).Class, RandomXSideBranch);
  ASSERT_TRUE(chain->ProcessBlock(b1));
  ASSERT_TRUE(chain->ProcessBlock(b2));
  EXPECT_EQ(chain->Tip(), get(a1));

  // A child of b1 with a new key in the next seed epoch finds the bucket
  // empty and is deferred without a score.
  types::Block d = rxBlock(get(b1), seedOf(4), consensus::RegtestMoneroHeight + 2048);
  EXPECT_EQ(chain->ClassifyRandomX(d).Class, RandomXSideBranch);
  auto s = chain->ProcessBlock(d);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrRandomXDeferred));
  EXPECT_EQ(BanScore(s.error()), 0);
  EXPECT_EQ(get(d), nullptr);  // nothing of it reached the header tree
  EXPECT_EQ(chain->RandomXStats().Deferred, 1);

  // Before the token is back the retry leaves it alone.
  now += 599;
  events.log.clear();
  chain->RetryDeferredRandomX();
  EXPECT_EQ(chain->RandomXStats().Deferred, 1);
  EXPECT_TRUE(events.log.empty());

  // Once it is back the retry processes the block: the branch b1, d now
  // outweighs a1 and the events arrive on this thread.
  now += 1;
  chain->RetryDeferredRandomX();
  ASSERT_EQ(chain->Tip(), get(d));
  EXPECT_EQ(events.log,
            (std::vector<std::string>{std::string("-").append(a1.Hash().String()),
                                      std::string("+").append(b1.Hash().String()),
                                      std::string("+").append(d.Hash().String())}));

  RandomXStats st = chain->RandomXStats();
  EXPECT_EQ(st.BestChainBuilds, 1);
  EXPECT_EQ(st.SideBranchBuilds, 3);
  EXPECT_EQ(st.Deferred, 0);
  EXPECT_EQ(st.DeferredTotal, 1);
  EXPECT_EQ(st.DeferredDropped, 0);
  EXPECT_EQ(st.BadPowAfterBuild, 0);
  EXPECT_EQ(st.CacheBuilds, 4);
  EXPECT_EQ(st.Tokens, 0);
}

TEST_F(ChainRandomX, BadParentPowAfterBuildCostsFullScore) {
  backend->answer.fill(0xFF);
  types::Block b = rxBlock(genesis, seedOf(7));
  auto s = chain->ProcessBlock(b);
  ASSERT_FALSE(s);
  EXPECT_EQ(BanScore(s.error()), 100);
  EXPECT_NE(s.error().Message().find("header rejected after a RandomX seed cache build"),
            std::string::npos)
      << s.error().Message();
  EXPECT_EQ(chain->RandomXStats().BadPowAfterBuild, 1);
}

TEST_F(ChainRandomX, RetriedBlockErrorsAreOnlyLogged) {
  ASSERT_TRUE(chain->ProcessBlock(rxBlock(genesis, seedOf(1))));
  ASSERT_TRUE(chain->ProcessBlock(rxBlock(genesis, seedOf(2))));
  ASSERT_TRUE(chain->ProcessBlock(rxBlock(genesis, seedOf(3))));
  types::Block d = rxBlock(genesis, seedOf(4));
  ASSERT_FALSE(chain->ProcessBlock(d));
  backend->answer.fill(0xFF);
  now += 600;
  log->Clear();
  chain->RetryDeferredRandomX();
  const std::string want = "chain: deferred randomx block " + d.Hash().String() +
                           " rejected: block " + d.Hash().String() +
                           " header rejected after a RandomX seed cache build: ";
  const std::vector<std::string> lines = log->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, want.size()), want) << lines[0];
  RandomXStats st = chain->RandomXStats();
  EXPECT_EQ(st.Deferred, 0);
  EXPECT_EQ(st.BadPowAfterBuild, 1);
}

TEST_F(ChainRandomX, CheapCheckFailureIsRejectedWithItsOwnRule) {
  // Use both tokens, then send a side-branch block with wrong bits.
  types::Block a1 = rxBlock(genesis, seedOf(1));
  ASSERT_TRUE(chain->ProcessBlock(a1));
  ASSERT_TRUE(chain->ProcessBlock(rxBlock(genesis, seedOf(2))));
  ASSERT_TRUE(chain->ProcessBlock(rxBlock(genesis, seedOf(3))));
  types::Block bad = rxBlock(genesis, seedOf(4));
  bad.Header.Bits ^= 1;
  bad.AuxPow = consensus::BuildMoneroAuxPow(consensus::RegtestMoneroHeight, bad.Header.Time, 0,
                                            "XMR", bad.Hash(), seedOf(4));
  auto s = chain->ProcessBlock(bad);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().Is(ErrRandomXDeferred));
  EXPECT_TRUE(s.error().Is(consensus::ErrBadBits)) << s.error().Message();
  EXPECT_EQ(BanScore(s.error()), 100);
  RandomXStats st = chain->RandomXStats();
  EXPECT_EQ(st.DeferredTotal, 0);
  EXPECT_EQ(st.SideBranchBuilds, 2);
}

TEST_F(ChainRandomX, OtherBlocksAreUntouched) {
  types::Block noFlag = rxBlock(genesis, seedOf(1));
  noFlag.Header.Version &= ~types::AuxPowFlag;
  EXPECT_EQ(chain->ClassifyRandomX(noFlag).Class, RandomXNone);
  EXPECT_EQ(chain->ClassifyRandomX(params.Genesis).Class, RandomXNone);
  RandomXStats st = chain->RandomXStats();
  EXPECT_EQ(st.Tokens, 2);
  EXPECT_EQ(st.CacheBuilds, 0);
  chain->RetryDeferredRandomX();  // nothing deferred: a no-op
  EXPECT_TRUE(events.log.empty());
}

}  // namespace
}  // namespace quarlex::chain
