/*
 * Exercises the record encoding and the index through its public calls, on real files in temporary
 * directories. Small hand-made records pin single rules: what an append refuses, where a damaged
 * file is cut, how history, paging and the rich list come out. A generated chain in the node's
 * block form goes through Build and Append, is rolled back and extended again, and is compared
 * with a second index replayed from the same file. For that comparison viewOf gathers the answers
 * of many queries into one value.
 */
#include "explorer/index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/base/bytes.h"
#include "internal/base/hex.h"
#include "internal/base/sha256.h"

namespace quarlex::explorer {
namespace {

namespace fs = std::filesystem;

// The index directory "ix" below the temporary one is not created here, so OpenIndex or writeFile
// has to make it. The destructor removes the whole tree; a test declares this object first, so
// that the index is destroyed before its directory goes.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/explorer-index-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string dir() const { return (path / "ix").string(); }
  std::string file() const { return (path / "ix" / "blocks.dat").string(); }
};

// The digest is 64 hex digits, which makes a valid block hash or transaction id out of a readable
// seed, the same on every run.
std::string hashOf(const std::string& seed) {
  auto d = base::Sha256(base::ByteView(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
  return base::HexEncode(d);
}

// A record of height h on top of prev with one coinbase paying `addr`.
BlockRec simpleRec(int64_t h, const std::string& prev, const std::string& addr = "A",
                   int64_t value = 1'000'000'000) {
  // The block hash comes from height and prev alone, and the coinbase id from that hash. Two
  // records that differ only in address or value therefore share both, and another prev gives
  // another branch.
  BlockRec r;
  r.Height = h;
  r.Hash = hashOf("block" + std::to_string(h) + prev);
  r.Prev = prev;
  r.Time = 1'700'000'000 + h * 60;
  r.Algo = "sha256d";
  r.Size = 200;
  r.Difficulty = 1.5;
  TxRec cb;
  cb.ID = hashOf("cb" + r.Hash);
  cb.Coinbase = true;
  cb.Size = 100;
  cb.Outs.push_back(IO{addr, value, "", 0, "pubkeyhash"});
  r.Txs.push_back(cb);
  return r;
}

std::string frameOf(const BlockRec& r) {
  std::string json = *EncodeBlockRec(r);
  std::string f(8, '\0');
  base::StoreLE32(reinterpret_cast<uint8_t*>(f.data()), static_cast<uint32_t>(json.size()));
  // The checksum covers the payload only. Damage to the length shows up because a different
  // stretch of bytes is then checked, or because the length itself is out of range.
  base::StoreLE32(reinterpret_cast<uint8_t*>(f.data()) + 4,
                  static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(json.data()),
                                                json.size())));
  return f + json;
}

void writeFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before a test opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(BlockRec, EncodingKeysAndOmissions) {
  BlockRec r = simpleRec(0, "");
  r.Hash = std::string(64, 'a');
  r.Txs[0].ID = std::string(64, 'b');
  // Compared as exact text because these bytes are what the file stores: key order and omissions
  // are part of the format. The empty prev, the false aux and the empty tag leave no key behind.
  EXPECT_EQ(*EncodeBlockRec(r),
            "{\"h\":0,\"hash\":\"" + std::string(64, 'a') +
                "\",\"time\":1700000000,\"algo\":\"sha256d\",\"size\":200,\"diff\":1.5,"
                "\"txs\":[{\"id\":\"" +
                std::string(64, 'b') +
                "\",\"cb\":true,\"s\":100,\"o\":[{\"a\":\"A\",\"v\":1000000000,\"n\":0,"
                "\"y\":\"pubkeyhash\"}]}]}");
  BlockRec m = r;
  m.Prev = "p";
  m.Aux = true;
  m.Tag = "tag\"\x01<";
  m.ParentH = 7;
  m.ParentHash = "ph";
  // A false flag, a zero size and an empty output list are left out, but an input keeps its value
  // and number, even a value of 0.
  m.Txs.push_back(TxRec{"x", false, 0, {IO{"", 0, "t", 3, ""}}, {}});
  auto back = DecodeBlockRec(*EncodeBlockRec(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_NE(EncodeBlockRec(m)->find("\"tag\":\"tag\\\"\\u0001<\""), std::string::npos);
  EXPECT_NE(EncodeBlockRec(m)->find("{\"id\":\"x\",\"i\":[{\"v\":0,\"t\":\"t\",\"n\":3}]}"),
            std::string::npos);
}

// The rejected texts cover wrong types, a fraction or a sign where a whole unsigned number
// belongs, text after the object, a raw control character, and numbers beyond 64 bits or the range
// of a double.
TEST(BlockRec, DecodingIsStrict) {
  const char* bad[] = {
      "",          "null",           "[]",  "{\"h\":1.5}", "{\"h\":\"1\"}",
      "{\"h\":1}x", "{\"txs\":[{\"o\":[{\"n\":-1}]}]}", "{\"aux\":1}",
      "{\"hash\":\"a\x01\"}", "{\"h\":99999999999999999999}", "{\"diff\":1e999}", "{",
  };
  for (const char* b : bad) EXPECT_FALSE(DecodeBlockRec(b)) << b;
  // Accepted on purpose: outer spaces, unknown keys with nested values, and null for a text. The
  // last two escapes are a surrogate pair and decode to one character.
  auto ok = DecodeBlockRec(" {\"zz\":[1,{\"q\":null}],\"h\":3,\"tag\":null,\"hash\":\"\\u00e9\\ud83d\\ude00\"} ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Height, 3);
  EXPECT_EQ(ok->Hash, "é😀");
}

// Each case opens a prepared file and checks two things: the height reached and the length left on
// disk. Good frames behind the first bad one are dropped too, so good, bad, good ends at height 0.
TEST(Index, DamagedFilesAreCutAtTheFirstBadFrame) {
  BlockRec r0 = simpleRec(0, "");
  BlockRec r1 = simpleRec(1, r0.Hash);
  BlockRec r2 = simpleRec(2, r1.Hash);
  std::string f0 = frameOf(r0), f1 = frameOf(r1), f2 = frameOf(r2);
  std::string badCrc = f1;
  // Byte 5 lies in the checksum field, bytes 4 to 7, so the payload is intact and only the
  // comparison fails.
  badCrc[5] ^= 0x40;
  // A well-formed frame of the right height whose prev names block 0 instead of block 1: only the
  // chain rule can reject it.
  BlockRec wrongPrev = simpleRec(2, r0.Hash);
  BlockRec notJson = r1;
  std::string garbage = f1;
  // Breaks the JSON but then recomputes the checksum, so that the frame passes that test and the
  // decoder has to refuse it.
  garbage[8] = '[';
  garbage.replace(4, 4, std::string(4, '\0'));
  uint32_t c = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(garbage.data() + 8), garbage.size() - 8));
  base::StoreLE32(reinterpret_cast<uint8_t*>(garbage.data()) + 4, c);
  // The CRC-32 of no bytes is 0, so this header matches its empty payload. The length of zero has
  // to be refused for itself.
  std::string zeroLen(8, '\0');
  std::string hugeLen = f1;
  // One more than kMaxFrame.
  base::StoreLE32(reinterpret_cast<uint8_t*>(hugeLen.data()), 67'108'865);

  // height is the tip expected after opening, -1 for none; length is the file size expected after
  // the cut.
  struct Case {
    std::string name, bytes;
    int64_t height;
    size_t length;
  };
  std::vector<Case> cases = {
      {"empty", "", -1, 0},
      {"clean", f0 + f1 + f2, 2, (f0 + f1 + f2).size()},
      {"short payload", f0 + f1 + f2.substr(0, f2.size() - 1), 1, (f0 + f1).size()},
      {"bad crc mid-file", f0 + badCrc + f2, 0, f0.size()},
      {"first frame not height 0", f1 + f2, -1, 0},
      {"broken prev", f0 + f1 + frameOf(wrongPrev), 1, (f0 + f1).size()},
      {"not a record", f0 + garbage + f2, 0, f0.size()},
      {"zero length", f0 + zeroLen + f1, 0, f0.size()},
      {"length above 64 MiB", f0 + hugeLen, 0, f0.size()},
  };
  // A header torn after 1 to 7 of its 8 bytes, as an interrupted write could leave it.
  for (size_t n = 1; n <= 7; ++n)
    cases.push_back({"head of " + std::to_string(n), f0 + f1 + f2.substr(0, n), 1,
                     (f0 + f1).size()});
  for (const auto& c : cases) {
    TempDir t;
    writeFile(t.file(), c.bytes);
    auto ix = OpenIndex(t.dir());
    ASSERT_TRUE(ix) << c.name;
    EXPECT_EQ((*ix)->Height(), c.height) << c.name;
    EXPECT_EQ(fs::file_size(t.file()), c.length) << c.name;
    // The next append lands right after the last good frame.
    BlockRec next = c.height < 0 ? r0 : (c.height == 0 ? r1 : r2);
    // At height 2 all three records are already in, so there is nothing left to append.
    if (c.height < 2) {
      ASSERT_TRUE((*ix)->Append(next)) << c.name;
      EXPECT_EQ(fs::file_size(t.file()), c.length + frameOf(next).size()) << c.name;
    }
  }
}

// Fails every read at or beyond an offset, as a disk error would.
class FailingFile final : public IndexFile {
 public:
  FailingFile(std::unique_ptr<IndexFile> f, uint64_t failAt) : f_(std::move(f)), at_(failAt) {}
  base::Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) override {
    // The end of the requested range decides, so a read that starts before the limit can fail as
    // well. With a limit of 10, 8 bytes at offset 0 pass and 3 bytes at offset 8 do not. A large
    // buffer fails at once, even if the file is shorter.
    if (off + buf.size() > at_) return base::Fail("read: input/output error");
    return f_->ReadAt(buf, off);
  }
  base::Status WriteAt(std::span<const uint8_t> d, uint64_t off) override { return f_->WriteAt(d, off); }
  // Truncate reaches the real file, so a cut made after a read error would show in the file size.
  base::Status Truncate(uint64_t size) override { return f_->Truncate(size); }
  base::Status Flush() override { return f_->Flush(); }
  base::Status Close() override { return f_->Close(); }
  base::Result<uint64_t> Size() override { return f_->Size(); }

 private:
  std::unique_ptr<IndexFile> f_;
  uint64_t at_;
};

// A read error says nothing about the data, so it must not be treated like a damaged tail: the
// open fails, the file keeps its size, and a later open without the fault finds both blocks.
TEST(Index, ReadErrorFailsTheOpenAndKeepsTheFile) {
  TempDir t;
  BlockRec r0 = simpleRec(0, "");
  BlockRec r1 = simpleRec(1, r0.Hash);
  std::string bytes = frameOf(r0) + frameOf(r1);
  writeFile(t.file(), bytes);
  auto ix = OpenIndex(t.dir(), [](const std::string& p) -> base::Result<std::unique_ptr<IndexFile>> {
    auto f = OpenDiskFile(p);
    if (!f) return base::Fail(f.error());
    // Ten bytes let the 8-byte head of the first frame through, but not its payload.
    return std::unique_ptr<IndexFile>(new FailingFile(std::move(*f), 10));
  });
  ASSERT_FALSE(ix);
  EXPECT_NE(ix.error().Message().find("input/output error"), std::string::npos);
  EXPECT_EQ(fs::file_size(t.file()), bytes.size());
  auto again = OpenIndex(t.dir());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Height(), 1);
}

