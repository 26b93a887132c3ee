/*
 * Drives the block store through its public calls and then looks at the bytes and file sizes left
 * on disk. Each stored block or undo record is an 8-byte header plus its payload, appended to a
 * numbered blk or rev file, while blockindex.dat grows by one fixed-size entry per change. The
 * size of that index therefore shows how many writes a sequence of calls caused. Tests start from
 * their own temporary directory, and some reopen it, copy it or damage a file to see what a later
 * read finds.
 */
#include "node/store/block_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/hex.h"
#include "node/store/test_util.h"

namespace quarlex::store {
namespace {

using testutil::Crc;
using testutil::FlipByte;
using testutil::MakeBlock;
using testutil::Open;
using testutil::SizeOf;
using testutil::TempDir;
using testutil::Tmpl;
namespace fs = std::filesystem;

TEST(BlockStoreTest, FirstBlockRecordBytes) {
  TempDir dir;
  auto s = Open(dir);
  types::Block b = MakeBlock(200, 1);
  ASSERT_TRUE(s->PutBlock(b, Tmpl(0)));
  base::Bytes payload = b.Bytes();
  auto m = s->Meta(b.Hash());
  ASSERT_TRUE(m);
  // The position holds file number, offset, payload length and payload checksum; the length leaves
  // out the 8-byte record header.
  EXPECT_EQ(m->Data, (Pos{0, 0, 200, Crc(payload)}));
  EXPECT_EQ(m->Status, StatusData);
  EXPECT_EQ(m->Header, b.Header);

  auto file = ReadFile(dir / "blocks/blk00000.dat");
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 208u);
  // Four fixed bytes, then the payload length in little-endian order: c8000000 is 0xc8, or 200.
  EXPECT_EQ(base::HexEncode(std::span(*file).first(8)), "514c5831c8000000");
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), file->begin() + 8));
  EXPECT_EQ(SizeOf(dir / "blockindex.dat"), MetaRecordSize);

  types::Block second = MakeBlock(150, 2);
  ASSERT_TRUE(s->PutBlock(second, Tmpl(1)));
  // Offsets point at the record header, not the payload: the first record ends at 8 + 200 = 208,
  // so the second starts there.
  EXPECT_EQ(s->Meta(second.Hash())->Data.Off, 208u);
  EXPECT_EQ(s->GetBlockBytes(b.Hash()).value(), payload);
  EXPECT_EQ(s->GetBlock(second.Hash()).value(), second);
  // Only the two records count, headers included (8 + 200 and 8 + 150); the index file's own bytes
  // are left out.
  EXPECT_EQ(s->DiskUsage(), 208 + 158);
  EXPECT_EQ(s->String(), "BlockStore(" + dir.Path() + ", 2 blocks)");
}

