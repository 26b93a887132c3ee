// Opening a chain directory after one of its files was damaged: each case
// starts from the same healthy directory (several small block files, spends
// and a reorganisation) and recovers to the right tip with the right
// unspent-output set. No case may lose a block whose bytes are intact, nor
// open lower than before without saying so.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "internal/base/format.h"
#include "node/chain/chain_test_util.h"
#include "node/store/file.h"

namespace quarlex::chain {
namespace {

namespace fs = std::filesystem;
using testutil::CaptureLog;
using testutil::Coin;
using testutil::TempDir;

using UtxoList = std::vector<std::pair<types::OutPoint, store::UtxoEntry>>;

UtxoList ListOf(const Chain& c) {
  UtxoList out;
  c.Utxo().ForEach(
      [&](const types::OutPoint& o, const store::UtxoEntry& e) { out.emplace_back(o, e); });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void CopyTree(const std::string& from, const std::string& to) {
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path rel = fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(fs::path(to) / rel);
    } else {
      fs::copy_file(e.path(), fs::path(to) / rel, fs::copy_options::overwrite_existing);
    }
  }
}

void Overwrite(const std::string& path, uint64_t off, base::ByteView data) {
  auto f = store::File::Open(path, O_RDWR);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WriteAt(data, off));
}

void FlipByte(const std::string& path, uint64_t off) {
  auto f = store::File::Open(path, O_RDWR);
  ASSERT_TRUE(f);
  uint8_t b = 0;
  ASSERT_TRUE(f->ReadAt({&b, 1}, off));
  b ^= 0x01;
  ASSERT_TRUE(f->WriteAt({&b, 1}, off));
}

void Zero(const std::string& path) { Overwrite(path, 0, base::Bytes(fs::file_size(path), 0)); }

// The healthy directory, built once: 130 applied blocks in files of at most
// 4 KiB, a spend, and a reorganisation of two blocks that spent the same
// coin differently.
class Healthy {
 public:
  static Healthy& Get() {
    static Healthy h;
    return h;
  }
  consensus::Params params = consensus::RegTestParams();
  testutil::Miner miner{params};
  TempDir dir;
  std::vector<types::Block> main;  // index = height
  UtxoList utxo;
  Options opt{.PruneTarget = 0, .NoTxIndex = false, .MaxBlockFile = 4096, .NoSync = true};

  int64_t Now() const { return params.Genesis.Header.Time + 100'000'000; }

  std::unique_ptr<Chain> OpenAt(const std::string& path, std::shared_ptr<CaptureLog> log,
                                base::Status* err = nullptr) {
    auto c = Chain::OpenWithOptions(path, params, std::move(log), opt);
    if (!c) {
      if (err != nullptr) *err = base::Fail(c.error());
      return nullptr;
    }
    (*c)->SetNow([this] { return Now(); });
    return std::move(*c);
  }

  // The unspent outputs of the applied chain up to height h, from a chain
  // that received exactly those blocks.
  const UtxoList& ReferenceAt(int64_t h) {
    auto it = refs_.find(h);
    if (it != refs_.end()) return it->second;
    TempDir fresh;
    auto c = OpenAt(fresh.Path(), std::make_shared<CaptureLog>());
    for (int64_t i = 1; i <= h; ++i) EXPECT_TRUE(c->ProcessBlock(main[static_cast<size_t>(i)]));
    EXPECT_EQ(c->Height(), h);
    UtxoList l = ListOf(*c);
    EXPECT_TRUE(c->Close());
    return refs_.emplace(h, std::move(l)).first->second;
  }

