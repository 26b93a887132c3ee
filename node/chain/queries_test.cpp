// The chain manager's queries and views on an in-process regtest chain: the
// applied main chain, locators and header lists before and after a
// reorganisation, known and stored blocks, confirmed transactions, the
// initial-download test, Locked and the lock-free views.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "consensus/difficulty.h"
#include "consensus/reward.h"
#include "consensus/validation.h"
#include "core/types/algo.h"
#include "internal/base/format.h"
#include "node/chain/chain_test_util.h"
#include "node/store/block_store.h"
#include "node/store/tx_index.h"

namespace quarlex::chain {
namespace {

using consensus::BlockIndex;
using testutil::ChainFixture;
using types::Hash;

class QueriesTest : public ChainFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(Open()); }
  Hash G() const { return params.GenesisHash; }

  // Mines and submits n blocks on parent (the applied tip when unset) and
  // returns the last one's node.
  const BlockIndex* Grow(int n, std::optional<Hash> parent = std::nullopt, uint32_t tag = 0) {
    const auto blocks = miner.MineChain(parent ? *parent : chain->Tip()->Hash, n, tag);
    Submit(blocks);
    return chain->Get(blocks.back().Hash());
  }
  const BlockIndex* GrowTo(int64_t height) {
    return Grow(static_cast<int>(height - chain->Height()));
  }

  std::vector<int64_t> heightsOf(const std::vector<Hash>& hashes) const {
    std::vector<int64_t> out;
    for (const Hash& h : hashes) {
      const BlockIndex* idx = chain->Get(h);
      out.push_back(idx == nullptr ? -100 : idx->Height);
    }
    return out;
  }
  std::vector<Hash> mainHashes(int64_t from, int64_t to) const {
    std::vector<Hash> out;
    for (int64_t h = from; h <= to; ++h) out.push_back(chain->AtHeight(h)->Hash);
    return out;
  }
};

TEST_F(QueriesTest, AtHeightAndTip) {
  EXPECT_EQ(chain->Height(), 0);
  EXPECT_EQ(chain->Tip()->Hash, G());
  const BlockIndex* tip = Grow(3);
  EXPECT_EQ(chain->Tip(), tip);
  EXPECT_EQ(chain->Height(), 3);
  EXPECT_EQ(chain->AtHeight(-1), nullptr);
  EXPECT_EQ(chain->AtHeight(4), nullptr);
  EXPECT_EQ(chain->AtHeight(0)->Hash, G());
  EXPECT_EQ(chain->AtHeight(3), tip);
  EXPECT_EQ(chain->AtHeight(2), tip->Parent);
}