// Pins the byte offset of the fields, since a shifted field would make existing index files
// unreadable. The kind byte is at 0, the hash at 1, the 80-byte header at 33, the height at 113,
// status at 121, the two positions at 122 and 138, the parent fields from 154, and the checksum at
// 234, for 238 bytes in all.
TEST(BlockStoreTest, MetaRecordLayout) {
  BlockMeta m;
  m.Hash[0] = 0xA1;
  m.Header.Version = 0x20010300;
  m.Header.Nonce = 0x01020304;
  m.Height = -2;
  m.Status = StatusData | StatusUndo;
  m.Data = Pos{1, 2, 3, 4};
  m.Undo = Pos{5, 6, 7, 0xDEADBEEF};
  m.ParentTag = {'t', 'a', 'g', 0, 0, 0, 0, 9};
  m.ParentHash[31] = 0xB2;
  m.ParentPrev[0] = 0xC3;
  m.ParentHeight = 77;
  auto r = EncodeMeta(m);
  std::string hex = base::HexEncode(r);
  // Two hex digits stand for one byte, so offsets and lengths are given in bytes and doubled here.
  auto at = [&](size_t off, size_t len) { return hex.substr(2 * off, 2 * len); };
  EXPECT_EQ(at(0, 2), "49a1");
  EXPECT_EQ(at(33, 4), "00030120");
  EXPECT_EQ(at(109, 4), "04030201");
  // Heights are signed 64-bit values in little-endian two's complement, so -2 begins with fe.
  EXPECT_EQ(at(113, 8), "feffffffffffffff");
  EXPECT_EQ(at(121, 1), "03");
  EXPECT_EQ(at(122, 16), "01000000020000000300000004000000");
  EXPECT_EQ(at(138, 16), "050000000600000007000000efbeadde");
  EXPECT_EQ(at(154, 8), "7461670000000009");
  EXPECT_EQ(at(193, 1), "b2");
  EXPECT_EQ(at(194, 1), "c3");
  EXPECT_EQ(at(226, 8), "4d00000000000000");
  // The checksum covers the 234 bytes before it, kind byte included.
  EXPECT_EQ(base::LoadLE32(r.data() + 234), Crc(std::span(r).first(234)));

  auto back = DecodeMeta(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  auto badKind = r;
  badKind[0] = 0x48;
  EXPECT_FALSE(DecodeMeta(badKind));
  // Byte 100 lies inside the block header at 33 to 112, where a changed bit still looks like
  // plausible data, so the checksum has to catch it.
  auto badSum = r;
  badSum[100] ^= 1;
  EXPECT_FALSE(DecodeMeta(badSum));
  // One byte short of the full 238.
  EXPECT_FALSE(DecodeMeta(std::span(r).first(237)));
}

// A new data file starts when the 8-byte header plus payload would carry the current one past the
// limit. With 208 bytes used, a 784-byte block ends at 208 + 792 = 1000 and stays, while 785 would
// end at 1001 and moves to file 1. An empty file takes a block of any size, or one larger than the
// limit could never be stored.
TEST(BlockStoreTest, Rollover) {
  struct Case {
    size_t first, second;
    uint32_t wantFile;
  } cases[] = {
      {200, 950, 1},  // 208 + 950 + 8 > 1000
      {200, 784, 0},  // ends exactly at 1000
      {200, 785, 1},
      {2000, 150, 1},  // the big block took the empty file 0
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The first option is the size limit of a data file, here 1000 bytes.
    auto s = Open(dir, Options{1000, true});
    types::Block a = MakeBlock(c.first, 1), b = MakeBlock(c.second, 2);
    ASSERT_TRUE(s->PutBlock(a, Tmpl(0)));
    EXPECT_EQ(s->Meta(a.Hash())->Data.File, 0u);
    ASSERT_TRUE(s->PutBlock(b, Tmpl(1)));
    EXPECT_EQ(s->Meta(b.Hash())->Data.File, c.wantFile) << c.first << " " << c.second;
  }
}

// Storing a block that is already held succeeds but appends neither a data record nor an index
// entry, so both files keep the size of a single write.
TEST(BlockStoreTest, StoringTwiceWritesOnce) {
  TempDir dir;
  auto s = Open(dir);
  types::Block b = MakeBlock(300, 1);
  ASSERT_TRUE(s->PutBlock(b, Tmpl(0)));
  ASSERT_TRUE(s->PutBlock(b, Tmpl(0)));
  EXPECT_EQ(SizeOf(dir / "blocks/blk00000.dat"), 308u);
  EXPECT_EQ(SizeOf(dir / "blockindex.dat"), MetaRecordSize);
}

TEST(BlockStoreTest, InvalidAndMissing) {
  TempDir dir;
  auto s = Open(dir);
  types::Block b = MakeBlock(300, 1);
  const types::Hash h = b.Hash();
  // Marking an unknown hash creates an index entry with no block data behind it, so Meta finds the
  // hash while HasBlock and the reads do not.
  ASSERT_TRUE(s->MarkInvalid(h, b.Header, 5));
  auto m = s->Meta(h);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Status, StatusInvalid);
  // No template came with the call, so the parent height is -1 and cannot be mistaken for height
  // 0.
  EXPECT_EQ(m->ParentHeight, -1);
  EXPECT_EQ(m->Height, 5);
  EXPECT_EQ(m->Header, b.Header);
  EXPECT_FALSE(s->HasBlock(h));
  EXPECT_TRUE(s->GetBlockBytes(h).error().Is(ErrNotFound));
  // Undo data is accepted only for a block whose data is stored; an entry that is merely invalid
  // does not count.
  EXPECT_TRUE(s->PutUndo(h, {}).error().Is(ErrNotFound));
  ASSERT_TRUE(s->MarkInvalid(h, std::nullopt, 5));  // already invalid: nothing written
  EXPECT_EQ(SizeOf(dir / "blockindex.dat"), MetaRecordSize);

  // Storing it keeps the invalid flag.
  ASSERT_TRUE(s->PutBlock(b, Tmpl(5)));
  EXPECT_EQ(s->Meta(h)->Status, StatusData | StatusInvalid);

  types::Hash unknown{};
  unknown[3] = 3;
  // Whole-block and range reads report an unknown hash with the same error, so callers need one
  // check.
  EXPECT_TRUE(s->GetBlock(unknown).error().Is(ErrNotFound));
  EXPECT_TRUE(s->ReadBlockRange(unknown, 0, 1).error().Is(ErrNotFound));
  EXPECT_TRUE(s->GetUndo(h).error().Is(ErrNotFound));  // stored, never connected
  EXPECT_FALSE(s->Meta(unknown));
}

