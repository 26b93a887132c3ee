/*
 * Checks that blocks and merged-mining proofs survive a trip through bytes, and that bad counts
 * and cut-off input are refused with the expected message. Most block tests build a block with
 * SimpleTx, write it, read it back through a base::Reader and compare. The proof tests call
 * DeserializeAuxPow directly, on bytes from SampleAuxPow or on fields written by hand. The
 * reader's position is checked as well, since callers depend on where decoding stops.
 */
#include "core/types/block.h"

#include <gtest/gtest.h>

#include "core/types/varint.h"
#include "internal/base/hex.h"

namespace quarlex::types {
namespace {

// Bitcoin's genesis block: header, one transaction.
constexpr const char* kGenesisBlock =
    "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac7"
    "2c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c0101000000010000000000"
    "000000000000000000000000000000000000000000000000000000ffffffff4d04ffff001d0104455468652054"
    "696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e6b206f66207365636f6e"
    "64206261696c6f757420666f722062616e6b73ffffffff0100f2052a01000000434104678afdb0fe5548271967"
    "f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38c4f35504e51ec112de5c384df7ba0b8d"
    "578a4c702b6bf11d5fac00000000";

// The tag becomes the single byte of the input script, so different tags give transactions with
// different bytes and ids.
Tx SimpleTx(uint8_t tag) {
  Tx tx;
  tx.Version = 1;
  tx.Inputs = {TxIn{OutPoint{Hash{}, 0xFFFFFFFF}, {tag}, 0xFFFFFFFF}};
  tx.Outputs = {TxOut{50, {0x51}}};
  return tx;
}

// Nonzero bytes sit at opposite ends of different branch entries, and the index has four distinct
// bytes, so a shifted, swapped or byte-reversed field breaks the comparison after a round trip.
AuxPow SampleAuxPow() {
  AuxPow a;
  a.ParentCoinbase = {1, 2, 3};
  a.CoinbaseBranch.resize(2);
  a.CoinbaseBranch[1][0] = 0x77;
  a.CoinbaseIndex = 0x01020304;
  a.ChainBranch.resize(1);
  a.ChainBranch[0][31] = 0x88;
  a.ChainIndex = 5;
  a.ParentHeader = base::Bytes(80, 0x42);
  a.ParentChainTag = {'b', 't', 'c', 0, 0, 0, 0, 1};
  return a;
}

TEST(BlockTest, BitcoinGenesisBlock) {
  base::Bytes raw = *base::HexDecode(kGenesisBlock);
  base::Reader r(raw);
  auto b = DeserializeBlock(r);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(r.Empty());
  EXPECT_FALSE(b->AuxPow);
  EXPECT_EQ(b->Hash().String(), "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
  // With one transaction the root is that transaction's id itself, with no further hashing.
  EXPECT_EQ(b->TxMerkleRoot(), b->Header.MerkleRoot);
  EXPECT_EQ(b->Bytes(), raw);
}

TEST(BlockTest, FlaggedBlockWithoutProofWritesEmptyProof) {
  Block b;
  // Bit 16 is set, so the header announces a proof although the block holds none.
  b.Header.Version = 0x20010000;
  b.Txs = {SimpleTx(1)};
  base::Bytes bytes = b.Bytes();
  EXPECT_FALSE(b.AuxPow);  // the block itself is not changed
  EXPECT_EQ(base::HexEncode(std::span(bytes).subspan(HeaderSize, EmptyAuxPowSize)),
            "0000000000000000000000000000000000000000");
  // The 1 is the transaction count, which takes one byte for a single transaction.
  EXPECT_EQ(bytes.size(), HeaderSize + EmptyAuxPowSize + 1 + SimpleTx(1).SerializeSize());

  base::Reader r(bytes);
  auto back = DeserializeBlock(r);
  ASSERT_TRUE(back);
  // The proof comes back present but empty, while b holds none. The two blocks are therefore not
  // equal, and the parts are compared one by one.
  ASSERT_TRUE(back->AuxPow);
  EXPECT_EQ(*back->AuxPow, AuxPow{});
  EXPECT_EQ(back->Txs, b.Txs);
}

TEST(BlockTest, ProofWrittenOnlyWithFlag) {
  Block b;
  // Bit 16 is set again, and bits 8-11 hold 4.
  b.Header.Version = 0x20010400;
  b.AuxPow = SampleAuxPow();
  b.Txs = {SimpleTx(1), SimpleTx(2)};
  base::Bytes bytes = b.Bytes();
  base::Reader r(bytes);
  auto back = DeserializeBlock(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);

  // With the flag clear the held proof is not written and none is read.
  b.Header.Version = 0x20000400;
  base::Bytes plain = b.Bytes();
  // The two versions differ only in bit 16 and the header has a fixed size, so the whole
  // difference in length is the proof.
  EXPECT_EQ(plain.size(), bytes.size() - b.AuxPow->Bytes().size());
  base::Reader r2(plain);
  auto back2 = DeserializeBlock(r2);
  ASSERT_TRUE(back2);
  EXPECT_FALSE(back2->AuxPow);
  EXPECT_EQ(back2->Txs, b.Txs);
}

TEST(BlockTest, TrailingBytesLeftUnread) {
  Block b;
  b.Txs = {SimpleTx(3)};
  base::Bytes bytes = b.Bytes();
  bytes.insert(bytes.end(), {9, 9, 9});
  base::Reader r(bytes);
  ASSERT_TRUE(DeserializeBlock(r));
  // The default version is 0, so no proof is read, and the three added bytes must remain for the
  // next read.
  EXPECT_EQ(r.Remaining(), 3u);
}

TEST(BlockTest, TxCountLimit) {
  struct Case {
    uint64_t count;
    const char* err;
  } cases[] = {
      {MaxBlockTxs + 1, "block: bad tx count"},
      {~0ull, "block: bad tx count"},
      {MaxBlockTxs, "EOF"},  // accepted; the first transaction finds no data
  };
  for (const Case& c : cases) {
    base::Writer w;
    Header{}.Serialize(w);
    // The cast turns ~0ull into -1. The expected error shows that such a count is refused as too
    // large and not taken for a small or negative number.
    WriteVarInt(w, static_cast<int64_t>(c.count));
    base::Reader r(w.Data());
    auto b = DeserializeBlock(r);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), c.err);
  }
  // Eighty zero bytes form a valid header with a clear flag. The count is then missing, which
  // gives the count's own error and not "EOF".
  base::Bytes headerOnly(HeaderSize, 0);
  base::Reader r(headerOnly);
  EXPECT_EQ(DeserializeBlock(r).error().Message(), "block: bad tx count");
}

TEST(AuxPowTest, EmptyProofIsTwentyBytes) {
  EXPECT_EQ(AuxPow{}.Bytes().size(), EmptyAuxPowSize);
  AuxPow a = SampleAuxPow();
  base::Bytes bytes = a.Bytes();
  base::Reader r(bytes);
  auto back = DeserializeAuxPow(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  EXPECT_TRUE(r.Empty());
}

TEST(AuxPowTest, BranchLimits) {
  struct Case {
    uint64_t coinbase, chain;
    const char* err;  // nullptr: decodes
  } cases[] = {
      {64, 30, nullptr},
      {65, 0, "auxpow: bad coinbase branch"},
      {0, 31, "auxpow: bad chain branch"},
      {0xFFFFFFFF, 0, "auxpow: bad coinbase branch"},
  };
  // The proof is written field by field, because the declared counts must be able to exceed what
  // is really there.
  for (const Case& c : cases) {
    base::Writer w;
    WriteVarBytes(w, {});
    WriteVarInt(w, static_cast<int64_t>(c.coinbase));
    // Marks the spot just past the coinbase branch count, where a refused count must leave the
    // reader.
    size_t before = w.Size();
    // Hashes are written only for counts within the limit: 32 * 0xFFFFFFFF bytes would be about
    // 137 GB.
    if (c.coinbase <= MaxCoinbaseBranch) w.WriteBytes(base::Bytes(32 * c.coinbase, 1));
    w.WriteU32(0);
    WriteVarInt(w, static_cast<int64_t>(c.chain));
    if (c.chain <= MaxChainBranch) w.WriteBytes(base::Bytes(32 * c.chain, 2));
    w.WriteU32(0);
    WriteVarBytes(w, {});
    w.WriteBytes(base::Bytes(8, 0));
    base::Reader r(w.Data());
    auto a = DeserializeAuxPow(r);
    if (c.err == nullptr) {
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ(a->CoinbaseBranch.size(), c.coinbase);
      EXPECT_EQ(a->ChainBranch.size(), c.chain);
      EXPECT_TRUE(r.Empty());
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), c.err);
      if (c.coinbase > MaxCoinbaseBranch) {
        EXPECT_EQ(r.Pos(), before);
      }
    }
  }
}

TEST(AuxPowTest, TruncatedProofs) {
  base::Bytes full = SampleAuxPow().Bytes();
  // The loop stops short of the full length, so the complete proof, which does decode, is left
  // out.
  for (size_t n = 0; n < full.size(); ++n) {
    base::Reader r{std::span(full).first(n)};
    EXPECT_FALSE(DeserializeAuxPow(r)) << n;
  }
  // The proof ends with its 8-byte tag. Dropping 3 bytes leaves 5 of them, so the cut falls inside
  // a field.
  base::Reader tagCut{std::span(full).first(full.size() - 3)};
  EXPECT_EQ(DeserializeAuxPow(tagCut).error().Message(), "unexpected EOF");
  // Cut right after the coinbase: the branch count is unreadable.
  base::Reader countCut{std::span(full).first(4)};
  // The four bytes are the length 3 and the three coinbase bytes.
  EXPECT_EQ(DeserializeAuxPow(countCut).error().Message(), "auxpow: bad coinbase branch");
}

}  // namespace
}  // namespace quarlex::types
