// Opening the chain state: the fresh directory, the prune-target rule, the
// snapshot behind the tip or on a side branch, a missing or damaged
// snapshot, pruned data, the transaction index built on first use and the
// replay of stored blocks.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "consensus/monero_synthetic.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "node/chain/chain_test_util.h"
#include "node/store/file.h"

namespace quarlex::chain {
namespace {

using testutil::ChainFixture;
using testutil::Coin;
namespace fs = std::filesystem;

class OpenTest : public ChainFixture {
 protected:
  types::Hash G() const { return params.GenesisHash; }
  std::string Snap() const { return dir / "utxo.snap"; }
  void SaveSnapCopy(const std::string& name) { fs::copy_file(Snap(), dir / name); }
  void RestoreSnapCopy(const std::string& name) {
    fs::copy_file(dir / name, Snap(), fs::copy_options::overwrite_existing);
  }
  void CloseChain() {
    ASSERT_TRUE(chain->Close());
    chain.reset();
  }
};

TEST_F(OpenTest, FreshDirectory) {
  ASSERT_TRUE(Open());
  EXPECT_TRUE(log->Has("chain: UTXO snapshot not usable ("));
  EXPECT_TRUE(log->Has("): rebuilding from 0 stored blocks"));
  EXPECT_TRUE(log->Has(base::Sprintf("chain: regtest loaded, tip %s height 0, 0 utxos", G())));
  EXPECT_EQ(chain->Height(), 0);
  EXPECT_EQ(chain->Tip()->Hash, G());
  EXPECT_EQ(chain->Utxo().Len(), 0u);
  EXPECT_TRUE(fs::exists(Snap()));
  EXPECT_TRUE(chain->Store().HasBlock(G()));
}

TEST_F(OpenTest, PruneTargetMinimum) {
  struct Case {
    int64_t target;
    int64_t maxFile;
    const char* err;  // nullptr: opens
  } cases[] = {
      {549LL << 20, 0, "prune target 549 MB is below the minimum of 550 MB"},
      {1, 0, "prune target 0 MB is below the minimum of 550 MB"},
      {549LL << 20, 1 << 20, nullptr},
      {550LL << 20, 0, nullptr},
      {-5, 0, nullptr},
      {0, 0, nullptr},
  };
  for (const Case& c : cases) {
    Options o;
    o.PruneTarget = c.target;
    o.MaxBlockFile = c.maxFile;
    auto s = Open(o);
    if (c.err == nullptr) {
      EXPECT_TRUE(s) << c.target << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.target;
      EXPECT_EQ(s.error().Message(), c.err);
    }
  }
}

TEST_F(OpenTest, SnapshotBehindTheTipCatchesUp) {
  ASSERT_TRUE(Open());
  auto blocks = miner.MineChain(G(), 3);
  Submit({blocks[0]});
  CloseChain();
  SaveSnapCopy("one.snap");
  ASSERT_TRUE(Open());
  Submit({blocks[1], blocks[2]});
  auto want = UtxoList();
  CloseChain();
  RestoreSnapCopy("one.snap");
  log->Clear();
  rec.Clear();
  ASSERT_TRUE(Open());
  EXPECT_FALSE(log->Has("rebuilding"));
  EXPECT_EQ(chain->Tip()->Hash, blocks[2].Hash());
  EXPECT_EQ(UtxoList(), want);
  // The catch-up's events are never delivered, not even with the next block.
  Submit({miner.Mine(blocks[2].Hash())});
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"+4"}));
}

TEST_F(OpenTest, SnapshotOnASideBranchIsUnwound) {
  ASSERT_TRUE(Open());
  auto a = miner.MineChain(G(), 1, 1);
  auto b = miner.MineChain(G(), 2, 2);
  Submit(a);
  CloseChain();
  SaveSnapCopy("a.snap");
  ASSERT_TRUE(Open());
  Submit(b);
  auto want = UtxoList();
  CloseChain();
  RestoreSnapCopy("a.snap");
  log->Clear();
  ASSERT_TRUE(Open());
  EXPECT_FALSE(log->Has("rebuilding"));
  EXPECT_EQ(chain->Tip()->Hash, b[1].Hash());
  EXPECT_EQ(UtxoList(), want);
}