 private:
  Healthy() {
    auto c = OpenAt(dir.Path(), std::make_shared<CaptureLog>());
    const types::Hash g = params.GenesisHash;
    main.push_back(params.Genesis);
    auto submit = [&](const types::Block& b) { EXPECT_TRUE(c->ProcessBlock(b)); };
    for (auto& b : miner.MineChain(g, 104)) {
      submit(b);
      main.push_back(b);
    }
    Coin coin = miner.CoinbaseOf(main[1]);
    auto spend = testutil::Spend({coin}, {coin.Value - 10}, miner.Payee());
    testutil::BlockOpts fee;
    fee.extraValue = 10;
    auto a = miner.Mine(main.back().Hash(), {spend}, fee);
    submit(a);
    auto a2 = miner.Mine(a.Hash());
    submit(a2);
    // The heavier branch spends the same coin to two outputs.
    auto other =
        testutil::Spend({coin}, {coin.Value / 2, coin.Value - coin.Value / 2}, miner.Payee());
    auto b1 = miner.Mine(main.back().Hash(), {other}, testutil::Tagged(3));
    main.push_back(b1);
    for (auto& b : miner.MineChain(b1.Hash(), 25, 4)) main.push_back(b);
    for (size_t i = 105; i < main.size(); ++i) submit(main[i]);
    EXPECT_EQ(c->Tip()->Hash, main.back().Hash());
    EXPECT_EQ(c->Height(), 130);
    utxo = ListOf(*c);
    EXPECT_TRUE(c->Close());
  }
  std::map<int64_t, UtxoList> refs_;
};

// The store's record of a block, read from a copy of the directory.
store::BlockMeta MetaOf(const std::string& dir, const types::Hash& hash) {
  auto s = store::OpenBlockStoreOpts(dir, store::Options{4096, true});
  EXPECT_TRUE(s);
  auto m = (*s)->Meta(hash);
  EXPECT_TRUE(m);
  return *m;
}

// Rewrites the block log with one record per block, as a compaction does.
void CompactLog(const std::string& dir) {
  std::vector<store::BlockMeta> all;
  {
    auto s = store::OpenBlockStoreOpts(dir, store::Options{4096, true});
    ASSERT_TRUE(s);
    all = (*s)->Index();
  }
  base::Bytes log;
  for (const auto& m : all) {
    auto r = store::EncodeMeta(m);
    log.insert(log.end(), r.begin(), r.end());
  }
  auto f = store::File::Open(dir + "/blockindex.dat", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WriteAt(log, 0));
}

std::string BlockFile(const std::string& dir, uint32_t num) {
  return dir + base::Sprintf("/blocks/blk%05d.dat", num);
}
std::string UndoFile(const std::string& dir, uint32_t num) {
  return dir + base::Sprintf("/blocks/rev%05d.dat", num);
}

