// Reopening the block store after crashes, damage and failed writes, and
// pruning.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/base/format.h"
#include "node/store/block_store.h"
#include "node/store/test_util.h"

namespace quarlex::store {
namespace {

using testutil::MakeBlock;
using testutil::Open;
using testutil::SizeOf;
using testutil::TempDir;
using testutil::Tmpl;
namespace fs = std::filesystem;

constexpr uint64_t kRec = MetaRecordSize;

// Four 200-byte blocks A..D at heights 0..3, two per data file (file 0: A, B;
// file 1: C, D), each with a 20-byte undo record.
struct Chain {
  std::vector<types::Block> blocks;
  std::vector<types::Hash> hashes;
  Chain() {
    for (uint32_t i = 0; i < 4; ++i) {
      blocks.push_back(MakeBlock(200, i));
      hashes.push_back(blocks.back().Hash());
    }
  }
  void Store(BlockStore& s) const {
    for (size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_TRUE(s.PutBlock(blocks[i], Tmpl(static_cast<int64_t>(i))));
      ASSERT_TRUE(s.PutUndo(hashes[i], base::Bytes(20, static_cast<uint8_t>(i))));
    }
  }
};

constexpr Options kTwoPerFile{420, false};

void AppendBytes(const std::string& path, base::ByteView data) {
  auto f = File::Open(path, O_RDWR | O_CREAT);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->WriteAt(data, f->Size().value()));
}

TEST(RecoveryTest, CrashInjection) {
  struct Case {
    const char* name;
    // Damage done to the closed store's files.
    std::function<void(const TempDir&, const Chain&)> damage;
    // Per block: 'D' data and undo, 'd' data only, 'i' invalid without data, '-' unknown.
    const char* want;
    uint64_t wantLog;            // log length after the reopen
    int64_t wantBlk0, wantBlk1;  // -1: the file does not exist
  } cases[] = {
      {"clean", [](const TempDir&, const Chain&) {}, "DDDD", 8 * kRec, 416, 416},
      {"torn tail",
       [](const TempDir& d, const Chain&) {
         AppendBytes(d / "blockindex.dat", base::Bytes(100, 7));
       },
       "DDDD", 8 * kRec, 416, 416},
      {"last record cut short",
       [](const TempDir& d, const Chain&) { fs::resize_file(d / "blockindex.dat", 7 * kRec + 50); },
       "DDDd", 7 * kRec, 416, 416},
      {"payload without a record",
       // The log as it was before D was stored: D's whole payload is read
       // back from the data file and its record rebuilt, without undo.
       [](const TempDir& d, const Chain&) { fs::resize_file(d / "blockindex.dat", 6 * kRec); },
       "DDDd", 4 * kRec, 416, 416},
      {"bad middle record",
       // B's data record is damaged; its undo record (a later one) still
       // describes the block, so B keeps data and undo.
       [](const TempDir& d, const Chain&) {
         testutil::FlipByte(d / "blockindex.dat", 2 * kRec + 5);
       },
       "DDDD", 4 * kRec, 416, 416},
      {"both records of a block bad",
       [](const TempDir& d, const Chain&) {
         testutil::FlipByte(d / "blockindex.dat", 2 * kRec + 5);
         testutil::FlipByte(d / "blockindex.dat", 3 * kRec + 5);
       },
       // B's record is rebuilt from its payload; its undo record is lost.
       "DdDD", 4 * kRec, 416, 416},
      {"deleted data file",
       [](const TempDir& d, const Chain&) { fs::remove(d / "blocks/blk00000.dat"); }, "--DD",
       2 * kRec, -1, 416},
      {"short undo file",
       [](const TempDir& d, const Chain&) { fs::resize_file(d / "blocks/rev00001.dat", 55); },
       "DDDd", 4 * kRec, 416, 416},
      {"stray files",
       [](const TempDir& d, const Chain&) {
         AppendBytes(d / "blocks/blk00000.dat", base::Bytes(33, 1));
         AppendBytes(d / "blocks/rev00000.dat", base::Bytes(3, 1));
         { File::Open(d / "blocks/notes.txt", O_CREAT | O_WRONLY).value(); }
         AppendBytes(d / "blocks/notes.txt", base::Bytes(5, 1));
       },
       "DDDD", 8 * kRec, 416, 416},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Chain chain;
    {
      auto s = Open(dir, kTwoPerFile);
      chain.Store(*s);
      ASSERT_TRUE(s->Close());
    }
    c.damage(dir, chain);
    for (int round = 0; round < 2; ++round) {  // the repair holds at a second open
      auto s = Open(dir, kTwoPerFile);
      ASSERT_TRUE(s);
      for (size_t i = 0; i < 4; ++i) {
        const types::Hash& h = chain.hashes[i];
        switch (c.want[i]) {
          case 'D':
            EXPECT_EQ(s->GetBlock(h).value(), chain.blocks[i]) << i;
            EXPECT_EQ(s->GetUndo(h).value(), base::Bytes(20, static_cast<uint8_t>(i))) << i;
            break;
          case 'd':
            EXPECT_EQ(s->GetBlock(h).value(), chain.blocks[i]) << i;
            EXPECT_TRUE(s->GetUndo(h).error().Is(ErrNotFound)) << i;
            break;
          default:
            EXPECT_FALSE(s->Meta(h)) << i;
        }
      }
      EXPECT_EQ(SizeOf(dir / "blockindex.dat"), c.wantLog);
      auto size = [&](const char* name) {
        std::string p = dir / name;
        return fs::exists(p) ? static_cast<int64_t>(SizeOf(p)) : -1;
      };
      EXPECT_EQ(size("blocks/blk00000.dat"), c.wantBlk0);
      EXPECT_EQ(size("blocks/blk00001.dat"), c.wantBlk1);
      EXPECT_NE(size("blocks/notes.txt"), 0);  // other files are left alone
    }
  }
}

TEST(RecoveryTest, DeletedFileKeepsInvalidBlockKnown) {
  TempDir dir;
  Chain chain;
  {
    auto s = Open(dir, kTwoPerFile);
    chain.Store(*s);
    ASSERT_TRUE(s->MarkInvalid(chain.hashes[1], std::nullopt, 1));
  }
  fs::remove(dir / "blocks/blk00000.dat");
  auto s = Open(dir, kTwoPerFile);
  EXPECT_FALSE(s->Meta(chain.hashes[0]));
  auto b = s->Meta(chain.hashes[1]);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Status, StatusInvalid | StatusUndo | StatusApplied);
  EXPECT_FALSE(s->HasBlock(chain.hashes[1]));
}