TEST_F(OpenTest, MissingOrForeignSnapshotRebuilds) {
  ASSERT_TRUE(Open());
  auto blocks = miner.MineChain(G(), 4);
  Submit(blocks);
  auto want = UtxoList();
  CloseChain();

  fs::remove(Snap());
  ASSERT_TRUE(Open());
  EXPECT_TRUE(log->Has("): rebuilding from 4 stored blocks"));
  EXPECT_EQ(chain->Tip()->Hash, blocks[3].Hash());
  EXPECT_EQ(UtxoList(), want);
  CloseChain();

  // A snapshot whose tip the header tree does not know.
  testutil::TempDir other;
  {
    auto c = Chain::OpenWithOptions(other.Path(), params, log, Options{});
    ASSERT_TRUE(c);
    (*c)->SetNow([this] { return now; });
    testutil::Miner m2(params);
    for (auto& blk : m2.MineChain(G(), 5, 77)) ASSERT_TRUE((*c)->ProcessBlock(blk));
    ASSERT_TRUE((*c)->Close());
  }
  fs::copy_file(other / "utxo.snap", Snap(), fs::copy_options::overwrite_existing);
  log->Clear();
  ASSERT_TRUE(Open());
  EXPECT_TRUE(log->Has("not in the block index): rebuilding from 4 stored blocks"));
  EXPECT_EQ(UtxoList(), want);
}

// The snapshot's tip must be known at the very height the file names; a set
// claimed for another height is rebuilt, not trusted.
TEST_F(OpenTest, SnapshotTipAtAnotherHeightRebuilds) {
  ASSERT_TRUE(Open());
  auto blocks = miner.MineChain(G(), 3);
  Submit(blocks);
  auto want = UtxoList();
  CloseChain();

  auto data = *store::ReadFile(Snap());
  base::StoreLE64(data.data() + 40, 2);  // the tip is at height 3
  const size_t body = data.size() - 32;
  const auto digest = base::Sha256(std::span(data).first(body));
  std::copy(digest.begin(), digest.end(), data.begin() + body);
  {
    store::File f = *store::File::Open(Snap(), O_WRONLY | O_TRUNC);
    ASSERT_TRUE(f.WriteAt(data, 0));
  }
  log->Clear();
  ASSERT_TRUE(Open());
  EXPECT_TRUE(log->Has(
      base::Sprintf("(snapshot tip %s not in the block index): rebuilding", blocks[2].Hash())));
  EXPECT_EQ(chain->Height(), 3);
  EXPECT_EQ(UtxoList(), want);
}

TEST_F(OpenTest, InvalidMarkedAndParentlessRecordsStayOutOfTheTree) {
  ASSERT_TRUE(Open());
  auto a = miner.MineChain(G(), 1, 1);
  testutil::BlockOpts over;
  over.tag = 2;
  over.extraValue = 1;
  auto bad = miner.Mine(G(), {}, over);
  auto child = miner.Mine(bad.Hash());
  Submit(a);
  Submit({bad});                             // lighter: stored on the side
  ASSERT_FALSE(chain->ProcessBlock(child));  // activates, fails at bad, invalidates
  ASSERT_TRUE(chain->Get(bad.Hash())->IsInvalid());
  CloseChain();
  ASSERT_TRUE(Open());
  EXPECT_EQ(chain->Get(bad.Hash()), nullptr);
  EXPECT_EQ(chain->Get(child.Hash()), nullptr);
  EXPECT_EQ(chain->Tip()->Hash, a[0].Hash());
}