TEST(Index, OpenCreatesOwnerOnlyFiles) {
  TempDir t;
  auto ix = OpenIndex(t.dir());
  ASSERT_TRUE(ix);
  struct stat st;
  ASSERT_EQ(stat(t.dir().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(t.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ((*ix)->Height(), -1);
  EXPECT_FALSE((*ix)->Tip());
}

TEST(Index, AppendRules) {
  TempDir t;
  auto ix = *OpenIndex(t.dir());
  BlockRec r0 = simpleRec(0, "");
  // An empty index has tip -1, so the first record has to be height 0.
  auto s = ix->Append(simpleRec(1, r0.Hash));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "index: append height 1 on tip -1");
  ASSERT_TRUE(ix->Append(r0));
  // Genesis: its coinbase is no spendable output.
  EXPECT_EQ(ix->Supply(), 0);
  EXPECT_EQ(ix->Stats(), (IndexStats{0, 0, 0}));
  auto tip = ix->Tip();
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->Reward, 1'000'000'000);
  EXPECT_EQ(tip->Miner, "A");
  BlockRec r1 = simpleRec(1, r0.Hash), r2 = simpleRec(2, r1.Hash), r3 = simpleRec(3, r2.Hash);
  ASSERT_TRUE(ix->Append(r1));
  ASSERT_TRUE(ix->Append(r2));
  ASSERT_TRUE(ix->Append(r3));
  s = ix->Append(simpleRec(5, r3.Hash));
  EXPECT_EQ(s.error().Message(), "index: append height 5 on tip 3");
  // Right height, wrong branch: prev names block 1 while the tip is block 3.
  s = ix->Append(simpleRec(4, r1.Hash));
  EXPECT_EQ(s.error().Message(), "index: block 4 does not extend the indexed tip");
  // A negative value marks a free slot in the unspent table, so an output carrying one could not
  // be stored as used.
  BlockRec neg = simpleRec(4, r3.Hash, "B", -1);
  EXPECT_FALSE(ix->Append(neg));
  BlockRec badId = simpleRec(4, r3.Hash);
  badId.Txs[0].ID = "xyz";
  EXPECT_FALSE(ix->Append(badId));
  // The refused records must have left the tip alone; the appends are all or nothing.
  EXPECT_EQ(ix->Height(), 3);
  // A spend that would push the supply beyond 64 bits is refused.
  BlockRec huge = simpleRec(4, r3.Hash, "B", INT64_MAX - 10);
  EXPECT_FALSE(ix->Append(huge));
  // Three coinbases of 1,000,000,000 each. The genesis one does not count, and nothing of the
  // refused block was added.
  EXPECT_EQ(ix->Supply(), 3'000'000'000);
  ASSERT_TRUE(ix->Close());
  EXPECT_EQ(ix->Append(simpleRec(4, r3.Hash)).error().Message(), "index closed");
  EXPECT_EQ(ix->Rollback().second.error().Message(), "index: no block at height 3");
  EXPECT_EQ(ix->Height(), 3);  // queries still answer
  // Closing a second time succeeds.
  EXPECT_TRUE(ix->Close());
}

TEST(Index, RecordTooLargeIsRefused) {
  TempDir t;
  auto ix = *OpenIndex(t.dir());
  BlockRec r0 = simpleRec(0, "");
  // The address alone fills the limit, so the JSON around it takes the record over. The size check
  // has to come before any write, hence the empty file below.
  r0.Txs[0].Outs[0].Addr = std::string(kMaxFrame, 'a');
  auto s = ix->Append(r0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "index: record too large");
  EXPECT_EQ(fs::file_size(t.file()), 0u);
}

// ---- A generated chain built through Build from node-shaped blocks ----

struct Chain {
  // blocks and txs run in parallel by height. txids, outputs and addrs list what viewOf should ask
  // about.
  std::vector<RPCBlock> blocks;
  std::vector<std::vector<RPCTx>> txs;
  std::vector<std::string> txids;
  // Includes nulldata, spent and genesis outputs, so that lookups that must find nothing are
  // compared as well.
  std::vector<std::pair<std::string, uint32_t>> outputs;
  std::vector<std::string> addrs = {"A", "B", "C", "D", "E", "F"};
};

RPCOut out(const std::string& addr, int64_t units, uint32_t n, const std::string& type = "pubkeyhash") {
  RPCOut o;
  // The node form carries amounts in whole coins: 1,000,000,000 units become 10.0.
  o.Value = static_cast<double>(units) / 1e8;
  o.N = n;
  o.ScriptPubKey.Type = type;
  o.ScriptPubKey.Address = addr;
  return o;
}

// Blocks 0..n-1 with spends of earlier outputs (also of the genesis output),
// change to the paying address, nulldata outputs and same-block spends.
Chain makeChain(int n, uint32_t seed) {
  Chain c;
  std::mt19937 rng(seed);
  struct Coin {
    std::string txid;
    uint32_t n;
    std::string addr;
    int64_t value;
  };
  std::vector<Coin> coins;
  std::string genesisCoinbase;
  for (int h = 0; h < n; ++h) {
    RPCBlock b;
    b.Height = h;
    b.Hash = hashOf("g" + std::to_string(seed) + "-" + std::to_string(h));
    b.Prev = h ? c.blocks.back().Hash : "";
    b.Time = 1'700'000'000 + h * 60;
    b.Algo = h % 3 == 0 ? "sha256d" : (h % 3 == 1 ? "scrypt" : "randomx");
    b.AuxPow = b.Algo == "randomx";
    if (b.AuxPow) b.AuxPowData = RPCAuxPowData{"monero", hashOf("p" + b.Hash), "", 1000 + h, 0, 0, 0};
    b.Size = 300;
    b.Difficulty = 0.25 * (h + 1);
    std::vector<RPCTx> txs;
    RPCTx cb;
    cb.TxID = hashOf("cb" + b.Hash);
    cb.Size = 120;
    // A coinbase input has a non-empty first field and no txid; the ordinary inputs below are the
    // other way round.
    cb.Vin.push_back(RPCVin{"0401", "", 0, 0});
    cb.Vout.push_back(out(c.addrs[rng() % c.addrs.size()], 1'000'000'000, 0));
    if (h % 4 == 0) cb.Vout.push_back(out("", 0, 1, "nulldata"));
    txs.push_back(cb);
    // Outputs of this block are held back until its spends are drawn, so the random pick takes
    // coins of earlier blocks only. Spends within the block come from the explicit branch below.
    std::vector<Coin> fresh;
    if (h == 0) genesisCoinbase = cb.TxID;
    // Height 5 gets a fixed two spends, which guarantees that the genesis spend below occurs. At
    // height 1 there is nothing to spend yet, whatever is drawn.
    int spends = h == 0 ? 0 : (h == 5 ? 2 : static_cast<int>(rng() % 4));
    for (int k = 0; k < spends && !coins.empty(); ++k) {
      size_t pick = rng() % coins.size();
      Coin in = coins[pick];
      coins.erase(coins.begin() + static_cast<long>(pick));
      RPCTx tx;
      tx.TxID = hashOf("tx" + b.Hash + std::to_string(k));
      tx.Size = 226;
      tx.Vin.push_back(RPCVin{"", in.txid, in.n, 0xffffffff});
      if (h == 5 && k == 0) tx.Vin.push_back(RPCVin{"", genesisCoinbase, 0, 0});  // genesis spend
      int64_t fee = 1000;
      // A coin of 1,000,000,000 less the fee of 1,000 leaves 999,999,000: 333,333,000 are paid and
      // 666,666,000 return as change.
      int64_t pay = (in.value - fee) / 3;
      std::string to = c.addrs[rng() % c.addrs.size()];
      tx.Vout.push_back(out(to, pay, 0));
      tx.Vout.push_back(out(in.addr, in.value - fee - pay, 1));  // change to the payer
      if (rng() % 3 == 0) tx.Vout.push_back(out("", 0, 2, "nulldata"));
      txs.push_back(tx);
      fresh.push_back(Coin{tx.TxID, 0, to, pay});
      fresh.push_back(Coin{tx.TxID, 1, in.addr, in.value - fee - pay});
      // The bound keeps the second payment positive after its fee of 500.
      if (rng() % 2 == 0 && pay > 2000) {  // spend it again in the same block
        RPCTx tx2;
        tx2.TxID = hashOf("tx2" + tx.TxID);
        tx2.Size = 191;
        tx2.Vin.push_back(RPCVin{"", tx.TxID, 0, 0});
        tx2.Vout.push_back(out(c.addrs[rng() % c.addrs.size()], pay - 500, 0));
        txs.push_back(tx2);
        // Second from the end is output 0 of tx, pushed just before its change. It is spent now,
        // and left in the list a later block would spend it again.
        fresh.erase(fresh.end() - 2);
        fresh.push_back(Coin{tx2.TxID, 0, tx2.Vout[0].ScriptPubKey.Address, pay - 500});
      }
    }
    // The genesis coinbase is left out because the index does not treat it as spendable.
    if (h > 0) fresh.push_back(Coin{cb.TxID, 0, cb.Vout[0].ScriptPubKey.Address, 1'000'000'000});
    for (auto& f : fresh) coins.push_back(f);
    for (auto& t : txs) {
      c.txids.push_back(t.TxID);
      for (auto& o : t.Vout) c.outputs.push_back({t.TxID, o.N});
    }
    c.blocks.push_back(b);
    c.txs.push_back(txs);
  }
  return c;
}

// Everything the queries can tell about the tables.
struct View {
  int64_t height;
  int64_t supply;
  IndexStats stats;
  std::vector<BlockMeta> metas;
  std::vector<std::optional<int64_t>> txHeights;
  // An empty entry stands for an output that was not found, so absence is compared like any value.
  std::vector<std::optional<std::pair<std::string, int64_t>>> utxos;
  std::vector<std::tuple<bool, int, int64_t, int64_t, int64_t, int, std::vector<HistEntry>>> addrs;
  std::vector<RichEntry> rich;
  bool operator==(const View&) const = default;
};

// Each query is answered on its own, so the result describes one state only if nothing is appended
// or rolled back meanwhile.
View viewOf(const Index& ix, const Chain& c) {
  View v;
  v.height = ix.Height();
  v.supply = ix.Supply();
  v.stats = ix.Stats();
  v.metas = ix.Recent(1 << 20, -1);
  for (auto& id : c.txids) v.txHeights.push_back(ix.TxHeight(id));
  for (auto& [id, n] : c.outputs) {
    auto u = ix.LookupUTXO(id, n);
    v.utxos.push_back(u ? std::optional(std::pair(u->Addr, u->Value)) : std::nullopt);
  }
  for (auto& a : c.addrs) {
    auto p = ix.Address(a, 0, 1 << 20);
    v.addrs.emplace_back(p.Known, p.Total, p.State.Balance, p.State.Received, p.State.Sent,
                         p.State.UTXOs, p.State.Hist);
  }
  v.rich = ix.RichList(100);
  return v;
}

// Two checks in every round: after the rollback the tables must equal those of an index replayed
// from the shortened file, and after the blocks are appended again they must equal the state
// before the round.
TEST(Index, RollbacksAndReappendsEqualAFreshReplay) {
  TempDir t;
  Chain c = makeChain(60, 7);
  auto ix = *OpenIndex(t.dir());
  std::vector<BlockRec> recs;
  auto appendNext = [&] {
    size_t h = static_cast<size_t>(ix->Height() + 1);
    auto rec = ix->Build(c.blocks[h], c.txs[h]);
    ASSERT_TRUE(rec);
    // A height reached for the second time must give the same record. Build resolves inputs from
    // the unspent outputs, so an output wrongly restored by a rollback would show here.
    if (h < recs.size()) {
      EXPECT_EQ(*rec, recs[h]) << "rebuilt record differs at " << h;
    } else {
      recs.push_back(*rec);
    }
    ASSERT_TRUE(ix->Append(*rec));
  };
  auto checkAgainstReplay = [&](const std::string& when) {
    // A second index opens the same file while the first is still open, so what Append and
    // Rollback did must already be visible in the file.
    auto fresh = OpenIndex(t.dir());
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(viewOf(*ix, c) == viewOf(**fresh, c)) << when;
  };
  for (int i = 0; i < 30; ++i) appendNext();
  checkAgainstReplay("after 30");
  std::mt19937 rng(11);
  for (int round = 0; round < 25; ++round) {
    View before = viewOf(*ix, c);
    int k = 1 + static_cast<int>(rng() % 4);
    for (int j = 0; j < k && ix->Height() > 0; ++j) ASSERT_TRUE(ix->Rollback().second);
    checkAgainstReplay("after rollback in round " + std::to_string(round));
    while (ix->Height() < before.height) appendNext();
    EXPECT_TRUE(viewOf(*ix, c) == before) << "round " << round;
    // About half the rounds grow the chain by a block, so the rollbacks do not keep hitting the
    // same heights.
    if (ix->Height() + 1 < 60 && rng() % 2) appendNext();
  }
  while (ix->Height() + 1 < 60) appendNext();
  checkAgainstReplay("at the end");
  // The genesis spend at height 5 left nothing behind when rolled back above.
  EXPECT_GT(ix->Stats().UTXOs, 0);
}

TEST(Index, RollbackOfAGenesisSpendLeavesNoPhantomOutput) {
  TempDir t;
  auto ix = *OpenIndex(t.dir());
  BlockRec r0 = simpleRec(0, "");
  BlockRec r1 = simpleRec(1, r0.Hash, "A");
  ASSERT_TRUE(ix->Append(r0));
  ASSERT_TRUE(ix->Append(r1));
  IndexStats stats = ix->Stats();
  int64_t supply = ix->Supply();
  BlockRec r2 = simpleRec(2, r1.Hash, "B");
  TxRec spend;
  spend.ID = hashOf("spend");
  // Its transaction has no recorded height. Restored on rollback, the input would become an output
  // of value 0 that was never in the table, and the output count would be one too high.
  spend.Ins.push_back(IO{"", 0, r0.Txs[0].ID, 0, ""});  // the genesis output: unresolved
  spend.Outs.push_back(IO{"C", 5, "", 0, "pubkeyhash"});
  r2.Txs.push_back(spend);
  ASSERT_TRUE(ix->Append(r2));
  ASSERT_TRUE(ix->Rollback().second);
  EXPECT_EQ(ix->Stats(), stats);
  EXPECT_EQ(ix->Supply(), supply);
  EXPECT_FALSE(ix->LookupUTXO(r0.Txs[0].ID, 0));
  EXPECT_FALSE(ix->Address("C", 0, 10).Known);
  // A keeps its entry from block 1, while C was known through the removed block only.
  EXPECT_TRUE(ix->Address("A", 0, 10).Known);
  EXPECT_TRUE(ix->RichList(10) == (std::vector<RichEntry>{{"A", 1'000'000'000}}));
}

TEST(Index, HistoryMergeNulldataPagingAndRichList) {
  TempDir t;
  auto ix = *OpenIndex(t.dir());
  BlockRec r0 = simpleRec(0, "");
  BlockRec r1 = simpleRec(1, r0.Hash, "A", 3'000'000'000);
  ASSERT_TRUE(ix->Append(r0));
  ASSERT_TRUE(ix->Append(r1));
  BlockRec r2 = simpleRec(2, r1.Hash, "Z");
  TxRec pay;
  pay.ID = hashOf("pay");
  // In 3,000,000,000, out 1,000,000,000 and 1,999,990,000: the fee is 10,000, and A's net change
  // is -1,000,010,000.
  pay.Ins.push_back(IO{"A", 3'000'000'000, r1.Txs[0].ID, 0, ""});
  pay.Outs.push_back(IO{"B", 1'000'000'000, "", 0, "pubkeyhash"});
  pay.Outs.push_back(IO{"A", 1'999'990'000, "", 1, "pubkeyhash"});
  pay.Outs.push_back(IO{"", 0, "", 2, "nulldata"});
  r2.Txs.push_back(pay);
  ASSERT_TRUE(ix->Append(r2));
  auto a = ix->Address("A", 0, 10);
  ASSERT_EQ(a.Total, 2);
  EXPECT_EQ(a.State.Hist[0].Delta, -1'000'010'000);  // one net entry for pay
  EXPECT_EQ(a.State.Hist[1].Delta, 3'000'000'000);
  EXPECT_EQ(a.State.Balance, 1'999'990'000);
  // Change counts as received: 3,000,000,000 from the coinbase plus 1,999,990,000 coming back.
  // Balance is still received less sent.
  EXPECT_EQ(a.State.Received, 4'999'990'000);
  EXPECT_EQ(a.State.Sent, 3'000'000'000);
  EXPECT_EQ(a.State.UTXOs, 1);
  EXPECT_EQ(ix->Address("B", 0, 10).Total, 1);
  EXPECT_FALSE(ix->LookupUTXO(pay.ID, 2));
  EXPECT_EQ(ix->Supply(), int64_t{1'000'000'000} + 1'999'990'000 + 1'000'000'000);
  EXPECT_EQ(ix->Height(), 2);
  EXPECT_EQ(ix->Tip()->Fees, 10'000);

  // Paging: skip beyond the history gives an empty page with the full length.
  auto beyond = ix->Address("A", 2, 10);
  EXPECT_TRUE(beyond.Known);
  EXPECT_EQ(beyond.Total, 2);
  EXPECT_TRUE(beyond.State.Hist.empty());
  // Skipping the newest entry, the payment at height 2, leaves the coinbase at height 1.
  auto second = ix->Address("A", 1, 1);
  ASSERT_EQ(second.State.Hist.size(), 1u);
  EXPECT_EQ(second.State.Hist[0].Height, 1);
  auto unknown = ix->Address("Q", 0, 10);
  EXPECT_FALSE(unknown.Known);
  EXPECT_EQ(unknown.Total, 0);

  // Ties by address; zero balances never appear.
  EXPECT_TRUE(ix->RichList(10) == (std::vector<RichEntry>{
                                      {"A", 1'999'990'000}, {"B", 1'000'000'000}, {"Z", 1'000'000'000}}));
  EXPECT_TRUE(ix->RichList(2) == (std::vector<RichEntry>{{"A", 1'999'990'000}, {"B", 1'000'000'000}}));
  EXPECT_TRUE(ix->RichList(0).empty());

  // FindTx compares the text exactly; TxHeight takes either case.
  std::string upper = pay.ID;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(ix->FindTx(pay.ID));
  EXPECT_EQ(ix->FindTx(pay.ID)->Height, 2);
  EXPECT_FALSE(ix->FindTx(upper));
  EXPECT_EQ(ix->TxHeight(upper), std::optional<int64_t>(2));
  // Not 64 hex digits, so the answer is empty rather than an error.
  EXPECT_FALSE(ix->TxHeight("12"));

  // Rollback then Append restores everything.
  View before = viewOf(*ix, Chain{{}, {}, {pay.ID}, {{pay.ID, 0}, {pay.ID, 1}}, {"A", "B", "Z"}});
  ASSERT_EQ(ix->Rollback().first, 2);
  EXPECT_FALSE(ix->Address("B", 0, 10).Known);
  ASSERT_TRUE(ix->Append(r2));
  EXPECT_TRUE(viewOf(*ix, Chain{{}, {}, {pay.ID}, {{pay.ID, 0}, {pay.ID, 1}}, {"A", "B", "Z"}}) == before);
}

TEST(Index, RecentAlgoShareAndWipe) {
  TempDir t;
  auto ix = *OpenIndex(t.dir());
  std::string prev;
  for (int h = 0; h < 10; ++h) {
    BlockRec r = simpleRec(h, prev);
    // Even heights get one algorithm and odd ones the other, so the tip at height 9 is "scrypt".
    r.Algo = h % 2 ? "scrypt" : "sha256d";
    ASSERT_TRUE(ix->Append(r));
    prev = r.Hash;
  }
  auto rec = ix->Recent(3, 5);
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0].Height, 5);
  EXPECT_EQ(rec[2].Height, 3);
  // Heights 1 and 0: the list ends at the genesis block, however many were asked for.
  EXPECT_EQ(ix->Recent(5, 1).size(), 2u);
  // A start above the tip or below zero means the tip.
  EXPECT_EQ(ix->Recent(2, 99)[0].Height, 9);
  EXPECT_EQ(ix->Recent(2, -1)[0].Height, 9);
  auto share = ix->AlgoShare(5);
  EXPECT_EQ(share.Looked, 5);
  // The window covers heights 9 to 5, of which 9, 7 and 5 are odd.
  EXPECT_EQ(share.Counts["scrypt"], 3);
  EXPECT_EQ(ix->AlgoShare(50).Looked, 10);
  EXPECT_EQ(ix->LastOfAlgo("sha256d", 3)->Height, 8);
  // A window of 1 looks at the tip alone, which has the other algorithm.
  EXPECT_FALSE(ix->LastOfAlgo("sha256d", 1));
  EXPECT_FALSE(ix->LastOfAlgo("x11", 100));
  EXPECT_EQ(ix->HeightOf(ix->Meta(4)->Hash), std::optional<int64_t>(4));
  // Wiping empties both the tables and the file, so a later open could not bring the old blocks
  // back.
  ASSERT_TRUE(ix->Wipe());
  EXPECT_EQ(ix->Height(), -1);
  EXPECT_EQ(fs::file_size(t.file()), 0u);
  EXPECT_TRUE(ix->Recent(5, -1).empty());
}

}  // namespace
}  // namespace quarlex::explorer