TEST(RecoveryTest, TornPayloadIsOverwrittenAndWholeOneKept) {
  TempDir dir;
  Chain chain;
  {
    auto s = Open(dir, {});
    ASSERT_TRUE(s->PutBlock(chain.blocks[0], Tmpl(0)));
    ASSERT_TRUE(s->PutBlock(chain.blocks[1], Tmpl(1)));
  }
  fs::resize_file(dir / "blockindex.dat", kRec);
  {
    // B's payload is whole: it is kept and its record rebuilt.
    auto s = Open(dir, {});
    EXPECT_EQ(SizeOf(dir / "blocks/blk00000.dat"), 416u);
    EXPECT_EQ(s->GetBlock(chain.hashes[1]).value(), chain.blocks[1]);
    EXPECT_EQ(s->Recovery().Recovered, 1);
    EXPECT_FALSE(s->Recovery().FullScan);
  }
  // A payload cut short is dropped and the next block takes its place.
  fs::resize_file(dir / "blockindex.dat", kRec);
  fs::resize_file(dir / "blocks/blk00000.dat", 300);
  auto s = Open(dir, {});
  EXPECT_EQ(SizeOf(dir / "blocks/blk00000.dat"), 208u);
  EXPECT_FALSE(s->HasBlock(chain.hashes[1]));
  ASSERT_TRUE(s->PutBlock(chain.blocks[2], Tmpl(1)));
  EXPECT_EQ(s->Meta(chain.hashes[2])->Data.Off, 208u);
}

TEST(RecoveryTest, DroppedRecordDoesNotReturnOverNewBytes) {
  TempDir dir;
  Chain chain;
  {
    auto s = Open(dir, {});
    ASSERT_TRUE(s->PutBlock(chain.blocks[0], Tmpl(0)));
    ASSERT_TRUE(s->PutBlock(chain.blocks[1], Tmpl(1)));
  }
  fs::resize_file(dir / "blocks/blk00000.dat", 300);  // B is cut short
  {
    auto s = Open(dir, {});
    EXPECT_FALSE(s->Meta(chain.hashes[1]));
    ASSERT_TRUE(s->PutBlock(chain.blocks[2], Tmpl(1)));  // lands where B was
    EXPECT_EQ(s->Meta(chain.hashes[2])->Data.Off, 208u);
  }
  auto s = Open(dir, {});
  EXPECT_FALSE(s->Meta(chain.hashes[1]));
  EXPECT_EQ(s->Index().size(), 2u);
  EXPECT_EQ(s->GetBlock(chain.hashes[2]).value(), chain.blocks[2]);
}