TEST_F(OpenTest, TransactionIndexIsBuiltOnFirstOpen) {
  ASSERT_TRUE(Open(Options{.PruneTarget = 0, .NoTxIndex = true}));
  EXPECT_EQ(chain->TxIndex(), nullptr);
  auto blocks = miner.MineChain(G(), 3);
  Submit(blocks);
  CloseChain();
  log->Clear();
  ASSERT_TRUE(Open());
  EXPECT_TRUE(log->Has("chain: building the transaction index (4 blocks)"));
  ASSERT_NE(chain->TxIndex(), nullptr);
  for (const auto& b : blocks) {
    auto loc = chain->TxIndex()->Get(b.Txs[0].TxID());
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->Block, b.Hash());
  }
  CloseChain();
  log->Clear();
  ASSERT_TRUE(Open());
  EXPECT_FALSE(log->Has("building the transaction index"));
}

// Enabled after a crash, the index must still cover the blocks below the
// snapshot's tip, not only those the catch-up connects.
TEST_F(OpenTest, TransactionIndexBuiltWhenTheSnapshotLagsTheTip) {
  const Options noIndex{.PruneTarget = 0, .NoTxIndex = true};
  ASSERT_TRUE(Open(noIndex));
  auto blocks = miner.MineChain(G(), 3);
  Submit({blocks[0]});
  CloseChain();
  SaveSnapCopy("one.snap");
  ASSERT_TRUE(Open(noIndex));
  Submit({blocks[1], blocks[2]});
  CloseChain();
  RestoreSnapCopy("one.snap");
  log->Clear();
  ASSERT_TRUE(Open());
  EXPECT_TRUE(log->Has("chain: building the transaction index (4 blocks)"));
  ASSERT_NE(chain->TxIndex(), nullptr);
  for (const auto& b : {params.Genesis, blocks[0], blocks[1], blocks[2]}) {
    auto loc = chain->TxIndex()->Get(b.Txs[0].TxID());
    ASSERT_TRUE(loc) << base::Sprintf("%s", b.Hash());
    EXPECT_EQ(loc->Block, b.Hash());
  }
  // Each block is indexed once.
  CloseChain();
  EXPECT_EQ(std::filesystem::file_size(dir / "txindex.dat"), 4 * store::TxRecordSize);
}

// An index switched off for a while goes on from the last block it indexed;
// one that lost records it had (its first build cut short) is built again
// from the whole applied chain.
TEST_F(OpenTest, TransactionIndexMissingBlocksCatchesUp) {
  const Options noIndex{.PruneTarget = 0, .NoTxIndex = true};
  ASSERT_TRUE(Open());
  auto blocks = miner.MineChain(G(), 4);
  Submit({blocks[0], blocks[1]});
  CloseChain();
  ASSERT_TRUE(Open(noIndex));
  Submit({blocks[2], blocks[3]});
  CloseChain();
  auto covered = [&](const std::vector<types::Block>& want) {
    for (const auto& b : want) {
      auto loc = chain->TxIndex()->Get(b.Txs[0].TxID());
      ASSERT_TRUE(loc) << base::Sprintf("%s", b.Hash());
      EXPECT_EQ(loc->Block, b.Hash());
    }
  };
  log->Clear();
  ASSERT_TRUE(Open());
  EXPECT_TRUE(log->Has("chain: transaction index catching up 2 blocks from height 3"));
  EXPECT_FALSE(log->Has("building the transaction index"));
  covered({params.Genesis, blocks[0], blocks[1], blocks[2], blocks[3]});
  CloseChain();

  // A build that stopped after its first block.
  fs::resize_file(dir / "txindex.dat", store::TxRecordSize);
  log->Clear();
  ASSERT_TRUE(Open());
  EXPECT_TRUE(log->Has("chain: building the transaction index (5 blocks)"));
  covered({params.Genesis, blocks[0], blocks[1], blocks[2], blocks[3]});
  CloseChain();

  // A complete index is left alone.
  log->Clear();
  ASSERT_TRUE(Open());
  EXPECT_FALSE(log->Has("building the transaction index"));
}

