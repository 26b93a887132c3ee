// The history log: framing, the cut of damaged tails, skipped records,
// replay, compaction and the history order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "internal/base/hex.h"
#include "node/wallet/codec.h"
#include "node/wallet/test_util.h"

namespace quarlex::wallet {
namespace {

using testutil::CaptureLog;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// The number n goes into both the spent outpoint and the output value, so different n give
// different transactions: n = 1 spends index 1 of a TxID starting with byte 1 and pays 1001.
types::Tx SomeTx(uint32_t n) {
  types::Tx tx;
  tx.Version = 1;
  types::TxIn in;
  in.Prev.TxID[0] = static_cast<uint8_t>(n);
  in.Prev.TxID[1] = static_cast<uint8_t>(n >> 8);
  in.Prev.Index = n;
  tx.Inputs.push_back(in);
  tx.Outputs.push_back(types::TxOut{static_cast<int64_t>(1000 + n), base::Bytes{0x51}});
  return tx;
}

// An empty b leaves the record unconfirmed. The members bt and me keep their defaults and so are
// left out of the payload.
histRec TxRec(const types::Tx& tx, std::string b = "", int64_t h = 0, int64_t rt = 0) {
  histRec r;
  r.k = "tx";
  r.id = tx.TxID().String();
  r.raw = base::HexEncode(tx.Bytes());
  r.b = std::move(b);
  r.h = h;
  r.rt = rt;
  return r;
}

histRec TipRec(std::string b, int64_t h) {
  histRec r;
  r.k = "tip";
  r.b = std::move(b);
  r.h = h;
  return r;
}

// Nothing is put between the frames, so the result is also the exact file content that a test can
// compare with.
std::string Frames(const std::vector<histRec>& recs) {
  std::string s;
  for (const histRec& r : recs) {
    base::Bytes f = history::frame(r);
    s.append(f.begin(), f.end());
  }
  return s;
}

// A frame around an arbitrary payload.
std::string RawFrame(const std::string& payload, uint32_t len, bool goodCrc = true) {
  // The header is 8 bytes: the length at offset 0 and the checksum at offset 4. The checksum
  // covers the payload only, not the length.
  std::string s(8, '\0');
  base::StoreLE32(reinterpret_cast<uint8_t*>(s.data()), len);
  uint32_t crc = static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uInt>(payload.size())));
  // Flipping one bit is enough to make sure that the stored checksum differs from the real one.
  if (!goodCrc) crc ^= 1;
  base::StoreLE32(reinterpret_cast<uint8_t*>(s.data()) + 4, crc);
  return s + payload;
}

// 64 digits decode to 32 bytes of 0xaa, which is why a replayed block hash is expected to start
// with 0xaa.
const std::string kHashHex(64, 'a');

TEST(History, MissingAndEmptyFiles) {
  for (bool create : {false, true}) {
    TempDir dir;
    const std::string path = dir / "wallettx.dat";
    if (create) WriteText(path, "");
    auto h = history::openHistory(path, nullptr);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->tipH, -1);
    EXPECT_TRUE(h->txs.empty());
    EXPECT_EQ(h->nrec, 0);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    // The mode is checked only where openHistory created the file itself; in the other round the
    // test's own helper made it.
    if (!create) {
      EXPECT_EQ(testutil::ModeOf(path), 0600u);
    }
  }
}

TEST(History, RecordFormAndReplay) {
  types::Tx tx = SomeTx(1);
  wtx w;
  w.tx = std::make_shared<const types::Tx>(tx);
  w.id = tx.TxID();
  // One non-zero byte is enough for confirmed() to be true. It comes out as "ab" followed by 62
  // zeros, so the text keeps the internal byte order.
  w.block[0] = 0xab;
  w.height = 7;
  w.blockTime = 1234;
  w.received = 99;
  w.fromMe = true;
  history h;
  // Comparing the whole text pins the member names, their order and the absence of spaces, which a
  // log already on disk depends on.
  EXPECT_EQ(encodeRec(h.rec(w)), "{\"k\":\"tx\",\"id\":\"" + tx.TxID().String() + "\",\"raw\":\"" +
                                     base::HexEncode(tx.Bytes()) + "\",\"b\":\"ab" +
                                     std::string(62, '0') +
                                     "\",\"h\":7,\"bt\":1234,\"rt\":99,\"me\":true}");
  // With the block all zero and the other fields at their defaults, "b", "h", "bt" and "me" must
  // vanish and only "rt" stay behind the transaction.
  w.block = {};
  w.height = 0;
  w.blockTime = 0;
  w.fromMe = false;
  EXPECT_EQ(encodeRec(h.rec(w)), "{\"k\":\"tx\",\"id\":\"" + tx.TxID().String() + "\",\"raw\":\"" +
                                     base::HexEncode(tx.Bytes()) + "\",\"rt\":99}");
  // A tip at height 0 has no "h" and replays as height 0.
  EXPECT_EQ(encodeRec(TipRec(kHashHex, 0)), "{\"k\":\"tip\",\"b\":\"" + kHashHex + "\"}");

  TempDir dir;
  const std::string path = dir / "wallettx.dat";
  // Two records of one transaction: the later one confirms it.
  WriteText(path, Frames({TxRec(tx), TxRec(tx, kHashHex, 5, 10), TipRec(kHashHex, 0)}));
  // Replay keeps one entry for each transaction id, so three frames give one transaction while
  // nrec still counts 3. The tip without "h" must give height 0, not the -1 that stands for no
  // tip.
  auto r = history::openHistory(path, nullptr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->txs.size(), 1u);
  const wtx& got = r->txs.at(tx.TxID());
  EXPECT_TRUE(got.confirmed());
  EXPECT_EQ(got.height, 5);
  EXPECT_EQ(got.block[0], 0xaa);
  EXPECT_EQ(r->tipH, 0);
  EXPECT_EQ(r->nrec, 3);
}