TEST(RecoveryTest, FailedWritesFollowedByGoodOnes) {
  struct Case {
    const char* file;
    size_t partial;
  } cases[] = {
      {"blockindex.dat", 100},
      {"blockindex.dat", 0},
      {"blk00000.dat", 50},
      {"rev00000.dat", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    Chain chain;
    {
      auto s = Open(dir, {});
      ASSERT_TRUE(s->PutBlock(chain.blocks[0], Tmpl(0)));
      InjectWriteFaultForTest(c.file, c.partial);
      bool undo = std::string(c.file).starts_with("rev");
      base::Status failed = undo ? s->PutUndo(chain.hashes[0], base::Bytes(40, 1))
                                 : s->PutBlock(chain.blocks[1], Tmpl(1));
      ASSERT_FALSE(failed);
      EXPECT_FALSE(undo ? s->Meta(chain.hashes[0])->Has(StatusUndo) : s->HasBlock(chain.hashes[1]));
      ASSERT_TRUE(s->PutBlock(chain.blocks[2], Tmpl(1)));
      ASSERT_TRUE(s->PutUndo(chain.hashes[2], base::Bytes(20, 2)));
      EXPECT_EQ(s->GetBlock(chain.hashes[2]).value(), chain.blocks[2]);
    }
    auto s = Open(dir, {});
    EXPECT_EQ(s->GetBlock(chain.hashes[0]).value(), chain.blocks[0]);
    EXPECT_EQ(s->GetBlock(chain.hashes[2]).value(), chain.blocks[2]);
    EXPECT_EQ(s->GetUndo(chain.hashes[2]).value(), base::Bytes(20, 2));
    EXPECT_FALSE(s->HasBlock(chain.hashes[1]));
  }
}

TEST(RecoveryTest, StrayDataFileBecomesCurrent) {
  TempDir dir;
  Chain chain;
  {
    auto s = Open(dir, {});
    EXPECT_EQ(s->DiskUsage(), 0);
  }
  AppendBytes(dir / "blocks/blk00007.dat", base::Bytes(50, 1));
  auto s = Open(dir, {});
  EXPECT_EQ(SizeOf(dir / "blocks/blk00007.dat"), 0u);
  ASSERT_TRUE(s->PutBlock(chain.blocks[0], Tmpl(0)));
  EXPECT_EQ(s->Meta(chain.hashes[0])->Data, (Pos{7, 0, 200, s->Meta(chain.hashes[0])->Data.CRC}));
}

TEST(RecoveryTest, SixDigitFileNumbersAreRecovered) {
  TempDir dir;
  { auto s = Open(dir, {}); }
  AppendBytes(dir / "blocks/blk100000.dat", base::Bytes(50, 1));
  auto s = Open(dir, {});
  EXPECT_EQ(SizeOf(dir / "blocks/blk100000.dat"), 0u);
  types::Block b = MakeBlock(150, 1);
  ASSERT_TRUE(s->PutBlock(b, Tmpl(0)));
  EXPECT_EQ(s->Meta(b.Hash())->Data.File, 100000u);
}

TEST(RecoveryTest, CompactionThreshold) {
  for (int extra : {1035, 1034}) {  // 10 + extra records for 10 blocks
    TempDir dir;
    std::vector<types::Hash> hashes;
    {
      auto s = Open(dir, Options{0, true});
      for (uint32_t i = 0; i < 10; ++i) {
        types::Block b = MakeBlock(150, i);
        ASSERT_TRUE(s->PutBlock(b, Tmpl(i)));
        hashes.push_back(b.Hash());
      }
      for (int i = 0; i < extra; ++i) ASSERT_TRUE(s->PutUndo(hashes[i % 10], base::Bytes(1, 1)));
    }
    auto s = Open(dir, Options{0, true});
    EXPECT_EQ(SizeOf(dir / "blockindex.dat"), (extra == 1035 ? 10 : 10 + extra) * kRec) << extra;
    EXPECT_FALSE(fs::exists(dir / "blockindex.dat.tmp"));
    for (const types::Hash& h : hashes) EXPECT_TRUE(s->GetUndo(h)) << extra;
  }
}

// Six linked blocks (each on the one before), two per data file, each with
// an undo record; the log compacted to one record per block.
struct LinkedChain {
  std::vector<types::Block> blocks;
  LinkedChain() {
    types::Hash prev{};
    for (uint32_t i = 0; i < 6; ++i) {
      blocks.push_back(MakeBlock(200, 10 + i, prev));
      prev = blocks.back().Hash();
    }
  }
  void Store(const TempDir& dir) const {
    auto s = Open(dir, kTwoPerFile);
    for (size_t i = 0; i < blocks.size(); ++i) {
      BlockMeta t = Tmpl(static_cast<int64_t>(i));
      t.ParentHeight = 7;
      ASSERT_TRUE(s->PutBlock(blocks[i], t));
      ASSERT_TRUE(s->PutUndo(blocks[i].Hash(), base::Bytes(20, static_cast<uint8_t>(i))));
    }
    ASSERT_TRUE(s->Close());
    // Reopened with a tiny threshold would not compact; rewrite by hand.
    auto all = Open(dir, kTwoPerFile)->Index();
    base::Bytes log;
    for (const BlockMeta& m : all) {
      auto r = EncodeMeta(m);
      log.insert(log.end(), r.begin(), r.end());
    }
    auto f = File::Open(dir / "blockindex.dat", O_WRONLY | O_TRUNC);
    ASSERT_TRUE(f && f->WriteAt(log, 0));
  }
};

TEST(RecoveryTest, LostRecordsAreRebuiltFromTheDataFiles) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> damage;
    bool full;      // every data file read
    int recovered;  // records rebuilt
    int undoKept;   // blocks that keep their undo record
  } cases[] = {
      {"log missing", [](const TempDir& d) { fs::remove(d / "blockindex.dat"); }, true, 6, 0},
      {"log zeroed",
       [](const TempDir& d) {
         auto f = File::Open(d / "blockindex.dat", O_RDWR);
         ASSERT_TRUE(f->WriteAt(base::Bytes(6 * kRec, 0), 0));
       },
       true, 6, 0},
      {"one flipped record",
       // Block 2's only record; blocks 3 to 5 then lack their parent.
       [](const TempDir& d) { testutil::FlipByte(d / "blockindex.dat", 2 * kRec + 40); }, true, 1,
       5},
      {"first record cut off",
       [](const TempDir& d) {
         auto log = ReadFile(d / "blockindex.dat").value();
         auto f = File::Open(d / "blockindex.dat", O_WRONLY | O_TRUNC);
         ASSERT_TRUE(f->WriteAt(std::span(log).subspan(kRec), 0));
       },
       true, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LinkedChain chain;
    chain.Store(dir);
    const uint64_t blk0 = SizeOf(dir / "blocks/blk00000.dat");
    c.damage(dir);
    {
      auto s = Open(dir, kTwoPerFile);
      ASSERT_TRUE(s);
      RecoveryReport r = s->Recovery();
      EXPECT_EQ(r.FullScan, c.full);
      EXPECT_EQ(r.Recovered, c.recovered);
      int undo = 0;
      for (size_t i = 0; i < chain.blocks.size(); ++i) {
        const types::Hash h = chain.blocks[i].Hash();
        EXPECT_EQ(s->GetBlock(h).value(), chain.blocks[i]) << i;
        EXPECT_EQ(s->Meta(h)->Height, static_cast<int64_t>(i)) << i;
        undo += s->GetUndo(h) ? 1 : 0;
      }
      EXPECT_EQ(undo, c.undoKept);
      EXPECT_EQ(SizeOf(dir / "blocks/blk00000.dat"), blk0);
      EXPECT_EQ(SizeOf(dir / "blocks/blk00002.dat"), blk0);
      // The rebuilt log holds one record per block.
      EXPECT_EQ(SizeOf(dir / "blockindex.dat"), 6 * kRec);
    }
    // The repair is permanent: the next open reads nothing again.
    auto s = Open(dir, kTwoPerFile);
    EXPECT_EQ(s->Recovery().FilesScanned, 0);
    EXPECT_EQ(s->Index().size(), 6u);
  }
}