TEST_F(QueriesTest, LocatorShape) {
  struct {
    int64_t height;
    std::vector<int64_t> want;
  } cases[] = {
      {0, {0}},
      {9, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {10, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {12, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 1, 0}},
      {30, {30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 19, 15, 7, 0}},
  };
  for (const auto& tc : cases) {
    if (tc.height > 0) GrowTo(tc.height);
    ASSERT_EQ(chain->Height(), tc.height);
    const std::vector<Hash> loc = chain->Locator();
    EXPECT_EQ(heightsOf(loc), tc.want) << "height " << tc.height;
    for (const Hash& h : loc) EXPECT_TRUE(chain->InMainChain(h));
  }
}

// Two branches from height 1: a (up to height 4), then the heavier b (up to
// height 5), which takes over.
struct forked {
  const BlockIndex* a1;
  const BlockIndex* a4;
  const BlockIndex* b5;
  std::vector<Hash> oldLocator;
  types::Block a3;
};

class ReorgTest : public QueriesTest {
 protected:
  void SetUp() override {
    QueriesTest::SetUp();
    f.a1 = Grow(1);
    f.a4 = Grow(3, f.a1->Hash, 0xa);
    f.a3 = *chain->GetBlock(f.a4->Parent->Hash);
    f.oldLocator = chain->Locator();
    f.b5 = Grow(4, f.a1->Hash, 0xb);
    ASSERT_EQ(chain->Tip(), f.b5);
  }
  forked f;
};

TEST_F(ReorgTest, LocatorFollowsTheNewBranch) {
  const std::vector<Hash> loc = chain->Locator();
  EXPECT_EQ(heightsOf(loc), (std::vector<int64_t>{5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(loc.front(), f.b5->Hash);
  for (const Hash& h : loc) EXPECT_TRUE(chain->InMainChain(h));
  for (const BlockIndex* a = f.a4; a != f.a1; a = a->Parent) {
    EXPECT_FALSE(chain->InMainChain(a->Hash));
    // Still stored: a side branch, not an invalid one.
    EXPECT_EQ(chain->HaveBlock(a->Hash), a);
  }

  // A peer still on the old branch shares height 1 with us; the answer to
  // its getheaders starts right above.
  EXPECT_EQ(chain->FindLocatorFork(f.oldLocator), 1);
  const std::vector<types::Header> hs = chain->MainHeaders(1, 2000, Hash{});
  ASSERT_EQ(hs.size(), 4u);
  EXPECT_EQ(hs.front().PrevBlock, f.a1->Hash);
  EXPECT_EQ(hs.back().Hash(), f.b5->Hash);
}

TEST_F(ReorgTest, FindLocatorFork) {
  Hash unknown;
  unknown[0] = 0x77;
  struct {
    const char* name;
    std::vector<Hash> locator;
    int64_t want;
  } cases[] = {
      {"empty", {}, 0},
      {"none on the chain", {unknown, f.a4->Hash, f.a4->Parent->Hash}, 0},
      {"first match wins", {unknown, f.a4->Hash, f.b5->Parent->Hash, f.b5->Hash}, 4},
      {"tip", {f.b5->Hash}, 5},
      {"genesis", {G()}, 0},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(chain->FindLocatorFork(tc.locator), tc.want) << tc.name;
  }
}

TEST_F(ReorgTest, FindTxOnlyOnTheAppliedChain) {
  const types::Block b3 = *chain->GetBlock(f.b5->Parent->Parent->Hash);
  auto found = chain->FindTx(b3.Txs[0].TxID());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Tx, b3.Txs[0]);
  EXPECT_EQ(found->Block->Hash, b3.Hash());

  // The disconnected branch stays in the index but is not confirmed.
  const Hash stale = f.a3.Txs[0].TxID();
  ASSERT_TRUE(chain->TxIndex()->Get(stale).has_value());
  auto gone = chain->FindTx(stale);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(store::ErrNotFound));
  EXPECT_EQ(gone.error().Message(), "store: not found");

  Hash unknown;
  unknown[1] = 3;
  EXPECT_TRUE(chain->FindTx(unknown).error().Is(store::ErrNotFound));
}

TEST_F(QueriesTest, MainHeaders) {
  Grow(6);
  auto hashesOf = [](const std::vector<types::Header>& hs) {
    std::vector<Hash> out;
    for (const auto& h : hs) out.push_back(h.Hash());
    return out;
  };
  const Hash h3 = chain->AtHeight(3)->Hash;
  struct {
    const char* name;
    int64_t start;
    int max;
    Hash stop;
    std::vector<Hash> want;
  } cases[] = {
      {"zero stop: up to the tip", 0, 2000, Hash{}, mainHashes(1, 6)},
      {"maximum count", 0, 2, Hash{}, mainHashes(1, 2)},
      {"stop is the first header", 2, 2000, h3, mainHashes(3, 3)},
      {"stop in the middle", 0, 2000, h3, mainHashes(1, 3)},
      {"stop beyond the maximum", 0, 1, h3, mainHashes(1, 1)},
      {"start at the tip", 6, 2000, Hash{}, {}},
      {"start above the tip", 60, 2000, Hash{}, {}},
      {"start below genesis", -5, 3, Hash{}, mainHashes(0, 2)},
      {"no count", 0, 0, Hash{}, {}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(hashesOf(chain->MainHeaders(tc.start, tc.max, tc.stop)), tc.want) << tc.name;
  }
}

TEST_F(QueriesTest, MainChainHashes) {
  Grow(5);
  struct {
    const char* name;
    int64_t start;
    int count;
    std::vector<Hash> want;
  } cases[] = {
      {"from genesis", 0, 500, mainHashes(0, 5)}, {"count", 2, 2, mainHashes(2, 3)},
      {"tip alone", 5, 500, mainHashes(5, 5)},    {"start below 0", -1, 500, {}},
      {"start above the tip", 6, 500, {}},        {"no count", 1, 0, {}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(chain->MainChainHashes(tc.start, tc.count), tc.want) << tc.name;
  }
}

TEST_F(QueriesTest, KnownAndHaveBlock) {
  const BlockIndex* tip = Grow(2);

  // Parent not submitted: the child waits in the orphan pool.
  const types::Block missing = miner.Mine(tip->Hash, {}, testutil::Tagged(0x33));
  const types::Block orphan = miner.Mine(missing.Hash());
  auto pooled = chain->ProcessBlock(orphan);
  ASSERT_FALSE(pooled);
  ASSERT_TRUE(pooled.error().Is(ErrOrphanBlock));

  // Wrong coinbase height: a contextual failure, so the block is invalid.
  types::Block invalid = miner.Mine(tip->Hash, {}, testutil::Tagged(1));
  invalid.Txs[0] = consensus::CreateCoinbase(tip->Height + 5, 1, miner.Payee().Script, {});
  miner.Regrind(invalid);
  ASSERT_FALSE(chain->ProcessBlock(invalid));

  // A second coinbase under the true header: the header is accepted, the
  // body refused, nothing stored.
  const types::Block sound = miner.Mine(tip->Hash, {}, testutil::Tagged(2));
  types::Block broken = sound;
  broken.Txs.push_back(broken.Txs[0]);
  ASSERT_FALSE(chain->ProcessBlock(broken));
  ASSERT_NE(chain->Get(sound.Hash()), nullptr);

  const BlockIndex* side = Grow(1, tip->Parent->Hash, 3);
  Hash unknown;
  unknown[5] = 9;

  struct {
    const char* name;
    Hash hash;
    bool known, orphan, have, main;
  } cases[] = {
      {"main chain", tip->Hash, true, false, true, true},
      {"side branch", side->Hash, true, false, true, false},
      {"orphan", orphan.Hash(), true, true, false, false},
      {"invalid", invalid.Hash(), true, false, false, false},
      {"header without data", sound.Hash(), false, false, false, false},
      {"unknown", unknown, false, false, false, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(chain->IsKnown(tc.hash), tc.known) << tc.name;
    EXPECT_EQ(chain->IsOrphan(tc.hash), tc.orphan) << tc.name;
    EXPECT_EQ(chain->HaveBlock(tc.hash) != nullptr, tc.have) << tc.name;
    EXPECT_EQ(chain->InMainChain(tc.hash), tc.main) << tc.name;
  }

  // Its body arrives: the header-only block is stored and joins the chain.
  Submit({sound});
  EXPECT_TRUE(chain->IsKnown(sound.Hash()));
  EXPECT_EQ(chain->HaveBlock(sound.Hash()), chain->Tip());
}

TEST_F(QueriesTest, NextBitsAndRewardFollowTheAppliedTip) {
  auto check = [&] {
    for (int algo = 0; algo < types::NumAlgos; ++algo) {
      EXPECT_EQ(chain->NextBits(algo), consensus::NextBits(chain->Tip(), algo, params)) << algo;
      EXPECT_EQ(chain->NextReward(algo), consensus::BlockReward(chain->Tip(), algo, params))
          << algo;
    }
  };
  Grow(4);
  check();
  // Unknown algorithms: no header can carry the target, there is no reward.
  EXPECT_EQ(chain->NextBits(8), 0u);
  EXPECT_EQ(chain->NextReward(-1), 0);
  // Across the first halving.
  const int64_t before = chain->NextReward(types::AlgoSha256d);
  GrowTo(params.HalvingInterval);
  check();
  EXPECT_LT(chain->NextReward(types::AlgoSha256d), before);
}

TEST_F(QueriesTest, FindTxWithoutIndex) {
  ASSERT_TRUE(Open(Options{.NoTxIndex = true}));
  EXPECT_FALSE(chain->TxIndexEnabled());
  const BlockIndex* tip = Grow(1);
  const types::Block b = *chain->GetBlock(tip->Hash);
  EXPECT_TRUE(chain->FindTx(b.Txs[0].TxID()).error().Is(store::ErrNotFound));
}

TEST_F(QueriesTest, FindTxCorruptEntry) {
  const BlockIndex* tip = Grow(2);
  const types::Block b = *chain->GetBlock(tip->Hash);
  auto bytes = chain->Store().GetBlockBytes(tip->Hash);
  ASSERT_TRUE(bytes);

  // An entry that names the block's coinbase range under another txid (a
  // transaction of the same size).
  types::Block lie = b;
  lie.Txs[0].LockTime ^= 1;
  ASSERT_EQ(lie.Txs[0].Bytes().size(), b.Txs[0].Bytes().size());
  const Hash liar = lie.Txs[0].TxID();
  ASSERT_TRUE(chain->Close());
  chain.reset();
  {
    auto idx = store::OpenTxIndex(dir.Path());
    ASSERT_TRUE(idx);
    ASSERT_TRUE((*idx)->AddBlock(lie, *bytes));
    ASSERT_TRUE((*idx)->Close());
  }
  ASSERT_TRUE(Open());
  auto r = chain->FindTx(liar);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), base::Sprintf("chain: txindex entry for %s is corrupt", liar));
  EXPECT_TRUE(chain->FindTx(b.Txs[0].TxID()));
}

TEST_F(QueriesTest, InitialDownload) {
  const int64_t g = params.Genesis.Header.Time;
  struct {
    const char* name;
    int64_t now;
    bool want;
  } cases[] = {
      {"exactly a day", g + 86'400, false},      {"a day and a second", g + 86'401, true},
      {"clock before the tip", g - 1000, false}, {"clock at zero", 0, false},
      {"far future", INT64_MAX, true},
  };
  for (const auto& tc : cases) {
    now = tc.now;
    EXPECT_EQ(chain->InitialDownload(), tc.want) << tc.name;
  }
  // A fresh tip ends the initial download.
  now = g + 86'401;
  ASSERT_TRUE(chain->InitialDownload());
  Grow(1);
  EXPECT_FALSE(chain->InitialDownload());
}

TEST_F(QueriesTest, LockedSeesOneTipAndReleases) {
  Grow(3);
  int64_t height = -1;
  uint32_t bits = 0;
  chain->Locked([&](const BlockIndex* tip) {
    height = tip->Height;
    bits = consensus::NextBits(tip, types::AlgoSha256d, params);
  });
  EXPECT_EQ(height, 3);
  EXPECT_EQ(bits, chain->NextBits(types::AlgoSha256d));

  // A callback that throws still releases the lock: a block goes through.
  EXPECT_THROW(chain->Locked([](const BlockIndex*) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  Grow(1);
  EXPECT_EQ(chain->Height(), 4);
}

// Queries inside Locked while a block submission waits for the write lock:
// the lock prefers writers, so taking it again would hang both threads.
TEST_F(QueriesTest, QueriesInsideLockedDoNotWaitForWriters) {
  Grow(2);
  const types::Block next = miner.Mine(chain->Tip()->Hash);
  std::thread writer;
  int64_t inside = -1;
  uint32_t bits = 0;
  bool onChain = false;
  chain->Locked([&](const BlockIndex* tip) {
    writer = std::thread([&] { EXPECT_TRUE(chain->ProcessBlock(next)); });
    // Let the writer queue behind this hold (the test is sound either way).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    inside = chain->Height();
    bits = chain->NextBits(types::AlgoScrypt);
    onChain = chain->InMainChain(tip->Hash) && chain->Locator().front() == tip->Hash;
    chain->Locked([&](const BlockIndex* again) { EXPECT_EQ(again, tip); });
  });
  writer.join();
  EXPECT_EQ(inside, 2);
  EXPECT_NE(bits, 0u);
  EXPECT_TRUE(onChain);
  EXPECT_EQ(chain->Height(), 3);
}

TEST_F(QueriesTest, ConcurrentQueriesDuringBlocks) {
  const auto blocks = miner.MineChain(G(), 40);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::vector<Hash> loc = chain->Locator();
        ASSERT_EQ(loc.back(), G());
        chain->Locked([&](const BlockIndex* tip) {
          ASSERT_EQ(chain->AtHeight(tip->Height), tip);
          ASSERT_EQ(chain->MainChainHashes(tip->Height, 10).size(), 1u);
          ASSERT_EQ(chain->Locator().front(), tip->Hash);
        });
      }
    });
  }
  Submit(blocks);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(chain->Height(), 40);
}

TEST_F(QueriesTest, LockFreeViews) {
  EXPECT_FALSE(chain->Pruning());
  EXPECT_TRUE(chain->TxIndexEnabled());
  EXPECT_EQ(chain->PruneHeight(), -1);
  EXPECT_EQ(chain->LastFinal(), nullptr);
  const int64_t usage = chain->DiskUsage();
  EXPECT_GT(usage, 0);

  const BlockIndex* tip = Grow(2);
  EXPECT_GT(chain->DiskUsage(), usage);
  EXPECT_EQ(chain->BestHeader(), tip);
  auto b = chain->GetBlock(tip->Hash);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Hash(), tip->Hash);
  Hash unknown;
  unknown[2] = 1;
  EXPECT_TRUE(chain->GetBlock(unknown).error().Is(store::ErrNotFound));

  auto [final, idx] = chain->IsFinal(unknown);
  EXPECT_FALSE(final);
  EXPECT_EQ(idx, nullptr);
  std::tie(final, idx) = chain->IsFinal(tip->Hash);
  EXPECT_FALSE(final);
  EXPECT_EQ(idx, tip);

  // A header without data counts for IsFinal, and the best header may lead
  // the applied tip.
  const types::Block sound = miner.Mine(tip->Hash);
  types::Block broken = sound;
  broken.Txs.push_back(broken.Txs[0]);
  ASSERT_FALSE(chain->ProcessBlock(broken));
  std::tie(final, idx) = chain->IsFinal(sound.Hash());
  EXPECT_FALSE(final);
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->Hash, sound.Hash());
  EXPECT_EQ(chain->BestHeader(), idx);
  EXPECT_EQ(chain->Tip(), tip);

  ASSERT_TRUE(Open(Options{.PruneTarget = 1 << 20, .MaxBlockFile = 1 << 16}));
  EXPECT_TRUE(chain->Pruning());
}