TEST_F(OpenTest, RandomXSeedsSurviveARestart) {
  testutil::PassingRandomX fakeRandomX;
  testutil::BlockOpts rx;
  rx.randomx = true;

  ASSERT_TRUE(Open());
  auto b1 = miner.Mine(G());
  auto r2 = miner.Mine(b1.Hash(), {}, rx);
  auto b3 = miner.Mine(r2.Hash());
  Submit({b1, r2, b3});
  ASSERT_EQ(chain->Get(r2.Hash())->ParentSeed(), consensus::RegtestRandomXSeed());
  CloseChain();

  // The next block of the same seed epoch is judged against r2's seed, as
  // it would be by a node that never restarted.
  ASSERT_TRUE(Open());
  EXPECT_EQ(chain->Get(r2.Hash())->ParentSeed(), consensus::RegtestRandomXSeed());
  auto r4 = miner.Mine(b3.Hash(), {}, rx);
  Submit({r4});
  EXPECT_EQ(chain->Height(), 4);
  // The registry is rebuilt from the stored parent fields.
  auto tags = chain->Registry().Tags();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(chain->Registry().Entries(tags[0]).size(), 2u);
}

// Records rebuilt from the data files lack the parent-chain fields that the
// chain manager supplied: they are read back from the blocks' proofs, so
// that seeds and the registry come back as before.
TEST_F(OpenTest, MergeMinedRecordsRebuiltFromTheDataFilesKeepTheirParentFields) {
  testutil::PassingRandomX fakeRandomX;
  testutil::BlockOpts rx;
  rx.randomx = true;
  ASSERT_TRUE(Open());
  auto b1 = miner.Mine(G());
  auto r2 = miner.Mine(b1.Hash(), {}, rx);
  auto b3 = miner.Mine(r2.Hash());
  Submit({b1, r2, b3});
  const store::BlockMeta before = *chain->Store().Meta(r2.Hash());
  CloseChain();

  fs::remove(dir / "blockindex.dat");
  log->Clear();
  ASSERT_TRUE(Open());
  EXPECT_TRUE(log->Has("store: rebuilt block log from 1 data files: 4 blocks"));
  EXPECT_EQ(chain->Height(), 3);
  const store::BlockMeta after = *chain->Store().Meta(r2.Hash());
  EXPECT_EQ(after.ParentTag, before.ParentTag);
  EXPECT_EQ(after.ParentHash, before.ParentHash);
  EXPECT_EQ(after.ParentPrev, before.ParentPrev);
  EXPECT_EQ(after.ParentHeight, before.ParentHeight);
  EXPECT_EQ(chain->Get(r2.Hash())->ParentSeed(), consensus::RegtestRandomXSeed());
  auto tags = chain->Registry().Tags();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(chain->Registry().Entries(tags[0]).size(), 1u);
  Submit({miner.Mine(b3.Hash(), {}, rx)});
  EXPECT_EQ(chain->Height(), 4);
}

// A crash leaves the files as they are at that moment: the snapshot of the
// last save, and every block and undo record written since. Opening a copy
// taken while the chain runs must come back to the running state.
TEST_F(OpenTest, CrashAfterAReorganisationWithSpendsRecovers) {
  ASSERT_TRUE(Open());
  auto base = miner.MineChain(G(), 101);
  Submit(base);
  Coin coin = miner.CoinbaseOf(base[0]);
  auto spend = testutil::Spend({coin}, {coin.Value - 10}, miner.Payee());
  testutil::BlockOpts fee;
  fee.extraValue = 10;
  auto a = miner.Mine(base.back().Hash(), {spend}, fee);
  Submit({a});
  // A heavier branch that spends the same coin differently.
  auto other = testutil::Spend({coin}, {coin.Value}, miner.Payee());
  auto b1 = miner.Mine(base.back().Hash(), {other}, testutil::Tagged(3));
  auto b2 = miner.Mine(b1.Hash());
  Submit({b1, b2});
  ASSERT_EQ(chain->Tip()->Hash, b2.Hash());
  auto want = UtxoList();

  testutil::TempDir crashed;
  for (const auto& e : fs::recursive_directory_iterator(dir.Path())) {
    const fs::path rel = fs::relative(e.path(), dir.Path());
    if (e.is_directory()) {
      fs::create_directories(fs::path(crashed.Path()) / rel);
    } else {
      fs::copy_file(e.path(), fs::path(crashed.Path()) / rel);
    }
  }
  auto c = Chain::OpenWithOptions(crashed.Path(), params, log, Options{.NoSync = true});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Tip()->Hash, b2.Hash());
  std::vector<std::pair<types::OutPoint, store::UtxoEntry>> got;
  (*c)->Utxo().ForEach(
      [&](const types::OutPoint& o, const store::UtxoEntry& e) { got.emplace_back(o, e); });
  std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  EXPECT_EQ(got, want);
  auto loc = (*c)->TxIndex()->Get(other.TxID());
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->Block, b1.Hash());
  ASSERT_TRUE((*c)->Close());
}