TEST(DamagedDirectoryTest, OpensRightOrRefuses) {
  Healthy& H = Healthy::Get();
  const std::string hd = H.dir.Path();
  const types::Block& tip = H.main.back();
  const store::BlockMeta tipMeta = MetaOf(hd, tip.Hash());
  const uint32_t newest = tipMeta.Data.File;
  // The first block of the newest data file.
  int64_t firstInNewest = 130;
  while (MetaOf(hd, H.main[static_cast<size_t>(firstInNewest - 1)].Hash()).Data.File == newest) {
    --firstInNewest;
  }
  ASSERT_GT(firstInNewest, 100);
  ASSERT_GE(newest, 3u);
  const store::BlockMeta old = MetaOf(hd, H.main[20].Hash());

  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    int64_t height;  // the applied tip after opening
    // Heights whose block data the damage destroyed: they need not survive.
    std::set<int64_t> lost;
    const char* logs;  // a line the opening must log, or nullptr
  } cases[] = {
      {"block log missing (a reindex)",
       [](const std::string& d) { fs::remove(d + "/blockindex.dat"); },
       130,
       {},
       "store: rebuilt block log from "},
      {"block log zeroed",
       [](const std::string& d) { Zero(d + "/blockindex.dat"); },
       130,
       {},
       "store: rebuilt block log from "},
      {"one flipped byte in a compacted block log",
       [&](const std::string& d) {
         CompactLog(d);
         // The record of height 40 (ordered by height: genesis first).
         FlipByte(d + "/blockindex.dat", 40 * store::MetaRecordSize + 50);
       },
       130,
       {},
       "store: rebuilt block log from "},
      {"block log cut inside its last record",
       [](const std::string& d) {
         fs::resize_file(d + "/blockindex.dat", fs::file_size(d + "/blockindex.dat") - 100);
       },
       130,
       {},
       "has no undo record): rebuilding"},
      {"newest undo file cut",
       [&](const std::string& d) {
         const std::string f = UndoFile(d, newest);
         fs::resize_file(f, fs::file_size(f) - 5);
       },
       130,
       {},
       "has no undo record): rebuilding"},
      {"newest block file zeroed", [&](const std::string& d) { Zero(BlockFile(d, newest)); },
       firstInNewest - 1,
       [&] {
         std::set<int64_t> s;
         for (int64_t h = firstInNewest; h <= 130; ++h) s.insert(h);
         return s;
       }(),
       "chain: ERROR: opened at height "},
      {"last payload cut",
       [&](const std::string& d) {
         const std::string f = BlockFile(d, newest);
         fs::resize_file(f, fs::file_size(f) - 3);
       },
       129,
       {130},
       "chain: ERROR: opened at height 129, below the height 130"},
      {"flip inside an old payload",
       [&](const std::string& d) {
         FlipByte(BlockFile(d, old.Data.File), old.Data.Off + 8 + old.Data.Len - 10);
       },
       130,
       {20},
       nullptr},
      {"unspent-output snapshot deleted",
       [](const std::string& d) { fs::remove(d + "/utxo.snap"); },
       130,
       {},
       "rebuilding from 132 stored blocks"},
      {"transaction index zeroed",
       [](const std::string& d) { Zero(d + "/txindex.dat"); },
       130,
       {},
       "chain: building the transaction index (131 blocks)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CopyTree(hd, dir.Path());
    c.damage(dir.Path());
    auto log = std::make_shared<CaptureLog>();
    base::Status err;
    auto chain = H.OpenAt(dir.Path(), log, &err);
    ASSERT_TRUE(chain) << err.error().Message();
    if (c.logs != nullptr) {
      EXPECT_TRUE(log->Has(c.logs));
    }
    if (c.height < 130) {
      EXPECT_TRUE(log->Has("chain: ERROR: opened at height"));
    }
    ASSERT_EQ(chain->Height(), c.height);
    EXPECT_EQ(chain->Tip()->Hash, H.main[static_cast<size_t>(c.height)].Hash());
    EXPECT_EQ(ListOf(*chain), H.ReferenceAt(c.height));
    // Every intact block is kept, byte for byte.
    for (size_t h = 0; h < H.main.size(); ++h) {
      if (c.lost.contains(static_cast<int64_t>(h))) continue;
      auto bytes = chain->Store().GetBlockBytes(H.main[h].Hash());
      ASSERT_TRUE(bytes) << h << ": " << bytes.error().Message();
      EXPECT_EQ(*bytes, H.main[h].Bytes()) << h;
    }
    // Every applied transaction is found.
    for (int64_t h = 0; h <= c.height; ++h) {
      if (c.lost.contains(h)) continue;
      for (const auto& tx : H.main[static_cast<size_t>(h)].Txs) {
        auto found = chain->FindTx(tx.TxID());
        ASSERT_TRUE(found) << h << ": " << found.error().Message();
        EXPECT_EQ(found->Block->Height, h);
      }
    }
    // Lost blocks come back from peers.
    for (int64_t h = c.height + 1; h <= 130; ++h) {
      ASSERT_TRUE(chain->ProcessBlock(H.main[static_cast<size_t>(h)])) << h;
    }
    ASSERT_EQ(chain->Height(), 130);
    // And the chain can still leave its last three blocks for a heavier
    // branch.
    auto branch = H.miner.MineChain(H.main[127].Hash(), 4, 900);
    for (const auto& b : branch) ASSERT_TRUE(chain->ProcessBlock(b));
    EXPECT_EQ(chain->Tip()->Hash, branch.back().Hash());
    EXPECT_EQ(chain->Height(), 131);
    ASSERT_TRUE(chain->Close());
    chain.reset();
    // The repair holds at the next opening.
    auto again = H.OpenAt(dir.Path(), log, &err);
    ASSERT_TRUE(again) << err.error().Message();
    EXPECT_EQ(again->Tip()->Hash, branch.back().Hash());
    ASSERT_TRUE(again->Close());
  }
}

}  // namespace
}  // namespace quarlex::chain