TEST(History, DamagedTailsAreCut) {
  const std::string a = Frames({TxRec(SomeTx(1))});
  const std::string b = Frames({TipRec(kHashHex, 3)});
  const std::string prefix = "{\"k\":\"tip\",\"b\":\"" + kHashHex + "\",\"h\":9";
  // The filler is spaces, which JSON allows before the closing brace, so the payload remains a
  // valid tip record at exactly the size limit. The 1 taken off makes room for that brace.
  const std::string atLimit = prefix + std::string(MaxHistRecord - prefix.size() - 1, ' ') + "}";
  ASSERT_EQ(atLimit.size(), MaxHistRecord);
  // Reading stops at the first bad frame. In the bad crc case a good frame follows the damaged one
  // and is still dropped, so keep is a.size() and nrec is 1. The limit itself is allowed:
  // MaxHistRecord bytes are kept along with their 8-byte header, and one byte more is cut.
  struct Case {
    const char* name;
    std::string file;
    size_t keep;  // bytes left after open
    int64_t nrec;
  } cases[] = {
      {"last frame cut short", a + b.substr(0, b.size() - 3), a.size(), 1},
      {"only part of a header", a + b.substr(0, 5), a.size(), 1},
      {"bad crc in the middle", a + RawFrame(b.substr(8), static_cast<uint32_t>(b.size() - 8), false) + a,
       a.size(), 1},
      {"length at the limit", a + RawFrame(atLimit, MaxHistRecord), a.size() + 8 + MaxHistRecord, 2},
      {"length above the limit", a + RawFrame(atLimit + " ", MaxHistRecord + 1), a.size(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "wallettx.dat";
    WriteText(path, c.file);
    auto h = history::openHistory(path, nullptr);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(std::filesystem::file_size(path), c.keep);
    EXPECT_EQ(h->nrec, c.nrec);
    // The next append starts where the good records end.
    ASSERT_TRUE(h->write({TipRec(kHashHex, 4)}, true));
    // The file must be the kept bytes followed directly by the new frame, with no gap and no rest
    // of the damaged tail.
    EXPECT_EQ(ReadText(path), c.file.substr(0, c.keep) + Frames({TipRec(kHashHex, 4)}));
  }
}

TEST(History, RecordsThatDoNotApplyAreSkipped) {
  types::Tx t1 = SomeTx(1), t2 = SomeTx(2);
  histRec unknown = TipRec(kHashHex, 1);
  unknown.k = "note";
  // 63 digits cannot make a 32-byte hash. The record names the same transaction as the first one,
  // so a partial apply would show up as a confirmed t1.
  histRec shortHash = TxRec(t1, std::string(63, 'a'), 3);
  const std::string file = Frames({TxRec(t1), unknown, shortHash}) +
                           RawFrame("not json", 8) + Frames({TxRec(t2), TipRec(kHashHex, 8)});
  TempDir dir;
  const std::string path = dir / "wallettx.dat";
  WriteText(path, file);
  CaptureLog log;
  auto h = history::openHistory(path, &log);
  ASSERT_TRUE(h);
  EXPECT_EQ(ReadText(path), file);  // nothing is cut
  EXPECT_EQ(h->txs.size(), 2u);
  EXPECT_FALSE(h->txs.at(t1.TxID()).confirmed());  // the bad "b" did not apply
  EXPECT_EQ(h->tipH, 8);
  // Skipped records count too: six frames were read, though only t1, t2 and the tip applied. They
  // still take up room in the file.
  EXPECT_EQ(h->nrec, 6);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Records are replayed in file order, so the first line logged belongs to the unknown kind.
  EXPECT_THAT(lines[0], ::testing::StartsWith("wallet: skipped history record at offset "));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("unknown record kind \"note\""));
}

TEST(History, EscapedTextsReplayLikePlainOnes) {
  // A well-formed record whose hex texts carry JSON escapes: the quick
  // reader of the log's own form passes it to the general parser.
  types::Tx tx = SomeTx(4);
  std::string payload = encodeRec(TxRec(tx, kHashHex, 3));
  // The 7 steps over the characters of "raw":" to the first digit of the value; the 5 below does
  // the same for "b":".
  const size_t raw = payload.find("\"raw\":\"") + 7;
  payload.replace(raw, 1, "\\u00" + base::HexEncode(base::Bytes{static_cast<uint8_t>(payload[raw])}));
  const size_t b = payload.find("\"b\":\"") + 5;
  payload.replace(b, 1, "\\u0061");
  TempDir dir;
  // The frame is built after the edits, so its length and checksum match the changed payload.
  // Otherwise the record would be cut off as damaged and never reach the parser.
  WriteText(dir / "wallettx.dat", RawFrame(payload, static_cast<uint32_t>(payload.size())));
  CaptureLog log;
  auto h = history::openHistory(dir / "wallettx.dat", &log);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->txs.contains(tx.TxID())) << payload;
  EXPECT_EQ(h->txs.at(tx.TxID()).height, 3);
  EXPECT_TRUE(h->txs.at(tx.TxID()).confirmed());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(History, TrailingBytesInRawAreIgnored) {
  types::Tx tx = SomeTx(3);
  histRec r = TxRec(tx);
  // Two more bytes follow the complete transaction. It must still be found under its own id, so
  // they play no part in that id.
  r.raw += "00ff";
  TempDir dir;
  WriteText(dir / "wallettx.dat", Frames({r}));
  auto h = history::openHistory(dir / "wallettx.dat", nullptr);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->txs.contains(tx.TxID()));
}