// Blocks from peers wait in a group for their flush; a crash before it
// (the files as they are at that moment) loses none of them, and of two
// tips of equal work the opening comes back to the one applied, the first
// seen, although the record order lists the other first.
TEST_F(OpenTest, GroupedWritesSurviveACrashOnTheFirstSeenTip) {
  auto opened = Chain::OpenWithOptions(dir.Path(), params, log, Options{});
  ASSERT_TRUE(opened) << opened.error().Message();
  std::unique_ptr<Chain> c = std::move(*opened);
  c->SetNow([this] { return now; });
  auto base = miner.MineChain(G(), 3);
  const types::Block x = miner.Mine(base.back().Hash(), {}, testutil::Tagged(1));
  types::Block y;
  for (uint32_t tag = 2;; ++tag) {
    y = miner.Mine(base.back().Hash(), {}, testutil::Tagged(tag));
    if (y.Hash() < x.Hash()) break;
  }
  for (const auto& b : base) ASSERT_TRUE(c->ProcessBlock(b, Durability::Grouped));
  ASSERT_TRUE(c->ProcessBlock(x, Durability::Grouped));
  ASSERT_TRUE(c->ProcessBlock(y, Durability::Grouped));
  ASSERT_EQ(c->Tip()->Hash, x.Hash());
  EXPECT_TRUE(c->Store().Unflushed());

  testutil::TempDir crashed;
  fs::copy(dir.Path(), crashed.Path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  auto back = Chain::OpenWithOptions(crashed.Path(), params, log, Options{.NoSync = true});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)->Tip()->Hash, x.Hash());
  EXPECT_TRUE((*back)->Get(y.Hash())->HaveData());
  ASSERT_TRUE((*back)->Close());

  // A block that a caller waits on is on disk when it returns, with the
  // group before it.
  ASSERT_TRUE(c->ProcessBlock(miner.Mine(x.Hash())));
  EXPECT_FALSE(c->Store().Unflushed());
  ASSERT_TRUE(c->Close());
}

// A heavier branch that forks below the final blocks is stored but never
// activated; a restart must not take it either, or the restarted node would
// follow a chain that every running node refuses.
TEST_F(OpenTest, FinalBlocksStayFinalAcrossARestart) {
  ASSERT_TRUE(Open());
  auto a = miner.MineChain(G(), 20, 1);
  Submit(a);
  ASSERT_NE(chain->HeaderTree().LastFinal(), nullptr);
  auto b = miner.MineChain(G(), 25, 2);
  Submit(b);
  EXPECT_TRUE(log->Has("stored but not activated"));
  ASSERT_EQ(chain->Tip()->Hash, a.back().Hash());
  auto want = UtxoList();
  CloseChain();

  ASSERT_TRUE(Open());
  EXPECT_EQ(chain->Tip()->Hash, a.back().Hash());
  EXPECT_EQ(UtxoList(), want);
  ASSERT_NE(chain->HeaderTree().LastFinal(), nullptr);
  EXPECT_TRUE(chain->InMainChain(chain->HeaderTree().LastFinal()->Hash));
  // The refused branch is kept, and the chain goes on growing.
  EXPECT_TRUE(chain->Store().HasBlock(b.back().Hash()));
  Submit({miner.Mine(a.back().Hash())});
  EXPECT_EQ(chain->Height(), 21);
}