TEST(RecoveryTest, DamagedPayloadsAreNotTakenBack) {
  TempDir dir;
  LinkedChain chain;
  chain.Store(dir);
  // Block 1's bytes are damaged (a transaction byte: same header, wrong
  // transactions), and the log is lost.
  auto m1 = Open(dir, kTwoPerFile)->Meta(chain.blocks[1].Hash()).value();
  testutil::FlipByte(dir / "blocks/blk00000.dat", m1.Data.Off + 8 + m1.Data.Len - 3);
  fs::remove(dir / "blockindex.dat");
  auto s = Open(dir, kTwoPerFile);
  EXPECT_TRUE(s->HasBlock(chain.blocks[0].Hash()));
  EXPECT_FALSE(s->HasBlock(chain.blocks[1].Hash()));
  // Its descendants keep their bytes, though without a parent they get no
  // record; nothing whole is cut, not even the damaged record.
  EXPECT_FALSE(s->HasBlock(chain.blocks[2].Hash()));
  EXPECT_EQ(SizeOf(dir / "blocks/blk00001.dat"), 416u);
  EXPECT_EQ(SizeOf(dir / "blocks/blk00000.dat"), 416u);
  EXPECT_EQ(s->Recovery().BlocksFound, 5);

  // Once the block is stored again, the next open finds the rest.
  ASSERT_TRUE(s->PutBlock(chain.blocks[1], Tmpl(1)));
  ASSERT_TRUE(s->Close());
  s = Open(dir, kTwoPerFile);
  EXPECT_EQ(s->Recovery().Recovered, 4);
  for (const auto& b : chain.blocks) EXPECT_EQ(s->GetBlock(b.Hash()).value(), b);
}