TEST(BlockStoreTest, UndoRecords) {
  TempDir dir;
  // Each block makes a 908-byte record, so under the 1000-byte limit the second one lands in file
  // 1.
  auto s = Open(dir, Options{1000, false});
  types::Block a = MakeBlock(900, 1), b = MakeBlock(900, 2);
  ASSERT_TRUE(s->PutBlock(a, Tmpl(0)));
  ASSERT_TRUE(s->PutBlock(b, Tmpl(1)));
  base::Bytes undo = {1, 2, 3, 4, 5};
  ASSERT_TRUE(s->PutUndo(b.Hash(), undo));
  auto m = s->Meta(b.Hash());
  EXPECT_TRUE(m->Has(StatusUndo));
  EXPECT_EQ(m->Undo, (Pos{1, 0, 5, Crc(undo)}));  // the undo file of the block's data file
  EXPECT_EQ(s->GetUndo(b.Hash()).value(), undo);
  base::Bytes again = {9};
  ASSERT_TRUE(s->PutUndo(b.Hash(), again));  // reconnected: a new record after the old one
  // Undo records have the same 8-byte header, so the first takes 8 + 5 = 13 bytes and the new one
  // starts at 13.
  EXPECT_EQ(s->Meta(b.Hash())->Undo.Off, 13u);
  EXPECT_EQ(s->GetUndo(b.Hash()).value(), again);
  // 13 bytes for the replaced record plus 8 + 1 for the new one: old undo bytes stay in the file,
  // and the index entry just points past them.
  EXPECT_EQ(SizeOf(dir / "blocks/rev00001.dat"), 22u);
}

// The applied flag goes with the undo record and is cleared on request; a
// request that changes nothing writes nothing.
TEST(BlockStoreTest, AppliedFlag) {
  TempDir dir;
  auto s = Open(dir);
  types::Block b = MakeBlock(300, 1);
  ASSERT_TRUE(s->PutBlock(b, Tmpl(1)));
  EXPECT_FALSE(s->Meta(b.Hash())->Has(StatusApplied));
  ASSERT_TRUE(s->PutUndo(b.Hash(), base::Bytes{1, 2}));
  // PutUndo sets both flags in a single index entry, so no reopening can find one without the
  // other.
  EXPECT_EQ(s->Meta(b.Hash())->Status, StatusData | StatusUndo | StatusApplied);
  ASSERT_TRUE(s->SetApplied(b.Hash(), false));
  const uint64_t log = SizeOf(dir / "blockindex.dat");
  // One entry each for PutBlock, PutUndo and the clearing of the flag.
  EXPECT_EQ(log, 3 * MetaRecordSize);
  ASSERT_TRUE(s->SetApplied(b.Hash(), false));
  EXPECT_EQ(SizeOf(dir / "blockindex.dat"), log);
  EXPECT_TRUE(s->SetApplied(types::Hash{}, true).error().Is(ErrNotFound));
  // Closing comes first because the assignment below opens the new store before it destroys the
  // old one, and two would share the directory.
  ASSERT_TRUE(s->Close());
  s = Open(dir);
  // The log holds three entries for this hash and the latest decides its state.
  EXPECT_EQ(s->Meta(b.Hash())->Status, StatusData | StatusUndo);
  ASSERT_TRUE(s->SetApplied(b.Hash(), true));
  EXPECT_TRUE(s->Meta(b.Hash())->Has(StatusApplied));
}

