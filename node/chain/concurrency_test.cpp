// The chain manager under concurrent use: two submitters race competing
// branches (reorganisations, side branches, orphans), while readers use every
// query and lock-free view and a listener reads the chain from inside its
// delivery. Meant to run under ThreadSanitizer as well as normally; the
// checks here are the end state and the invariants each reader can see.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/types/algo.h"
#include "node/chain/chain_test_util.h"

namespace quarlex::chain {
namespace {

using consensus::BlockIndex;
using testutil::ChainFixture;
using types::Hash;

// Reads the chain while it is delivering: the delivery runs without the
// chain's lock, so the queries must not wait for themselves.
class ReadingListener : public Listener {
 public:
  explicit ReadingListener(const Chain*& chain) : chain_(chain) {}
  void BlockConnected(const types::Block& b, const BlockIndex* idx) override {
    EXPECT_EQ(b.Hash(), idx->Hash);
    EXPECT_EQ(chain_->Locator().back(), chain_->Params().GenesisHash);
    EXPECT_NE(chain_->HaveBlock(idx->Hash), nullptr);
    connected.fetch_add(1);
  }
  void BlockDisconnected(const types::Block& b, const BlockIndex* idx) override {
    EXPECT_EQ(b.Hash(), idx->Hash);
    EXPECT_TRUE(chain_->GetBlock(idx->Hash));
    disconnected.fetch_add(1);
  }
  std::atomic<int> connected{0};
  std::atomic<int> disconnected{0};

 private:
  const Chain*& chain_;
};

class ChainConcurrencyTest : public ChainFixture {
 protected:
  Hash G() const { return params.GenesisHash; }

  // Runs every query and view once and checks what holds at any moment.
  void ReadEverything() {
    const BlockIndex* tip = chain->Tip();
    ASSERT_NE(tip, nullptr);
    EXPECT_GE(chain->Height(), 0);
    const std::vector<Hash> loc = chain->Locator();
    EXPECT_EQ(loc.back(), G());
    EXPECT_GE(chain->FindLocatorFork(loc), 0);
    (void)chain->MainHeaders(-1, 5, Hash{});
    (void)chain->MainChainHashes(0, 5);
    EXPECT_NE(chain->NextBits(types::AlgoSha256d), 0u);
    EXPECT_GT(chain->NextReward(types::AlgoSha256d), 0);
    (void)chain->InitialDownload();
    (void)chain->InMainChain(tip->Hash);
    (void)chain->IsKnown(tip->Hash);
    (void)chain->HaveBlock(tip->Hash);
    (void)chain->IsOrphan(tip->Hash);
    (void)chain->OrphanCount();
    chain->Locked([&](const BlockIndex* t) {
      EXPECT_EQ(chain->AtHeight(t->Height), t);
      EXPECT_EQ(chain->Locator().front(), t->Hash);
      EXPECT_TRUE(chain->InMainChain(t->Hash));
    });
    // Lock-free views: they may lead the applied chain.
    if (auto b = chain->GetBlock(tip->Hash); b) {
      EXPECT_EQ(b->Hash(), tip->Hash);
    }
    (void)chain->IsFinal(tip->Hash);
    const BlockIndex* best = chain->BestHeader();
    ASSERT_NE(best, nullptr);
    EXPECT_GE(best->Height, 0);
    (void)chain->LastFinal();
    EXPECT_GT(chain->DiskUsage(), 0);
    (void)chain->PruneHeight();
    (void)chain->HeaderTree().Tip();
    (void)chain->Registry().Tags();
    const auto coinbase = chain->GetBlock(tip->Hash);
    if (coinbase) {
      const Hash txid = coinbase->Txs[0].TxID();
      (void)chain->FindTx(txid);
      (void)chain->Utxo().Get(types::OutPoint{txid, 0});
    }
    (void)chain->Utxo().Tip();
    (void)chain->Utxo().Len();
  }
};

TEST_F(ChainConcurrencyTest, CompetingSubmittersWithReaders) {
  ASSERT_TRUE(Open());
  const Chain* view = chain.get();
  ReadingListener listener(view);
  chain->Subscribe(&listener);

  // Branch a is shorter; b overtakes it, and c is a side branch that stays
  // behind. All stay below the finality depth, so any order of arrival ends
  // on b. Each submitter sends its branch in reverse for the first few
  // blocks, so orphans wait and are connected by the parent's arrival.
  const auto a = miner.MineChain(G(), 6, 1);
  const auto b = miner.MineChain(G(), 9, 2);
  const auto c = miner.MineChain(a[2].Hash(), 4, 3);
  auto submitAll = [&](std::vector<types::Block> blocks) {
    std::swap(blocks[0], blocks[1]);
    for (const auto& blk : blocks) {
      base::Status s = chain->ProcessBlock(blk);
      if (!s) {
        EXPECT_TRUE(s.error().Is(ErrOrphanBlock) || s.error().Is(ErrDuplicateBlock))
            << s.error().Message();
      }
    }
  };

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      do {
        ReadEverything();
      } while (!done.load());
    });
  }
  std::thread sa([&] { submitAll(a); });
  std::thread sb([&] { submitAll(b); });
  std::thread sc([&] {
    // c needs a's first blocks; until they arrive its blocks are orphans.
    submitAll(c);
    chain->RetryDeferredRandomX();
    (void)chain->RandomXStats();
  });
  // A late subscriber, as a wallet catching up while blocks arrive.
  testutil::Recorder late;
  chain->Subscribe(&late);
  sa.join();
  sb.join();
  sc.join();
  done = true;
  for (auto& t : readers) t.join();

  // Whatever the interleaving, every block ends up stored and b wins.
  for (const auto* branch : {&a, &b, &c}) {
    for (const auto& blk : *branch) EXPECT_NE(chain->HaveBlock(blk.Hash()), nullptr);
  }
  EXPECT_EQ(chain->Tip()->Hash, b.back().Hash());
  EXPECT_EQ(chain->OrphanCount(), 0u);
  const int net = listener.connected.load() - listener.disconnected.load();
  EXPECT_EQ(net, 9);
  EXPECT_EQ(chain->LastFinal(), nullptr);
}