TEST(RecoveryTest, ForgottenDataIsNotReadBackFromTheSameBytes) {
  TempDir dir;
  LinkedChain chain;
  chain.Store(dir);
  const types::Hash h = chain.blocks[5].Hash();
  {
    auto s = Open(dir, kTwoPerFile);
    ASSERT_TRUE(s->ForgetData(h));
    EXPECT_FALSE(s->HasBlock(h));
    ASSERT_TRUE(s->ForgetUndo(chain.blocks[4].Hash()));
    EXPECT_TRUE(s->GetUndo(chain.blocks[4].Hash()).error().Is(ErrNotFound));
  }
  // A block whose bytes changed since it was forgotten stays forgotten even
  // when a full read of the data files sees them decode.
  auto m = Open(dir, kTwoPerFile)->Meta(h).value();
  m.Data.CRC ^= 1;
  AppendBytes(dir / "blockindex.dat", EncodeMeta(m));
  testutil::FlipByte(dir / "blockindex.dat", 40);  // forces the full read
  auto s = Open(dir, kTwoPerFile);
  EXPECT_TRUE(s->Recovery().FullScan);
  EXPECT_FALSE(s->HasBlock(h));
  ASSERT_TRUE(s->PutBlock(chain.blocks[5], Tmpl(5)));
  EXPECT_EQ(s->GetBlock(h).value(), chain.blocks[5]);
}

// A log record that puts a block's data or undo near the 4 GiB offset limit,
// with a sparse file behind it.
void PlaceNearLimit(const TempDir& dir, const types::Block& b, bool undo, uint64_t end) {
  auto s = Open(dir, {});
  ASSERT_TRUE(s->PutBlock(b, Tmpl(0)));
  BlockMeta m = *s->Meta(b.Hash());
  ASSERT_TRUE(s->Close());
  Pos& p = undo ? m.Undo : m.Data;
  p = Pos{0, static_cast<uint32_t>(end - 8 - 10), 10, 0};
  if (undo) m.Status |= StatusUndo;
  AppendBytes(dir / "blockindex.dat", EncodeMeta(m));
  const std::string file = dir / (undo ? "blocks/rev00000.dat" : "blocks/blk00000.dat");
  AppendBytes(file, {});
  fs::resize_file(file, end);
}

TEST(RecoveryTest, OffsetOverflow) {
  TempDir dir;
  types::Block b = MakeBlock(150, 1);
  PlaceNearLimit(dir, b, true, MaxFileOffset - 18);
  auto s = Open(dir, {});
  // A record may end exactly at 4,294,967,295.
  ASSERT_TRUE(s->PutUndo(b.Hash(), base::Bytes(10, 3)));
  EXPECT_EQ(s->GetUndo(b.Hash()).value(), base::Bytes(10, 3));
  EXPECT_EQ(s->PutUndo(b.Hash(), {}).error().Message(), "store: data file offset overflow");
}