// Deferred flushes change when the disk is told to keep the bytes, never
// what a reopening finds: a copy taken before the flush, as a process killed
// at that moment leaves its files, opens with every record.
TEST(BlockStoreTest, DeferredFlushesLeaveEveryWriteInPlace) {
  TempDir dir, crashed;
  auto s = Open(dir);
  s->DeferFlushes(true);
  EXPECT_FALSE(s->Unflushed());
  types::Block a = MakeBlock(300, 1), b = MakeBlock(400, 2, a.Hash());
  ASSERT_TRUE(s->PutBlock(a, Tmpl(1)));
  // With flushes deferred, a single write is enough to leave the store unflushed until Flush
  // succeeds.
  EXPECT_TRUE(s->Unflushed());
  ASSERT_TRUE(s->PutUndo(a.Hash(), base::Bytes{7}));
  ASSERT_TRUE(s->PutBlock(b, Tmpl(2)));
  // A failed write is reported at once, deferred or not.
  InjectWriteFaultForTest("rev00000.dat", 3);
  // The injected fault lets 3 bytes of this record reach the file before the write fails.
  EXPECT_FALSE(s->PutUndo(b.Hash(), base::Bytes{8, 8}));
  // The fault fires once, so the retry goes through and must not be misled by the 3 stray bytes.
  ASSERT_TRUE(s->PutUndo(b.Hash(), base::Bytes{9, 9}));
  EXPECT_EQ(s->GetUndo(b.Hash()).value(), (base::Bytes{9, 9}));
  // The copy is taken while the store is open and before Flush, so it holds just what the writes
  // themselves put in the files.
  fs::copy(dir.Path(), crashed.Path(),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_TRUE(s->Flush());
  EXPECT_FALSE(s->Unflushed());
  auto c = Open(crashed);
  for (const auto& [blk, undo] : {std::pair{a, base::Bytes{7}}, std::pair{b, base::Bytes{9, 9}}}) {
    EXPECT_EQ(c->GetBlock(blk.Hash()).value(), blk);
    EXPECT_EQ(c->GetUndo(blk.Hash()).value(), undo);
    EXPECT_TRUE(c->Meta(blk.Hash())->Has(StatusApplied));
  }
  // Records of 8 + 1 and 8 + 2 bytes: the retry wrote over the torn bytes at offset 9 instead of
  // after them.
  EXPECT_EQ(SizeOf(crashed / "blocks/rev00000.dat"), 9u + 10u);
}

TEST(BlockStoreTest, RangeReads) {
  TempDir dir;
  auto s = Open(dir);
  types::Block b = MakeBlock(300, 1);
  ASSERT_TRUE(s->PutBlock(b, Tmpl(0)));
  base::Bytes raw = b.Bytes();
  // An empty range is valid up to and including the end of the payload, so 300+0 passes and 300+1
  // fails. The last two cases wrap in 32-bit arithmetic: 0xFFFFFFFF + 2 becomes 1 and 1 +
  // 0xFFFFFFFF becomes 0, which a plain sum compared with 300 would accept.
  struct Case {
    uint32_t off, len;
    bool ok;
  } cases[] = {
      {0, 300, true},  {299, 1, true},  {10, 0, true},          {300, 0, true},
      {0, 301, false}, {300, 1, false}, {0xFFFFFFFF, 2, false}, {1, 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    auto got = s->ReadBlockRange(b.Hash(), c.off, c.len);
    if (c.ok) {
      ASSERT_TRUE(got) << c.off << "+" << c.len;
      EXPECT_EQ(*got, base::Bytes(raw.begin() + c.off, raw.begin() + c.off + c.len));
    } else {
      ASSERT_FALSE(got) << c.off << "+" << c.len;
      EXPECT_EQ(got.error().Message(), "store: range outside payload");
    }
  }
}

TEST(BlockStoreTest, CorruptRecordsOnDisk) {
  // The offsets hit the fixed bytes, the length, and the first and last payload bytes of the
  // 208-byte record. Damage in the header is told apart from damage in the payload.
  struct Case {
    uint64_t off;  // byte of the record to change
    const char* err;
  } cases[] = {
      {0, "store: bad record header"},
      {4, "store: bad record header"},
      {8, "store: record checksum mismatch"},
      {207, "store: record checksum mismatch"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto s = Open(dir);
    types::Block b = MakeBlock(200, 1);
    ASSERT_TRUE(s->PutBlock(b, Tmpl(0)));
    // The byte changes while the store is open, so the read itself has to notice it.
    FlipByte(dir / "blocks/blk00000.dat", c.off);
    EXPECT_EQ(s->GetBlockBytes(b.Hash()).error().Message(), c.err) << c.off;
  }
}

TEST(BlockStoreTest, IndexOrder) {
  TempDir dir;
  auto s = Open(dir);
  std::vector<types::Hash> atOne;
  for (uint32_t i = 0; i < 6; ++i) {
    types::Block b = MakeBlock(150, i);
    // Even numbers go to height 1 and odd ones to height 0, so insertion order differs from the
    // order Index must return.
    ASSERT_TRUE(s->PutBlock(b, Tmpl(i % 2 == 0 ? 1 : 0)));
    if (i % 2 == 0) atOne.push_back(b.Hash());
  }
  std::sort(atOne.begin(), atOne.end());
  auto idx = s->Index();
  ASSERT_EQ(idx.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(idx[i].Height, 0);
  // Blocks at the same height are ordered by hash.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(idx[3 + i].Hash, atOne[i]);
}

TEST(BlockStoreTest, LegacyLayoutRefused) {
  TempDir dir;
  { File::Open(dir / "blocks.dat", O_CREAT | O_WRONLY).value(); }
  // An empty blocks.dat is enough to be refused: its presence decides, not its content.
  auto s = OpenBlockStoreOpts(dir.Path(), {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrLegacyFormat));
  EXPECT_EQ(s.error().Message(),
            "store: legacy blocks.dat format in " + dir.Path() +
                ": run with a fresh data directory (pre-launch format change)");
  // The refusal comes before the new layout is created, so no half-made store is left beside the
  // old file.
  EXPECT_FALSE(fs::exists(dir / "blocks"));
  EXPECT_FALSE(fs::exists(dir / "blockindex.dat"));
}

TEST(BlockStoreTest, PermissionsAndClose) {
  TempDir dir;
  auto s = OpenBlockStoreOpts(dir / "chain", {}).value();
  ASSERT_TRUE(s->PutBlock(MakeBlock(150, 1), Tmpl(0)));
  auto mode = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
  // Directories and files are open to their owner only, 0700 and 0600.
  EXPECT_EQ(mode(dir / "chain/blocks"), fs::perms::owner_all);
  EXPECT_EQ(mode(dir / "chain/blockindex.dat"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(dir / "chain/blocks/blk00000.dat"),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(s->Close());
  // Closing twice succeeds, but a write after closing is an error.
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(s->PutBlock(MakeBlock(150, 2), Tmpl(1)).error().Is(ErrClosed));
}

TEST(BlockStoreTest, FileNumbers) {
  // A number has exactly one accepted name: at least five digits, zero-padded only up to five. So
  // 100000 is fine, 0001 is too short and 0000001 is padded too far. Values must also fit 32 bits,
  // which makes 4294967295 the last one.
  struct Case {
    const char* name;
    const char* prefix;
    std::optional<uint32_t> want;
  } cases[] = {
      {"blk00000.dat", "blk", 0},
      {"blk00042.dat", "blk", 42},
      {"blk100000.dat", "blk", 100000},
      {"rev00003.dat", "rev", 3},
      {"rev00003.dat", "blk", {}},
      {"blk0001.dat", "blk", {}},
      {"blk0000001.dat", "blk", {}},
      {"blk0000a.dat", "blk", {}},
      {"blk00001.dat.tmp", "blk", {}},
      {"blk4294967296.dat", "blk", {}},
      {"blk4294967295.dat", "blk", 4294967295u},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseFileNumber(c.name, c.prefix), c.want) << c.name;
}

}  // namespace
}  // namespace quarlex::store