TEST_F(ChainConcurrencyTest, PruningWhileReading) {
  // Small files and a small target so that submissions prune while readers
  // fetch blocks and transactions through the lock-free views. Pruning runs
  // with a snapshot (every SnapshotEvery blocks) and keeps PruneKeepDepth
  // blocks under the tip.
  ASSERT_TRUE(Open(Options{.PruneTarget = 1 << 14, .MaxBlockFile = 1 << 12}));
  const int n = static_cast<int>(PruneKeepDepth + 2 * SnapshotEvery);
  const auto blocks = miner.MineChain(G(), n);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      do {
        for (size_t h = 0; h < blocks.size(); h += 37) {
          auto got = chain->GetBlock(blocks[h].Hash());
          if (got) {
            EXPECT_EQ(got->Hash(), blocks[h].Hash());
          } else {
            EXPECT_TRUE(got.error().Is(store::ErrPruned) || got.error().Is(store::ErrNotFound))
                << got.error().Message();
          }
          (void)chain->FindTx(blocks[h].Txs[0].TxID());
        }
        ReadEverything();
      } while (!done.load());
    });
  }
  Submit(blocks);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(chain->Height(), n);
  EXPECT_GE(chain->PruneHeight(), 0);
}

TEST_F(ChainConcurrencyTest, CloseWhileSubmitting) {
  ASSERT_TRUE(Open());
  const auto blocks = miner.MineChain(G(), 20);
  std::thread submitter([&] {
    for (const auto& blk : blocks) {
      base::Status s = chain->ProcessBlock(blk);
      if (!s) {
        EXPECT_TRUE(s.error().Is(ErrClosed)) << s.error().Message();
      }
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) ReadEverything();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(chain->Close());
  submitter.join();
  reader.join();
  EXPECT_TRUE(chain->Close());
}

}  // namespace
}  // namespace quarlex::chain