// Pruning runs with the snapshot cadence once blocks are final and deep.
class PruneTest : public OpenTest {
 protected:
  static constexpr int kBlocks = 400;
  void SetUp() override {
    Options o;
    o.PruneTarget = 1;      // as little as the limits allow
    o.MaxBlockFile = 4096;  // many small files
    opts = o;
    ASSERT_TRUE(Open(opts));
    blocks = miner.MineChain(G(), kBlocks);
  }
  Options opts;
  std::vector<types::Block> blocks;
};

TEST_F(PruneTest, PrunesOnlyBelowTheLimitAndRefusesABadSnapshot) {
  Submit(std::vector<types::Block>(blocks.begin(), blocks.begin() + 200));
  // Final blocks exist, but nothing is 288 blocks deep yet.
  EXPECT_NE(chain->HeaderTree().LastFinal(), nullptr);
  EXPECT_EQ(chain->Store().PruneHeight(), -1);
  Submit(std::vector<types::Block>(blocks.begin() + 200, blocks.end()));
  const int64_t pruned = chain->Store().PruneHeight();
  EXPECT_GE(pruned, 0);
  EXPECT_LE(pruned, kBlocks - PruneKeepDepth);
  EXPECT_TRUE(log->Has("chain: pruned "));
  CloseChain();

  // A good snapshot reopens a pruned directory.
  ASSERT_TRUE(Open(opts));
  EXPECT_EQ(chain->Height(), kBlocks);
  CloseChain();

  // A damaged one cannot be repaired from pruned data.
  store::File f = *store::File::Open(Snap(), O_RDWR);
  uint8_t byte = 0x5A;
  ASSERT_TRUE(f.WriteAt({&byte, 1}, 40));
  ASSERT_TRUE(f.Close());
  auto s = Open(opts);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("chain: UTXO snapshot not usable ("));
  EXPECT_TRUE(s.error().Message().ends_with(base::Sprintf(
      ") and blocks up to height %d are pruned: delete %s and resynchronize", pruned, dir.Path())))
      << s.error().Message();
}

// Pruned blocks cannot be connected again: an unreadable block of the
// applied chain leaves nothing to rebuild from, and the opening refuses.
TEST_F(PruneTest, UnreadableAppliedBlockOfAPrunedChainRefusesTheOpening) {
  Submit(blocks);
  ASSERT_GE(chain->Store().PruneHeight(), 0);
  const store::BlockMeta tip = *chain->Store().Meta(blocks.back().Hash());
  CloseChain();
  const std::string newest = dir / base::Sprintf("blocks/blk%05d.dat", tip.Data.File);
  {
    store::File f = *store::File::Open(newest, O_RDWR);
    ASSERT_TRUE(f.WriteAt(base::Bytes(fs::file_size(newest), 0), 0));
  }
  auto s = Open(opts);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("chain: block ")) << s.error().Message();
  EXPECT_TRUE(s.error().Message().ends_with(
      " is unreadable: store: bad record header (the block database is damaged)"))
      << s.error().Message();
}

TEST_F(PruneTest, PrunedRandomXBlockDoesNotHoldItsEpochAfterARestart) {
  testutil::PassingRandomX fakeRandomX;
  testutil::BlockOpts rx;
  rx.randomx = true;
  // One randomx block early on, then enough blocks to prune it away.
  auto b1 = miner.Mine(G());
  auto r2 = miner.Mine(b1.Hash(), {}, rx);
  Submit({b1, r2});
  Submit(miner.MineChain(r2.Hash(), kBlocks));
  ASSERT_TRUE(chain->Store().GetBlock(r2.Hash()).error().Is(store::ErrPruned));
  CloseChain();

  ASSERT_TRUE(Open(opts));
  Submit({miner.Mine(chain->Tip()->Hash, {}, rx)});
  EXPECT_EQ(chain->Height(), kBlocks + 3);
}

}  // namespace
}  // namespace quarlex::chain