TEST_F(QueriesTest, FinalBlocks) {
  // The miner's blocks alternate two families, so blocks deep enough are
  // final.
  const BlockIndex* tip = Grow(16);
  const BlockIndex* last = chain->LastFinal();
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(chain->IsFinal(last->Hash).first);
  EXPECT_TRUE(chain->IsFinal(chain->AtHeight(1)->Hash).first);
  EXPECT_FALSE(chain->IsFinal(chain->AtHeight(last->Height + 1)->Hash).first);
  EXPECT_FALSE(chain->IsFinal(tip->Hash).first);
}

// The memory pool and the node wallet read the chain through views of their
// own that adapt any type with these members.
template <class C>
concept poolChain = requires(C& c) {
  { c.Height() } -> std::same_as<int64_t>;
  { c.Tip() } -> std::same_as<const BlockIndex*>;
  { c.Params() } -> std::same_as<const consensus::Params&>;
  { c.Utxo() } -> std::convertible_to<const store::UtxoSet&>;
};
template <class C>
concept walletChain = poolChain<C> && requires(C& c, const Hash& h, Listener* l) {
  { c.AtHeight(int64_t{0}) } -> std::same_as<const BlockIndex*>;
  { c.GetBlock(h) } -> std::same_as<base::Result<types::Block>>;
  { c.InMainChain(h) } -> std::same_as<bool>;
  c.Subscribe(l);
};
static_assert(walletChain<Chain>);

// A wallet's catch-up: subscribe first, then walk the applied chain, so that
// a block connected meanwhile is seen at least once.
std::vector<Hash> catchUp(walletChain auto& view, Listener* l) {
  view.Subscribe(l);
  std::vector<Hash> seen;
  for (int64_t h = 0; h <= view.Height(); ++h) {
    const BlockIndex* idx = view.AtHeight(h);
    if (idx == nullptr || !view.InMainChain(idx->Hash)) break;
    auto b = view.GetBlock(idx->Hash);
    if (!b) break;
    seen.push_back(b->Hash());
  }
  return seen;
}

TEST_F(QueriesTest, WalletCatchUpThroughItsView) {
  Grow(2);
  testutil::Recorder r;
  EXPECT_EQ(catchUp(*chain, &r), mainHashes(0, 2));
  const BlockIndex* tip = Grow(1);
  EXPECT_EQ(r.Hashes(), std::vector<Hash>{tip->Hash});
  EXPECT_EQ(chain->AtHeight(chain->Height() + 1), nullptr);
}

}  // namespace
}  // namespace quarlex::chain
