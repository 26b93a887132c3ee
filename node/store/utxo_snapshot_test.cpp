/*
 * Checks saving and loading of the coin set's snapshot file, both byte by byte and as a round
 * trip. Most cases build a set with Fill, save it into a temporary directory, then load it back,
 * in one case after damaging the file. Body and WriteSnapshot work as a pair: one strips the
 * digest from a saved file, the other adds a fresh one, so that an altered body gets past the
 * checksum and reaches the later checks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/base/hex.h"
#include "internal/base/sha256.h"
#include "node/store/file.h"
#include "node/store/test_util.h"
#include "node/store/utxo.h"

namespace quarlex::store {
namespace {

using testutil::TempDir;
namespace fs = std::filesystem;

// Collects into an ordered map, so two sets compare equal whatever order their tables are walked
// in.
std::map<types::OutPoint, UtxoEntry> Dump(const UtxoSet& s) {
  std::map<types::OutPoint, UtxoEntry> c;
  s.ForEach([&](const types::OutPoint& o, const UtxoEntry& e) { c.emplace(o, e); });
  return c;
}

// A set holding n outputs of one coinbase, applied at height 5.
void Fill(UtxoSet& s, int n) {
  types::Tx cb;
  cb.Inputs = {types::TxIn{types::OutPoint{types::Hash{}, 0xFFFFFFFF}, {}, 0}};
  for (int i = 0; i < n; ++i) {
    // Script lengths run from 0 to 39 and then repeat, so empty scripts are covered; output 41 has
    // value 41000 and a one-byte script.
    cb.Outputs.push_back(types::TxOut{i * 1000, base::Bytes(static_cast<size_t>(i % 40), 0x51)});
  }
  types::Block b;
  b.Txs = {cb};
  ASSERT_TRUE(s.ApplyBlock(b, 5));
}

// Writes body plus its SHA-256 as the snapshot file.
void WriteSnapshot(const TempDir& dir, const base::Bytes& body) {
  base::Bytes file = body;
  auto d = base::Sha256(body);
  file.insert(file.end(), d.begin(), d.end());
  auto f = File::Open(dir / "utxo.snap", O_WRONLY | O_CREAT | O_TRUNC).value();
  ASSERT_TRUE(f.WriteAt(file, 0));
}

base::Bytes Body(const TempDir& dir) {
  base::Bytes file = ReadFile(dir / "utxo.snap").value();
  file.resize(file.size() - 32);
  return file;
}

TEST(SnapshotTest, EmptySetGoldenBytes) {
  TempDir dir;
  UtxoSet s;
  ASSERT_TRUE(s.SaveSnapshot(dir.Path()));
  base::Bytes file = ReadFile(dir / "utxo.snap").value();
  ASSERT_EQ(file.size(), 88u);
  // In hex: 8 magic bytes, a tip of 32 zero bytes, height -1 as eight ff bytes and a count of 0,
  // together 56 bytes.
  std::string body =
      "515554584f534e31" + std::string(64, '0') + "ffffffffffffffff" + "0000000000000000";
  EXPECT_EQ(base::HexEncode(std::span(file).first(56)), body);
  auto digest = base::Sha256(std::span(file).first(56));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), file.begin() + 56));
  EXPECT_FALSE(fs::exists(dir / "utxo.snap.tmp"));
  EXPECT_EQ(fs::status(dir / "utxo.snap").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  UtxoSet back;
  // Starts non-empty, so the load has to replace the old coins rather than add to them.
  Fill(back, 3);
  ASSERT_TRUE(back.LoadSnapshot(dir.Path()));
  EXPECT_EQ(back.Len(), 0u);
  EXPECT_EQ(back.Tip(), (std::pair<types::Hash, int64_t>{types::Hash{}, -1}));
}

TEST(SnapshotTest, RoundTrip) {
  TempDir dir;
  UtxoSet s;
  Fill(s, 500);
  ASSERT_TRUE(s.SaveSnapshot(dir.Path()));
  UtxoSet back;
  ASSERT_TRUE(back.LoadSnapshot(dir.Path()));
  EXPECT_EQ(Dump(back), Dump(s));
  EXPECT_EQ(back.Tip(), s.Tip());
  // Saving again replaces the file whole.
  ASSERT_TRUE(back.SaveSnapshot(dir.Path()));
  UtxoSet third;
  ASSERT_TRUE(third.LoadSnapshot(dir.Path()));
  EXPECT_EQ(third.Len(), 500u);
}

TEST(SnapshotTest, DamagedFiles) {
  TempDir dir;
  UtxoSet s;
  Fill(s, 3);
  ASSERT_TRUE(s.SaveSnapshot(dir.Path()));
  const base::Bytes good = ReadFile(dir / "utxo.snap").value();
  const base::Bytes body = Body(dir);

  // Flips one bit in each byte in turn, magic and digest included. The digest is compared before
  // anything else is read, so every position gives the same message.
  for (size_t i = 0; i < good.size(); ++i) {
    base::Bytes bad = good;
    bad[i] ^= 0x10;
    auto f = File::Open(dir / "utxo.snap", O_WRONLY | O_TRUNC).value();
    ASSERT_TRUE(f.WriteAt(bad, 0));
    EXPECT_EQ(s.LoadSnapshot(dir.Path()).error().Message(), "utxo snapshot: checksum mismatch")
        << i;
  }

  struct Case {
    const char* name;
    base::Bytes body;
    const char* err;
  };
  base::Bytes magic = body;
  magic[7] = '2';
  base::Bytes more = body, fewer = body;
  // The count sits at offset 48, after 8 + 32 + 8 bytes. The body has 3 entries: a count of 4 runs
  // out of data, a count of 2 leaves one entry over.
  base::StoreLE64(more.data() + 48, 4);
  base::StoreLE64(fewer.data() + 48, 2);
  base::Bytes huge = body;
  base::StoreLE64(huge.data() + 48, ~0ull);
  // In the first case 55 bytes plus the 32-byte digest make 87, one below the minimum of 88.
  Case cases[] = {
      {"short", base::Bytes(55, 0), "utxo snapshot: short"},
      {"magic", magic, "utxo snapshot: bad magic"},
      {"count above", more, "utxo snapshot: EOF"},
      {"forged count", huge, "utxo snapshot: EOF"},
      {"count below", fewer, "utxo snapshot: trailing data"},
  };
  for (const Case& c : cases) {
    WriteSnapshot(dir, c.body);
    auto st = s.LoadSnapshot(dir.Path());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.err) << c.name;
    EXPECT_EQ(s.Len(), 3u) << c.name;  // a failed load changes nothing
  }
  WriteSnapshot(dir, more);
  // The prefix that LoadSnapshot adds to the message must keep the underlying error identifiable.
  EXPECT_TRUE(s.LoadSnapshot(dir.Path()).error().Is(base::ErrEOF));
}

TEST(SnapshotTest, MissingFile) {
  TempDir dir;
  UtxoSet s;
  auto st = s.LoadSnapshot(dir.Path());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotExist));
}

}  // namespace
}  // namespace quarlex::store
