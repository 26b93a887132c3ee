#include <gtest/gtest.h>

#include <string>

#include "internal/base/hex.h"
#include "pow/equihash/test_util.h"
#include "pow/equihash/zcash.h"
#include "pow/equihash/zcash_reader.h"

namespace quarlex::pow::equihash {
namespace {

using namespace testutil;

// Header, group id, branch id, lock time and expiry of a version 5 or 6
// transaction.
base::Bytes TxHead(uint32_t version) {
  base::Bytes b;
  Put32(b, version | 0x80000000u);
  Put32(b, version == 5 ? kZcashGroupV5 : kZcashGroupV6);
  Put32(b, 0xC2D6D0B4);
  Put32(b, 0x11223344);
  Put32(b, 0x55667788);
  return b;
}

// A transaction without transparent parts and with one Sapling spend under
// the given anchor; empty Orchard (and Ironwood) bundles.
base::Bytes OneSpendTx(uint32_t version, uint8_t anchor) {
  base::Bytes b = TxHead(version);
  b.push_back(0);  // inputs
  b.push_back(0);  // outputs
  b.push_back(1);  // one spend
  for (int i = 0; i < 96; ++i) b.push_back(static_cast<uint8_t>(i * 7 + 1));
  b.push_back(0);                    // no outputs
  PutFill(b, 8, 0x05);               // value balance
  PutFill(b, 32, anchor);            // anchor
  PutFill(b, 256 + 64, 0xab);        // spend proof and signature, binding signature
  b.push_back(0);                    // Orchard actions
  if (version == 6) b.push_back(0);  // Ironwood actions
  return b;
}

TEST(ZcashTxID, Zip244VersionFiveVectors) {
  rapidjson::Document d = LoadJson("testdata/zcash_zip244_txid.json");
  ASSERT_EQ(d["cases"].Size(), 6u);
  for (const auto& c : d["cases"].GetArray()) {
    const base::Bytes raw = Hex(c["tx"].GetString());
    auto tx = ParseZcashTx(raw);
    ASSERT_TRUE(tx.has_value()) << c["index"].GetInt() << ": " << tx.error().Message();
    EXPECT_EQ(tx->Version, 5u);
    EXPECT_EQ(tx->Raw, raw);
    EXPECT_EQ(base::HexEncode(tx->TxID()), c["txid"].GetString()) << c["index"].GetInt();
  }
}

// Random edits of the published transactions (changed, inserted and deleted
// bytes): every variant is read without crashing or reading out of bounds,
// and one that is accepted was read whole.
TEST(ZcashTxID, EditedVectorsAreReadSafely) {
  rapidjson::Document d = LoadJson("testdata/zcash_zip244_txid.json");
  uint64_t rng = 0x7a63617368ull;
  auto next = [&rng] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  int accepted = 0;
  for (const auto& c : d["cases"].GetArray()) {
    const base::Bytes raw = Hex(c["tx"].GetString());
    for (int i = 0; i < 400; ++i) {
      base::Bytes b = raw;
      for (int e = 1 + static_cast<int>(next() % 3); e > 0 && !b.empty(); --e) {
        const auto at = static_cast<std::ptrdiff_t>(next() % b.size());
        switch (next() % 4) {
          case 0:
            b.erase(b.begin() + at);
            break;
          case 1:
            b.insert(b.begin() + at, static_cast<uint8_t>(next()));
            break;
          default:
            b[static_cast<size_t>(at)] ^= static_cast<uint8_t>(1 + next() % 255);
        }
      }
      auto tx = ParseZcashTx(b);
      if (!tx) continue;
      ++accepted;
      EXPECT_EQ(tx->Raw, b);
    }
  }
  EXPECT_GT(accepted, 0) << "edits inside signatures and proofs keep the layout";
}

// The published version 6 vectors carry a placeholder version group id, so
// they are read past the version table, the way readZcashTx would.
base::Result<ZcashTx> ReadV6(base::ByteView raw, size_t* left) {
  reader r(raw);
  const uint32_t header = r.u32();
  ZcashTx tx;
  tx.Overwintered = true;
  tx.Version = header & 0x7fffffff;
  tx.VersionGroupID = r.u32();
  EXPECT_EQ(tx.Version, 6u);
  auto got = readTxV5V6(r, tx, 0);
  *left = r.left();
  return got;
}

TEST(ZcashTxID, VersionSixVectors) {
  rapidjson::Document d = LoadJson("testdata/zcash_v6_txid.json");
  ASSERT_EQ(d["cases"].Size(), 2u);
  for (const auto& c : d["cases"].GetArray()) {
    base::Bytes raw = Hex(c["tx"].GetString());
    size_t left = 0;
    auto got = ReadV6(raw, &left);
    ASSERT_TRUE(got.has_value()) << c["scenario"].GetString() << ": " << got.error().Message();
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(got->Raw, raw);
    EXPECT_EQ(base::HexEncode(got->TxID()), c["txid"].GetString()) << c["scenario"].GetString();
    if (got->SaplingSpends == 1) {
      // One spend and no outputs: the anchor sits at bytes 128..159. It is
      // read but does not enter the version 6 id.
      raw[140] ^= 0xff;
      auto other = ReadV6(raw, &left);
      ASSERT_TRUE(other.has_value());
      EXPECT_EQ(other->TxID(), got->TxID());
    }
  }
}

// The shortest transactions: only the header digest is not a digest of
// nothing. Ids computed with Python's hashlib.blake2b.
TEST(ZcashTxID, EmptyTwins) {
  auto v5 = ParseZcashTx(Hex("050000800a27a726b4d0d6c244332211887766550000000000"));
  ASSERT_TRUE(v5.has_value()) << v5.error().Message();
  EXPECT_EQ(v5->ConsensusBranchID, 0xC2D6D0B4u);
  EXPECT_EQ(v5->LockTime, 0x11223344u);
  EXPECT_EQ(v5->ExpiryHeight, 0x55667788u);
  EXPECT_EQ(base::HexEncode(v5->TxID()),
            "c97a1e911892509b6457f3aa6839a6c10811448160adbc5a91d566122635c1b3");
  auto v6 = ParseZcashTx(Hex("0600008098b684d8b4d0d6c24433221188776655000000000000"));
  ASSERT_TRUE(v6.has_value()) << v6.error().Message();
  EXPECT_EQ(base::HexEncode(v6->TxID()),
            "484f948ccb358e0cf9235e0ec1eb7be7b6db6c8527cf481b7b66969ed5a5cfe0");
  // The version 5 form read as version 6 lacks the Ironwood count.
  auto cut =
      ParseZcashTx(Hex("0600008098b684d8b4d0d6c2443322118877665500000000"
                       "00"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), ErrZcashTruncated);
}

TEST(ZcashTxID, SaplingAnchorCountsOnlyInVersionFive) {
  auto a5 = ParseZcashTx(OneSpendTx(5, 0x11));
  auto b5 = ParseZcashTx(OneSpendTx(5, 0x22));
  auto a6 = ParseZcashTx(OneSpendTx(6, 0x11));
  auto b6 = ParseZcashTx(OneSpendTx(6, 0x22));
  ASSERT_TRUE(a5 && b5 && a6 && b6);
  EXPECT_EQ(a5->SaplingSpends, 1u);
  EXPECT_EQ(a6->SaplingSpends, 1u);
  EXPECT_NE(a5->TxID(), b5->TxID());
  EXPECT_EQ(a6->TxID(), b6->TxID());
  // Cut anywhere, the same bytes are refused as truncated.
  base::Bytes raw = OneSpendTx(6, 0x11);
  for (size_t n : {raw.size() - 1, raw.size() - 2, raw.size() - 65, size_t{30}}) {
    auto t = ParseZcashTx(base::ByteView(raw).first(n));
    ASSERT_FALSE(t.has_value()) << n;
    EXPECT_EQ(t.error(), ErrZcashTruncated) << n;
  }
}

TEST(ZcashTxID, OrchardBundleBounds) {
  // 65537 actions are refused even when all their bytes are present.
  base::Bytes big = TxHead(5);
  big.insert(big.end(), {0, 0, 0, 0});  // transparent, Sapling
  big.insert(big.end(), {0xfe, 0x01, 0x00, 0x01, 0x00});
  PutFill(big, 65537 * size_t{820} + 1 + 8 + 32 + 1 + 65538 * 64, 0);
  auto t = ParseZcashTx(big);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), ErrZcashTruncated);

  // One action whose proof length exceeds the bytes left.
  base::Bytes one = TxHead(5);
  one.insert(one.end(), {0, 0, 0, 0, 1});
  PutFill(one, 820 + 1 + 8 + 32, 0x33);
  one.insert(one.end(), {0xfd, 0x00, 0x02});  // 512 bytes of proof
  PutFill(one, 511, 0);
  auto p = ParseZcashTx(one);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), ErrZcashTruncated);
  // With the proof, the signatures and the binding signature it parses.
  PutFill(one, 1 + 64 + 64, 0);
  auto ok = ParseZcashTx(one);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->OrchardActions, 1u);
}

}  // namespace
}  // namespace quarlex::pow::equihash