TEST(RecoveryTest, LargeMaxFileSizeIsClamped) {
  TempDir dir;
  types::Block b = MakeBlock(150, 1);
  PlaceNearLimit(dir, b, false, MaxFileOffset - 100);
  auto s = Open(dir, Options{int64_t{1} << 34, true});
  types::Block next = MakeBlock(300, 2);
  ASSERT_TRUE(s->PutBlock(next, Tmpl(1)));
  EXPECT_EQ(s->Meta(next.Hash())->Data.File, 1u);
}

// One 600-byte block per data file (heights 0..3 in files 0..3), each with a
// 30-byte undo record; file 3 is current.
struct PruneFixture {
  TempDir dir;
  std::vector<types::Block> blocks;
  std::unique_ptr<BlockStore> s;
  PruneFixture() {
    s = Open(dir, Options{1000, false});
    for (uint32_t i = 0; i < 4; ++i) {
      blocks.push_back(MakeBlock(600, i));
      EXPECT_TRUE(s->PutBlock(blocks[i], Tmpl(i)));
      EXPECT_TRUE(s->PutUndo(blocks[i].Hash(), base::Bytes(30, 1)));
    }
  }
};

constexpr int64_t kFileUsage = 608 + 38;

TEST(PruneTest, TargetsAndLimits) {
  struct Case {
    int64_t target, limit;
    int removed;
  } cases[] = {
      {4 * kFileUsage, 100, 0},      // at the target already
      {4 * kFileUsage - 1, 100, 1},  // the lowest file is enough
      {0, 100, 3},                   // never the current file
      {0, 2, 2},                     // files holding heights >= 2 stay
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    PruneFixture f;
    PruneResult r = f.s->Prune(c.target, c.limit);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Removed, c.removed) << c.target << " " << c.limit;
    EXPECT_EQ(f.s->DiskUsage(), (4 - c.removed) * kFileUsage);
    EXPECT_EQ(f.s->PruneHeight(), c.removed - 1);
    for (int i = 0; i < 4; ++i) {
      const types::Hash h = f.blocks[i].Hash();
      EXPECT_TRUE(f.s->HasBlock(h));
      bool gone = i < c.removed;
      EXPECT_EQ(fs::exists(f.dir / base::Sprintf("blocks/blk%05d.dat", i)), !gone);
      EXPECT_EQ(fs::exists(f.dir / base::Sprintf("blocks/rev%05d.dat", i)), !gone);
      if (gone) {
        EXPECT_TRUE(f.s->GetBlockBytes(h).error().Is(ErrPruned));
        EXPECT_TRUE(f.s->GetUndo(h).error().Is(ErrPruned));
        EXPECT_TRUE(f.s->PutUndo(h, {}).error().Is(ErrPruned));
        auto m = f.s->Meta(h);
        // Still applied: pruning keeps the blocks on the chain.
        EXPECT_EQ(m->Status, StatusData | StatusPruned | StatusApplied);
        EXPECT_EQ(m->Undo, Pos{});
      } else {
        EXPECT_TRUE(f.s->GetUndo(h));
      }
    }
  }
}

TEST(PruneTest, SurvivesReopenAndBlocksCanReturn) {
  PruneFixture f;
  ASSERT_TRUE(f.s->MarkInvalid(f.blocks[0].Hash(), std::nullopt, 0));
  ASSERT_EQ(f.s->Prune(0, 2).Removed, 2);
  ASSERT_TRUE(f.s->Close());
  auto s = Open(f.dir, Options{1000, false});
  EXPECT_EQ(s->PruneHeight(), 1);
  EXPECT_TRUE(s->GetBlock(f.blocks[1].Hash()).error().Is(ErrPruned));
  EXPECT_EQ(s->GetBlock(f.blocks[2].Hash()).value(), f.blocks[2]);
  EXPECT_EQ(s->DiskUsage(), 2 * kFileUsage);

  // Stored again, a pruned block goes to the current file as a plain stored
  // block (keeping its invalid flag).
  ASSERT_TRUE(s->PutBlock(f.blocks[0], Tmpl(0)));
  auto m = s->Meta(f.blocks[0].Hash());
  EXPECT_EQ(m->Status, StatusData | StatusInvalid);
  EXPECT_EQ(m->Data.File, 4u);  // file 3 is full
  EXPECT_EQ(s->GetBlock(f.blocks[0].Hash()).value(), f.blocks[0]);
}

}  // namespace
}  // namespace quarlex::store
