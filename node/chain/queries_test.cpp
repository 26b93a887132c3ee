#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "consensus/difficulty.h"
#include "consensus/genesis.h"
#include "consensus/params.h"
#include "consensus/reward.h"
#include "consensus/testutil/pow_swap.h"
#include "consensus/validation.h"
#include "core/types/algo.h"
#include "internal/base/format.h"
#include "node/chain/chain.h"
#include "node/store/block_store.h"
#include "node/store/test_util.h"
#include "node/store/tx_index.h"

namespace quarlex::chain {
namespace {

using consensus::BlockIndex;
using types::Hash;

class captureLog : public Logger {
 public:
  void Print(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const base::Bytes kPayScript = {0x76, 0xa9, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,
                                0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0xac};

// An in-process regtest chain in a temporary directory: proof of work always
// passes, the clock stands still unless a test moves it, and blocks are made
// valid on top of any known node.
class regtestChain {
 public:
  explicit regtestChain(Options opt = {})
      : pow_(consensus::testutil::AlwaysMeets), p_(consensus::RegTestParams()) {
    auto c = Chain::OpenWithOptions(dir_.Path(), p_, std::make_shared<captureLog>(), opt);
    if (!c) throw std::runtime_error(c.error().Message());
    c_ = std::move(*c);
    now_->store(consensus::GenesisTime + 1'000'000);
    c_->SetNow([n = now_] { return n->load(); });
  }
  ~regtestChain() {
    if (c_) (void)c_->Close();
  }

  Chain& operator*() { return *c_; }
  Chain* operator->() { return c_.get(); }
  const consensus::Params& params() const { return p_; }
  const std::string& dir() const { return dir_.Path(); }
  void SetClock(int64_t t) { now_->store(t); }
  void Reopen(Options opt = {}) {
    ASSERT_TRUE(c_->Close());
    c_.reset();
    auto c = Chain::OpenWithOptions(dir_.Path(), p_, std::make_shared<captureLog>(), opt);
    ASSERT_TRUE(c) << c.error().Message();
    c_ = std::move(*c);
    c_->SetNow([n = now_] { return n->load(); });
  }

  // A valid block on parent; tag makes blocks at one height distinct.
  types::Block Make(const BlockIndex* parent, int algo, uint8_t tag = 0) {
    const int64_t height = parent->Height + 1;
    types::Block b;
    b.Header.Version = 0x20000000 | (algo << 8);
    b.Header.PrevBlock = parent->Hash;
    b.Header.Time = parent->Header.Time + 60;
    b.Header.Bits = consensus::NextBits(parent, algo, p_);
    const base::Bytes extra = {tag, 0x5a};
    b.Txs.push_back(consensus::CreateCoinbase(height, consensus::BlockReward(parent, algo, p_),
                                              kPayScript, extra));
    b.Header.MerkleRoot = b.TxMerkleRoot();
    return b;
  }

  // Submits a block on parent (the applied tip when nullptr) and returns its
  // node; algorithms alternate so that no run grows too long.
  const BlockIndex* Mine(const BlockIndex* parent = nullptr, uint8_t tag = 0,
                         std::optional<int> algo = std::nullopt) {
    if (parent == nullptr) parent = c_->Tip();
    const int a = algo ? *algo : (parent->Height % 2 == 0 ? types::AlgoSha256d : types::AlgoScrypt);
    const types::Block b = Make(parent, a, tag);
    auto s = c_->ProcessBlock(b);
    EXPECT_TRUE(s) << s.error().Message();
    return c_->Get(b.Hash());
  }
  const BlockIndex* MineN(int n, const BlockIndex* parent = nullptr, uint8_t tag = 0) {
    for (int i = 0; i < n; ++i) parent = Mine(parent, tag);
    return parent;
  }

 private:
  consensus::testutil::ScopedPowVerify pow_;
  store::testutil::TempDir dir_;
  consensus::Params p_;
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<Chain> c_;
};

std::vector<int64_t> heightsOf(regtestChain& c, const std::vector<Hash>& hashes) {
  std::vector<int64_t> out;
  for (const Hash& h : hashes) {
    const BlockIndex* idx = c->Get(h);
    out.push_back(idx == nullptr ? -100 : idx->Height);
  }
  return out;
}

TEST(ChainQueries, AtHeightAndTip) {
  regtestChain c;
  EXPECT_EQ(c->Height(), 0);
  EXPECT_EQ(c->Tip()->Hash, c.params().GenesisHash);
  const BlockIndex* tip = c.MineN(3);
  EXPECT_EQ(c->Tip(), tip);
  EXPECT_EQ(c->Height(), 3);
  EXPECT_EQ(c->AtHeight(-1), nullptr);
  EXPECT_EQ(c->AtHeight(4), nullptr);
  EXPECT_EQ(c->AtHeight(0)->Hash, c.params().GenesisHash);
  EXPECT_EQ(c->AtHeight(3), tip);
  EXPECT_EQ(c->AtHeight(2), tip->Parent);
}

TEST(ChainQueries, LocatorShape) {
  regtestChain c;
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
    c.MineN(static_cast<int>(tc.height - c->Height()));
    ASSERT_EQ(c->Height(), tc.height);
    const std::vector<Hash> loc = c->Locator();
    EXPECT_EQ(heightsOf(c, loc), tc.want) << "height " << tc.height;
    // Every entry is the applied chain's block at its height.
    for (const Hash& h : loc) EXPECT_TRUE(c->InMainChain(h));
    EXPECT_EQ(loc.back(), c.params().GenesisHash);
  }
}

// Two branches from height 1: a (height 4) and the heavier b (height 5).
struct forked {
  const BlockIndex* a1;
  const BlockIndex* a4;
  const BlockIndex* b5;
  std::vector<Hash> oldLocator;
  types::Block a3;
};

forked reorganise(regtestChain& c) {
  forked f;
  f.a1 = c.Mine();
  f.a4 = c.MineN(3, f.a1, 0xa);
  f.a3 = *c->GetBlock(f.a4->Parent->Hash);
  f.oldLocator = c->Locator();
  f.b5 = c.MineN(4, f.a1, 0xb);
  return f;
}

TEST(ChainQueries, LocatorFollowsReorganisation) {
  regtestChain c;
  forked f = reorganise(c);
  ASSERT_EQ(c->Tip(), f.b5);

  const std::vector<Hash> loc = c->Locator();
  EXPECT_EQ(heightsOf(c, loc), (std::vector<int64_t>{5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(loc.front(), f.b5->Hash);
  for (const Hash& h : loc) EXPECT_TRUE(c->InMainChain(h));
  for (const BlockIndex* a = f.a4; a != f.a1; a = a->Parent) {
    EXPECT_FALSE(c->InMainChain(a->Hash));
    // Still stored: a side branch, not an invalid one.
    EXPECT_EQ(c->HaveBlock(a->Hash), a);
  }

  // A peer that followed the old branch shares height 1 with us; the answer
  // to its getheaders starts right above.
  EXPECT_EQ(c->FindLocatorFork(f.oldLocator), 1);
  const std::vector<types::Header> hs = c->MainHeaders(1, 2000, Hash{});
  ASSERT_EQ(hs.size(), 4u);
  EXPECT_EQ(hs.front().PrevBlock, f.a1->Hash);
  EXPECT_EQ(hs.back().Hash(), f.b5->Hash);
}

TEST(ChainQueries, FindLocatorFork) {
  regtestChain c;
  forked f = reorganise(c);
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
      {"genesis", {c.params().GenesisHash}, 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(c->FindLocatorFork(tc.locator), tc.want) << tc.name;
}

TEST(ChainQueries, MainHeaders) {
  regtestChain c;
  c.MineN(6);
  auto hashesOf = [](const std::vector<types::Header>& hs) {
    std::vector<Hash> out;
    for (const auto& h : hs) out.push_back(h.Hash());
    return out;
  };
  auto chainHashes = [&](int64_t from, int64_t to) {
    std::vector<Hash> out;
    for (int64_t h = from; h <= to; ++h) out.push_back(c->AtHeight(h)->Hash);
    return out;
  };
  const Hash h3 = c->AtHeight(3)->Hash;
  struct {
    const char* name;
    int64_t start;
    int max;
    Hash stop;
    std::vector<Hash> want;
  } cases[] = {
      {"zero stop: up to the tip", 0, 2000, Hash{}, chainHashes(1, 6)},
      {"maximum count", 0, 2, Hash{}, chainHashes(1, 2)},
      {"stop is the first header", 2, 2000, h3, chainHashes(3, 3)},
      {"stop in the middle", 0, 2000, h3, chainHashes(1, 3)},
      {"stop above the maximum", 0, 1, h3, chainHashes(1, 1)},
      {"start at the tip", 6, 2000, Hash{}, {}},
      {"start above the tip", 60, 2000, Hash{}, {}},
      {"start below genesis", -5, 3, Hash{}, chainHashes(0, 2)},
      {"no count", 0, 0, Hash{}, {}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(hashesOf(c->MainHeaders(tc.start, tc.max, tc.stop)), tc.want) << tc.name;
  }
}

TEST(ChainQueries, MainChainHashes) {
  regtestChain c;
  c.MineN(5);
  auto chainHashes = [&](int64_t from, int64_t to) {
    std::vector<Hash> out;
    for (int64_t h = from; h <= to; ++h) out.push_back(c->AtHeight(h)->Hash);
    return out;
  };
  struct {
    const char* name;
    int64_t start;
    int count;
    std::vector<Hash> want;
  } cases[] = {
      {"from genesis", 0, 500, chainHashes(0, 5)}, {"count", 2, 2, chainHashes(2, 3)},
      {"tip alone", 5, 500, chainHashes(5, 5)},    {"start below 0", -1, 500, {}},
      {"start above the tip", 6, 500, {}},         {"no count", 1, 0, {}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c->MainChainHashes(tc.start, tc.count), tc.want) << tc.name;
  }
}

TEST(ChainQueries, KnownAndHaveBlock) {
  regtestChain c;
  const BlockIndex* tip = c.MineN(2);

  // Parent unknown: pooled as an orphan.
  regtestChain other;
  const BlockIndex* far = other.MineN(2, nullptr, 0x33);
  types::Block orphan = other.Make(far, types::AlgoSha256d);
  auto pooled = c->ProcessBlock(orphan);
  ASSERT_FALSE(pooled);
  ASSERT_TRUE(pooled.error().Is(ErrOrphanBlock));

  // Wrong coinbase height: a contextual failure, so the block is invalid.
  types::Block invalid = c.Make(tip, types::AlgoSha256d, 1);
  invalid.Txs[0] = consensus::CreateCoinbase(tip->Height + 5, 1, kPayScript, {});
  invalid.Header.MerkleRoot = invalid.TxMerkleRoot();
  ASSERT_FALSE(c->ProcessBlock(invalid));

  // Wrong merkle root: the header is accepted, the body refused, nothing
  // stored.
  types::Block headerOnly = c.Make(tip, types::AlgoSha256d, 2);
  headerOnly.Header.MerkleRoot[0] ^= 1;
  ASSERT_FALSE(c->ProcessBlock(headerOnly));
  ASSERT_NE(c->Get(headerOnly.Hash()), nullptr);

  const BlockIndex* side = c.Mine(tip->Parent, 3);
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
      {"header without data", headerOnly.Hash(), false, false, false, false},
      {"unknown", unknown, false, false, false, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c->IsKnown(tc.hash), tc.known) << tc.name;
    EXPECT_EQ(c->IsOrphan(tc.hash), tc.orphan) << tc.name;
    EXPECT_EQ(c->HaveBlock(tc.hash) != nullptr, tc.have) << tc.name;
    EXPECT_EQ(c->InMainChain(tc.hash), tc.main) << tc.name;
  }
}

TEST(ChainQueries, NextBitsAndRewardFollowTheAppliedTip) {
  regtestChain c;
  c.MineN(4);
  for (int algo = 0; algo < types::NumAlgos; ++algo) {
    EXPECT_EQ(c->NextBits(algo), consensus::NextBits(c->Tip(), algo, c.params())) << algo;
    EXPECT_EQ(c->NextReward(algo), consensus::BlockReward(c->Tip(), algo, c.params())) << algo;
  }
  // Unknown algorithms: no header can carry the target, no reward.
  EXPECT_EQ(c->NextBits(8), 0u);
  EXPECT_EQ(c->NextReward(-1), 0);
  // Past the first halving the reward follows the tip.
  const int64_t before = c->NextReward(types::AlgoSha256d);
  c.MineN(static_cast<int>(c.params().HalvingInterval));
  EXPECT_LT(c->NextReward(types::AlgoSha256d), before);
  EXPECT_EQ(c->NextReward(types::AlgoSha256d),
            consensus::BlockReward(c->Tip(), types::AlgoSha256d, c.params()));
}

TEST(ChainQueries, FindTx) {
  regtestChain c;
  forked f = reorganise(c);
  const types::Block b3 = *c->GetBlock(f.b5->Parent->Parent->Hash);

  auto found = c->FindTx(b3.Txs[0].TxID());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Tx, b3.Txs[0]);
  EXPECT_EQ(found->Block->Hash, b3.Hash());

  // The disconnected branch stays in the index but is not confirmed.
  const Hash stale = f.a3.Txs[0].TxID();
  ASSERT_TRUE(c->TxIndex()->Get(stale).has_value());
  auto gone = c->FindTx(stale);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(store::ErrNotFound));
  EXPECT_EQ(gone.error().Message(), "store: not found");

  Hash unknown;
  unknown[1] = 3;
  EXPECT_TRUE(c->FindTx(unknown).error().Is(store::ErrNotFound));
}

TEST(ChainQueries, FindTxWithoutIndex) {
  regtestChain c(Options{.NoTxIndex = true});
  EXPECT_FALSE(c->TxIndexEnabled());
  const BlockIndex* tip = c.Mine();
  const types::Block b = *c->GetBlock(tip->Hash);
  EXPECT_TRUE(c->FindTx(b.Txs[0].TxID()).error().Is(store::ErrNotFound));
}

TEST(ChainQueries, FindTxCorruptEntry) {
  regtestChain c;
  const BlockIndex* tip = c.MineN(2);
  const types::Block b = *c->GetBlock(tip->Hash);
  auto bytes = c->Store().GetBlockBytes(tip->Hash);
  ASSERT_TRUE(bytes);

  // An entry that names the block's coinbase range under another txid (a
  // transaction of the same size).
  types::Block lie = b;
  lie.Txs[0].LockTime ^= 1;
  ASSERT_EQ(lie.Txs[0].Bytes().size(), b.Txs[0].Bytes().size());
  const Hash liar = lie.Txs[0].TxID();
  ASSERT_TRUE(c->Close());
  {
    auto idx = store::OpenTxIndex(c.dir());
    ASSERT_TRUE(idx);
    ASSERT_TRUE((*idx)->AddBlock(lie, *bytes));
    ASSERT_TRUE((*idx)->Close());
  }
  c.Reopen();
  auto r = c->FindTx(liar);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), base::Sprintf("chain: txindex entry for %s is corrupt", liar));
  EXPECT_TRUE(c->FindTx(b.Txs[0].TxID()));
}

TEST(ChainQueries, InitialDownload) {
  regtestChain c;
  const int64_t g = consensus::GenesisTime;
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
    c.SetClock(tc.now);
    EXPECT_EQ(c->InitialDownload(), tc.want) << tc.name;
  }
  // A fresh tip ends the initial download.
  c.SetClock(g + 86'401);
  ASSERT_TRUE(c->InitialDownload());
  c.Mine();
  EXPECT_FALSE(c->InitialDownload());
}

TEST(ChainQueries, LockedSeesOneTipAndReleases) {
  regtestChain c;
  c.MineN(3);
  int64_t height = -1;
  uint32_t bits = 0;
  c->Locked([&](const BlockIndex* tip) {
    height = tip->Height;
    bits = consensus::NextBits(tip, types::AlgoSha256d, c.params());
  });
  EXPECT_EQ(height, 3);
  EXPECT_EQ(bits, c->NextBits(types::AlgoSha256d));

  // A callback that throws still releases the lock: a block goes through.
  EXPECT_THROW(c->Locked([](const BlockIndex*) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  c.Mine();
  EXPECT_EQ(c->Height(), 4);
}

// A query inside Locked while a block submission waits for the write lock:
// the lock prefers writers, so taking it again would hang both threads.
TEST(ChainQueries, QueriesInsideLockedDoNotWaitForWriters) {
  regtestChain c;
  c.MineN(2);
  const types::Block next = c.Make(c->Tip(), types::AlgoSha256d);
  std::thread writer;
  int64_t inside = -1;
  uint32_t bits = 0;
  bool known = false;
  c->Locked([&](const BlockIndex* tip) {
    writer = std::thread([&] { EXPECT_TRUE(c->ProcessBlock(next)); });
    // Let the writer queue behind this hold (the test holds either way).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    inside = c->Height();
    bits = c->NextBits(types::AlgoScrypt);
    known = c->InMainChain(tip->Hash) && !c->Locator().empty();
    c->Locked([&](const BlockIndex* again) { EXPECT_EQ(again, tip); });
  });
  writer.join();
  EXPECT_EQ(inside, 2);
  EXPECT_NE(bits, 0u);
  EXPECT_TRUE(known);
  EXPECT_EQ(c->Height(), 3);
}

TEST(ChainQueries, LockFreeViews) {
  regtestChain c;
  EXPECT_FALSE(c->Pruning());
  EXPECT_TRUE(c->TxIndexEnabled());
  EXPECT_EQ(c->PruneHeight(), -1);
  EXPECT_EQ(c->LastFinal(), nullptr);
  const int64_t usage = c->DiskUsage();
  EXPECT_GT(usage, 0);

  const BlockIndex* tip = c.MineN(2);
  EXPECT_GT(c->DiskUsage(), usage);
  EXPECT_EQ(c->BestHeader(), tip);
  auto b = c->GetBlock(tip->Hash);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Hash(), tip->Hash);
  Hash unknown;
  unknown[2] = 1;
  EXPECT_TRUE(c->GetBlock(unknown).error().Is(store::ErrNotFound));

  auto [final, idx] = c->IsFinal(unknown);
  EXPECT_FALSE(final);
  EXPECT_EQ(idx, nullptr);
  std::tie(final, idx) = c->IsFinal(tip->Hash);
  EXPECT_FALSE(final);
  EXPECT_EQ(idx, tip);

  // A header without data counts for IsFinal, and the best header may lead.
  types::Block headerOnly = c.Make(tip, types::AlgoSha256d, 2);
  headerOnly.Header.MerkleRoot[0] ^= 1;
  ASSERT_FALSE(c->ProcessBlock(headerOnly));
  std::tie(final, idx) = c->IsFinal(headerOnly.Hash());
  EXPECT_FALSE(final);
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->Hash, headerOnly.Hash());
  EXPECT_EQ(c->BestHeader(), idx);
  EXPECT_EQ(c->Tip(), tip);
}

TEST(ChainQueries, FinalBlocks) {
  regtestChain c;
  // Two families (sha256d: asic, groestl: gpu) building on the chain make
  // blocks final once they are deep enough.
  const BlockIndex* tip = nullptr;
  for (int i = 0; i < 16; ++i) {
    tip = c.Mine(tip, 0, i % 2 == 0 ? types::AlgoSha256d : types::AlgoGroestl);
  }
  const BlockIndex* last = c->LastFinal();
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(c->IsFinal(last->Hash).first);
  EXPECT_TRUE(c->IsFinal(c->AtHeight(1)->Hash).first);
  EXPECT_FALSE(c->IsFinal(tip->Hash).first);
}

TEST(ChainQueries, PruningOption) {
  regtestChain c(Options{.PruneTarget = 1 << 20, .MaxBlockFile = 1 << 16});
  EXPECT_TRUE(c->Pruning());
}

class recorder : public Listener {
 public:
  void BlockConnected(const types::Block&, const BlockIndex* idx) override {
    connected.push_back(idx);
  }
  void BlockDisconnected(const types::Block&, const BlockIndex*) override {}
  std::vector<const BlockIndex*> connected;
};

TEST(ChainQueries, ViewsOfTheMemoryPoolAndTheWallet) {
  regtestChain c;
  c.MineN(2);
  ChainView& pool = *c;
  EXPECT_EQ(pool.Height(), 2);
  EXPECT_EQ(&pool.Params(), &c->Params());
  EXPECT_EQ(&pool.Utxo(), &c->Utxo());

  WalletChainView& wallet = *c;
  const BlockIndex* at1 = wallet.AtHeight(1);
  ASSERT_NE(at1, nullptr);
  EXPECT_TRUE(wallet.InMainChain(at1->Hash));
  EXPECT_EQ(wallet.GetBlock(at1->Hash)->Hash(), at1->Hash);
  EXPECT_EQ(wallet.AtHeight(3), nullptr);

  // The wallet finds Subscribe on its view when the chain offers it.
  auto* sub = dynamic_cast<subscriber*>(&wallet);
  ASSERT_NE(sub, nullptr);
  recorder r;
  sub->Subscribe(&r);
  const BlockIndex* tip = c.Mine();
  EXPECT_EQ(r.connected, std::vector<const BlockIndex*>{tip});
}

TEST(ChainQueries, ConcurrentQueriesDuringBlocks) {
  regtestChain c;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::vector<Hash> loc = c->Locator();
        // The locator is taken under one hold: it starts at a tip and ends
        // at genesis, and each hash was on the chain at that moment.
        ASSERT_FALSE(loc.empty());
        ASSERT_EQ(loc.back(), c.params().GenesisHash);
        c->Locked([&](const BlockIndex* tip) {
          ASSERT_EQ(c->AtHeight(tip->Height), tip);
          ASSERT_EQ(c->MainChainHashes(tip->Height, 10).size(), 1u);
        });
      }
    });
  }
  c.MineN(40);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(c->Height(), 40);
}

}  // namespace
}  // namespace quarlex::chain
