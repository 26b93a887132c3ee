/*
 * Checks the transaction index against real files in a temporary directory, usually by adding
 * blocks, letting the index go and opening the same directory again. Transactions are built to a
 * chosen size, and file lengths follow as multiples of the 77-byte record, so the expected numbers
 * can be worked out by hand. Between two openings some tests cut, zero or flip bytes in the files;
 * others make a write fail. The last test compares the answers with a std::map kept alongside.
 */
#include "node/store/tx_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "node/store/block_store.h"
#include "node/store/test_util.h"

namespace quarlex::store {
namespace {

using testutil::SizeOf;
using testutil::TempDir;
namespace fs = std::filesystem;

// A transaction of exactly `size` bytes (at least 61), distinct per tag.
types::Tx SizedTx(size_t size, uint32_t tag) {
  types::Tx tx;
  tx.Version = 1;
  tx.Inputs = {types::TxIn{types::OutPoint{types::Hash{}, tag}, {}, 0}};
  tx.Outputs = {types::TxOut{1, {}}};
  // The script fills what the rest leaves, measured while the script is empty. A longer script can
  // need a longer length prefix, which makes the total overshoot, so the loop below trims it. A
  // size below the empty-script total would wrap around in this unsigned subtraction.
  tx.Outputs[0].ScriptPubKey.assign(size - tx.SerializeSize(), 0x51);
  while (tx.SerializeSize() > size) tx.Outputs[0].ScriptPubKey.pop_back();
  EXPECT_EQ(tx.SerializeSize(), size);
  return tx;
}

// Only the nonce is set in the header, nothing that ties it to the transactions, so tests that
// index several blocks give them different nonces.
types::Block BlockOf(std::vector<types::Tx> txs, uint32_t nonce) {
  types::Block b;
  b.Header.Nonce = nonce;
  b.Txs = std::move(txs);
  return b;
}

std::unique_ptr<TxIndex> OpenIndex(const TempDir& dir) {
  auto x = OpenTxIndex(dir.Path());
  EXPECT_TRUE(x) << (x ? "" : x.error().Message());
  return x ? std::move(*x) : nullptr;
}

TEST(TxOffsetsTest, TransactionsAreTheLastBytes) {
  // Offsets count back from the total: 1000 - 120 = 880 for one transaction. With 200 and 300
  // bytes the first starts at 1000 - 500 = 500 and the second at 500 + 200 = 700.
  types::Block one = BlockOf({SizedTx(120, 1)}, 0);
  EXPECT_EQ(TxOffsets(one, 1000), (std::vector<std::pair<uint32_t, uint32_t>>{{880, 120}}));
  types::Block two = BlockOf({SizedTx(200, 1), SizedTx(300, 2)}, 0);
  EXPECT_EQ(TxOffsets(two, 1000),
            (std::vector<std::pair<uint32_t, uint32_t>>{{500, 200}, {700, 300}}));

  // Against a real serialization, with a merged-mining proof in front.
  types::Block aux = BlockOf({SizedTx(90, 1), SizedTx(400, 2), SizedTx(70000, 3)}, 0);
  aux.Header.Version = types::AuxPowFlag;
  aux.AuxPow = types::AuxPow{};
  aux.AuxPow->ParentHeader.assign(80, 1);
  base::Bytes raw = aux.Bytes();
  auto offs = TxOffsets(aux, static_cast<uint32_t>(raw.size()));
  for (size_t i = 0; i < aux.Txs.size(); ++i) {
    base::Bytes want = aux.Txs[i].Bytes();
    EXPECT_EQ(
        base::Bytes(raw.begin() + offs[i].first, raw.begin() + offs[i].first + offs[i].second),
        want);
  }
}

TEST(TxIndexTest, LookupsReadBackThroughTheBlockStore) {
  TempDir dir;
  auto store = OpenBlockStoreOpts(dir.Path(), {}).value();
  auto x = OpenIndex(dir);
  types::Block b = BlockOf({SizedTx(100, 1), SizedTx(250, 2), SizedTx(300, 3)}, 7);
  ASSERT_TRUE(store->PutBlock(b, BlockMeta{}));
  ASSERT_TRUE(x->AddBlock(b, b.Bytes()));
  EXPECT_EQ(x->Len(), 3u);
  for (const types::Tx& tx : b.Txs) {
    auto loc = x->Get(tx.TxID());
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->Block, b.Hash());
    EXPECT_EQ(store->ReadBlockRange(loc->Block, loc->Off, loc->Len).value(), tx.Bytes());
  }
  EXPECT_FALSE(x->Get(types::Hash{}));
  EXPECT_EQ(SizeOf(dir / "txindex.dat"), 3 * TxRecordSize);
}

TEST(TxIndexTest, LastBlockWinsAndCompactionDropsIt) {
  TempDir dir;
  types::Tx shared = SizedTx(100, 1);
  types::Block first = BlockOf({shared, SizedTx(100, 2)}, 1);
  types::Block second = BlockOf({SizedTx(100, 3), shared}, 2);
  {
    auto x = OpenIndex(dir);
    ASSERT_TRUE(x->AddBlock(first, first.Bytes()));
    ASSERT_TRUE(x->AddBlock(second, second.Bytes()));
    EXPECT_EQ(x->Get(shared.TxID())->Block, second.Hash());
    EXPECT_EQ(x->Len(), 3u);
    int asked = 0;
    // Keeps only records of the first block. The shared txid's live record names the second block,
    // so the txid goes entirely; its older record in the first block was already replaced and does
    // not come back.
    ASSERT_TRUE(x->Compact([&](const types::Hash& h) {
      ++asked;
      return h != second.Hash();
    }));
    EXPECT_EQ(asked, 2);                  // once per block
    EXPECT_FALSE(x->Get(shared.TxID()));  // although the first block holds it
    EXPECT_TRUE(x->Get(first.Txs[1].TxID()));
    EXPECT_EQ(x->Len(), 1u);
    EXPECT_EQ(SizeOf(dir / "txindex.dat"), TxRecordSize);
    EXPECT_FALSE(fs::exists(dir / "txindex.dat.tmp"));
    // Appends go after the compacted records.
    ASSERT_TRUE(x->AddBlock(second, second.Bytes()));
    ASSERT_TRUE(x->Close());
    ASSERT_TRUE(x->Close());
  }
  auto x = OpenIndex(dir);
  EXPECT_EQ(x->Len(), 3u);
  EXPECT_EQ(x->Get(shared.TxID())->Block, second.Hash());
  EXPECT_EQ(x->Get(first.Txs[1].TxID())->Block, first.Hash());
}

TEST(TxIndexTest, NeedsCompaction) {
  TempDir dir;
  auto x = OpenIndex(dir);
  std::vector<types::Tx> txs;
  for (uint32_t i = 0; i < 2048; ++i) txs.push_back(SizedTx(61, i));
  // Blocks a and b hold the same 2,048 transactions, so b replaces every record of a: 4,096
  // records, 2,048 live. Block c replaces one more, and 2,048 is then below half of 4,097.
  types::Block a = BlockOf(txs, 1), b = BlockOf(txs, 2), c = BlockOf({txs[0]}, 3);
  ASSERT_TRUE(x->AddBlock(a, a.Bytes()));
  ASSERT_TRUE(x->AddBlock(b, b.Bytes()));
  EXPECT_FALSE(x->NeedsCompaction());  // 4,096 records
  ASSERT_TRUE(x->AddBlock(c, c.Bytes()));
  EXPECT_TRUE(x->NeedsCompaction());  // 4,097 records, 2,048 live
  ASSERT_TRUE(x->Compact([](const types::Hash&) { return true; }));
  EXPECT_FALSE(x->NeedsCompaction());
  EXPECT_EQ(x->Len(), 2048u);
}

TEST(TxIndexTest, BadRecordEndsTheFile) {
  TempDir dir;
  types::Block b = BlockOf({SizedTx(70, 1), SizedTx(70, 2), SizedTx(70, 3), SizedTx(70, 4),
                            SizedTx(70, 5), SizedTx(70, 6)},
                           1);
  {
    auto x = OpenIndex(dir);
    ASSERT_TRUE(x->AddBlock(b, b.Bytes()));
  }
  // Offset 4 * 77 + 40 = 348 lies in the fifth record (bytes 308 to 384). The sixth is intact but
  // goes with it, since everything after a bad record is dropped, leaving 4 * 77 = 308 bytes.
  testutil::FlipByte(dir / "txindex.dat", 4 * TxRecordSize + 40);
  {
    auto x = OpenIndex(dir);
    EXPECT_EQ(x->Len(), 4u);
    EXPECT_EQ(SizeOf(dir / "txindex.dat"), 308u);
    EXPECT_FALSE(x->Get(b.Txs[5].TxID()));
    // The next block is written right after the good records.
    types::Block next = BlockOf({SizedTx(70, 9)}, 2);
    ASSERT_TRUE(x->AddBlock(next, next.Bytes()));
  }
  // The file holds 385 bytes here, so this grows it to 415: a sixth record of which only 30 bytes
  // exist.
  fs::resize_file(dir / "txindex.dat", 5 * TxRecordSize + 30);  // a torn append
  auto x = OpenIndex(dir);
  EXPECT_EQ(x->Len(), 5u);
  EXPECT_EQ(SizeOf(dir / "txindex.dat"), 5 * TxRecordSize);
}

TEST(TxIndexTest, FailedWriteChangesNothing) {
  TempDir dir;
  types::Block lost = BlockOf({SizedTx(70, 1), SizedTx(70, 2)}, 1);
  types::Block kept = BlockOf({SizedTx(70, 3)}, 2);
  {
    auto x = OpenIndex(dir);
    // The fault hits the block's single write of 2 * 77 = 154 bytes. Neither record may become
    // visible, and the next block must be written so that leftovers of the failed one do not show
    // up on reopening.
    InjectWriteFaultForTest("txindex.dat", 100);
    EXPECT_FALSE(x->AddBlock(lost, lost.Bytes()));
    EXPECT_EQ(x->Len(), 0u);
    ASSERT_TRUE(x->AddBlock(kept, kept.Bytes()));
    x->SetNoSync(true);
    EXPECT_TRUE(x->Flush());
  }
  auto x = OpenIndex(dir);
  EXPECT_EQ(x->Len(), 1u);
  EXPECT_TRUE(x->Get(kept.Txs[0].TxID()));
  EXPECT_FALSE(x->Get(lost.Txs[0].TxID()));
}

// The tip names the last block fully indexed; it survives a reopen only
// while the file still holds every record written before it was recorded.
TEST(TxIndexTest, TipFollowsTheFlushedFile) {
  types::Block a = BlockOf({SizedTx(70, 1)}, 1);
  types::Block b = BlockOf({SizedTx(70, 2), SizedTx(70, 3)}, 2);
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> damage;
    bool tipKept;
  } cases[] = {
      {"clean", [](const TempDir&) {}, true},
      {"unflushed records after the tip",
       // As a crash leaves them: written, never flushed, no tip recorded.
       [](const TempDir& d) {
         // Appends a copy of the first record at offset 231, the end of the three flushed ones.
         // The file still covers the recorded length of 231, so the tip stands.
         auto data = ReadFile(d / "txindex.dat").value();
         auto f = File::Open(d / "txindex.dat", O_RDWR);
         ASSERT_TRUE(f->WriteAt(std::span(data).first(TxRecordSize), data.size()));
       },
       true},
      {"file cut below the tip",
       [](const TempDir& d) { fs::resize_file(d / "txindex.dat", 2 * TxRecordSize); }, false},
      {"file zeroed",
       [](const TempDir& d) {
         // Zeros keep the length at 231, so a check of the length alone would pass; the tip must
         // go because the records no longer hold.
         auto f = File::Open(d / "txindex.dat", O_RDWR);
         ASSERT_TRUE(f->WriteAt(base::Bytes(3 * TxRecordSize, 0), 0));
       },
       false},
      {"tip damaged", [](const TempDir& d) { testutil::FlipByte(d / "txindex.tip", 3); }, false},
      {"tip missing", [](const TempDir& d) { fs::remove(d / "txindex.tip"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto x = OpenIndex(dir);
      EXPECT_FALSE(x->Tip());
      ASSERT_TRUE(x->AddBlock(a, a.Bytes()));
      EXPECT_EQ(x->Tip(), a.Hash());
      // A failed write leaves the tip where it was.
      InjectWriteFaultForTest("txindex.dat", 10);
      EXPECT_FALSE(x->AddBlock(b, b.Bytes()));
      EXPECT_EQ(x->Tip(), a.Hash());
      ASSERT_TRUE(x->AddBlock(b, b.Bytes()));
      ASSERT_TRUE(x->Flush());
    }
    // Runs after the index is destroyed, so nothing it writes on closing can overwrite the damage.
    c.damage(dir);
    auto x = OpenIndex(dir);
    if (c.tipKept) {
      EXPECT_EQ(x->Tip(), b.Hash());
    } else {
      EXPECT_FALSE(x->Tip());
    }
  }
}

TEST(TxIndexTest, CompactionRecordsTheShorterFile) {
  TempDir dir;
  types::Block a = BlockOf({SizedTx(70, 1)}, 1);
  types::Block b = BlockOf({SizedTx(70, 2)}, 2);
  {
    auto x = OpenIndex(dir);
    ASSERT_TRUE(x->AddBlock(a, a.Bytes()));
    ASSERT_TRUE(x->AddBlock(b, b.Bytes()));
    ASSERT_TRUE(x->Flush());
    // Leaves one record of 77 bytes where the flush had recorded 154. If that length stayed in the
    // tip file, the reopened index would find the file too short and report no tip.
    ASSERT_TRUE(x->Compact([&](const types::Hash& h) { return h == b.Hash(); }));
    x->SetTip(a.Hash());
  }
  auto x = OpenIndex(dir);
  EXPECT_EQ(x->Len(), 1u);
  EXPECT_EQ(x->Tip(), a.Hash());  // Close records it
}

// The index against a map through blocks that share transactions, a
// compaction that drops some blocks and reopenings, past several growths of
// its table.
TEST(TxIndexTest, SameAnswersAsAMap) {
  TempDir dir;
  std::mt19937 rng(11);
  std::map<types::Hash, TxLocation> model;
  std::vector<types::Tx> pool;
  for (uint32_t i = 0; i < 3000; ++i) pool.push_back(SizedTx(61 + i % 7, i));
  // A fatal assertion only leaves this lambda, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  auto check = [&](const TxIndex& x) {
    ASSERT_EQ(x.Len(), model.size());
    for (const types::Tx& tx : pool) {
      auto it = model.find(tx.TxID());
      auto got = x.Get(tx.TxID());
      ASSERT_EQ(got.has_value(), it != model.end());
      if (got) {
        EXPECT_EQ(*got, it->second);
      }
    }
  };
  auto x = OpenIndex(dir);
  std::vector<types::Hash> blocks;
  for (uint32_t n = 0; n < 60; ++n) {
    std::vector<types::Tx> txs;
    for (int k = 0; k < 80; ++k) txs.push_back(pool[rng() % pool.size()]);
    types::Block b = BlockOf(txs, n);
    base::Bytes raw = b.Bytes();
    ASSERT_TRUE(x->AddBlock(b, raw));
    auto offs = TxOffsets(b, static_cast<uint32_t>(raw.size()));
    for (size_t i = 0; i < txs.size(); ++i) {
      // A transaction drawn twice in one block ends with its last place, which the index must
      // match.
      model[txs[i].TxID()] = TxLocation{b.Hash(), offs[i].first, offs[i].second};
    }
    blocks.push_back(b.Hash());
    if (n % 20 == 19) {
      ASSERT_NO_FATAL_FAILURE(check(*x));
      // Close comes first because the new index opens the same files before the assignment
      // destroys the old object.
      ASSERT_TRUE(x->Close());
      x = OpenIndex(dir);
      ASSERT_NO_FATAL_FAILURE(check(*x));
    }
  }
  // Every third block dropped.
  std::set<types::Hash> dropped;
  for (size_t i = 0; i < blocks.size(); i += 3) dropped.insert(blocks[i]);
  ASSERT_TRUE(x->Compact([&](const types::Hash& h) { return !dropped.contains(h); }));
  // The model drops a transaction by its last location only, even when an earlier block that is
  // kept also holds it, as the index does.
  std::erase_if(model, [&](const auto& kv) { return dropped.contains(kv.second.Block); });
  ASSERT_NO_FATAL_FAILURE(check(*x));
  EXPECT_EQ(SizeOf(dir / "txindex.dat"), model.size() * TxRecordSize);
  ASSERT_TRUE(x->Close());
  x = OpenIndex(dir);
  ASSERT_NO_FATAL_FAILURE(check(*x));
}

}  // namespace
}  // namespace quarlex::store