TEST(History, CompactionThreshold) {
  // The content is the same in both rounds, ten transactions and one tip. With 1022 records the
  // log is left alone, with 1023 it is rewritten.
  for (int records : {1022, 1023}) {
    SCOPED_TRACE(records);
    std::vector<histRec> recs;
    for (uint32_t i = 0; i < 10; ++i) recs.push_back(TxRec(SomeTx(i), "", 0, 100 + i));
    while (static_cast<int>(recs.size()) < records) recs.push_back(TipRec(kHashHex, 5));
    TempDir dir;
    const std::string path = dir / "wallettx.dat";
    WriteText(path, Frames(recs));
    auto h = history::openHistory(path, nullptr);
    ASSERT_TRUE(h);
    if (records == 1022) {
      EXPECT_EQ(h->nrec, 1022);
      continue;
    }
    // What remains is one record for each of the ten transactions and one for the tip; the 1013
    // equal tip records shrink to one.
    EXPECT_EQ(h->nrec, 11);
    // A second open reads the file again, which shows that the compact form reached the disk and
    // not only the memory of h.
    auto again = history::openHistory(path, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->nrec, 11);
    EXPECT_EQ(again->txs.size(), 10u);
    EXPECT_EQ(again->tipH, 5);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    // Still writable at its new end.
    ASSERT_TRUE(h->write({TipRec(kHashHex, 6)}, true));
    auto third = history::openHistory(path, nullptr);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->tipH, 6);
  }
}

TEST(History, SortOrder) {
  history h;
  auto add = [&](uint32_t n, int64_t height, int64_t received, uint8_t idByte) {
    wtx w;
    w.tx = std::make_shared<const types::Tx>(SomeTx(n));
    w.id[0] = idByte;
    // The last byte falls as the first one rises, so comparing ids from the wrong end would swap
    // u1 and u2.
    w.id[31] = static_cast<uint8_t>(0xff - idByte);
    if (height > 0) w.block[0] = 1;
    w.height = height;
    w.received = received;
    h.txs[w.id] = w;
    return w.id;
  };
  auto u2 = add(1, 0, 50, 2);
  auto c9 = add(2, 9, 10, 5);
  auto u1 = add(3, 0, 50, 1);
  auto c7 = add(4, 7, 99, 6);
  auto u0 = add(5, 0, 40, 9);
  std::vector<types::Hash> got;
  for (const wtx* w : h.sorted()) got.push_back(w->id);
  // Height goes before time: c7 precedes c9 though it was received later. Among the unconfirmed,
  // u0 leads by its time 40 despite the largest id, and the tie at 50 between u1 and u2 is settled
  // by id.
  EXPECT_EQ(got, (std::vector<types::Hash>{c7, c9, u0, u1, u2}));
}

TEST(History, ShortWriteIsCutBack) {
  TempDir dir;
  const std::string path = dir / "wallettx.dat";
  auto h = history::openHistory(path, nullptr);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->write({TipRec(kHashHex, 1)}, false));
  store::InjectWriteFaultForTest("wallettx.dat", 7);
  EXPECT_FALSE(h->write({TipRec(kHashHex, 2)}, false));
  // The count covers only records that are wholly in the file, so the failed append leaves it at
  // 1.
  EXPECT_EQ(h->nrec, 1);
  ASSERT_TRUE(h->write({TipRec(kHashHex, 3)}, true));
  ASSERT_TRUE(h->close());
  ASSERT_TRUE(h->close());  // twice: nothing
  // A closed history refuses the append instead of opening the file again.
  EXPECT_FALSE(h->write({TipRec(kHashHex, 4)}, false));
  auto re = history::openHistory(path, nullptr);
  ASSERT_TRUE(re);
  // Tips 1 and 3 are left. A remnant of the failed tip 2 would have ended the replay before tip 3.
  EXPECT_EQ(re->nrec, 2);
  EXPECT_EQ(re->tipH, 3);
}

}  // namespace
}  // namespace quarlex::wallet
