/*
 * Checks transaction decoding, ids and sizes, and which error appears when input is cut or a count
 * is too large. A real coinbase gives fixed expected values, while SampleTx covers unusual ones.
 * The failure tests compare the message, and for counts also the reader's position, so they pin
 * down the order in which fields are read and checked.
 */
#include "core/types/tx.h"

#include <gtest/gtest.h>

#include "core/types/varint.h"
#include "internal/base/hex.h"

namespace quarlex::types {
namespace {

// Bitcoin's genesis coinbase transaction.
constexpr const char* kGenesisCoinbase =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff4d04ffff00"
    "1d0104455468652054696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e6b20"
    "6f66207365636f6e64206261696c6f757420666f722062616e6b73ffffffff0100f2052a01000000434104678afd"
    "b0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38c4f35504e51ec112de5c"
    "384df7ba0b8d578a4c702b6bf11d5fac00000000";

// Covers the edges of the format: a negative version and value, a long script, an input with
// default fields and an output with an empty script.
Tx SampleTx() {
  Tx tx;
  tx.Version = -2;
  TxIn a;
  a.Prev.TxID[0] = 9;
  a.Prev.Index = 3;
  a.ScriptSig = base::Bytes(300, 0xAA);  // needs a 3-byte length
  a.Sequence = 0xFFFFFFFE;
  tx.Inputs = {a, TxIn{}};
  tx.Outputs = {TxOut{-5, {0x76, 0xa9}}, TxOut{5000000000, {}}};
  tx.LockTime = 500000;
  return tx;
}

TEST(TxTest, GenesisCoinbaseDecodesAndHashes) {
  base::Bytes raw = *base::HexDecode(kGenesisCoinbase);
  base::Reader r(raw);
  auto tx = DeserializeTx(r);
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_TRUE(r.Empty());
  EXPECT_TRUE(tx->IsCoinbase());
  ASSERT_EQ(tx->Outputs.size(), 1u);
  // The value's bytes 00f2052a01000000, read low byte first, are 0x12a05f200.
  EXPECT_EQ(tx->Outputs[0].Value, 5000000000);
  EXPECT_EQ(tx->Bytes(), raw);
  EXPECT_EQ(tx->SerializeSize(), raw.size());
  EXPECT_EQ(tx->TxID().String(),
            "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b");
}

TEST(TxTest, RoundTripLeavesTrailingBytes) {
  Tx tx = SampleTx();
  base::Bytes b = tx.Bytes();
  EXPECT_EQ(tx.SerializeSize(), b.size());
  b.push_back(0x01);
  base::Reader r(b);
  auto back = DeserializeTx(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tx);
  // The extra byte must be left for whatever is read next.
  EXPECT_EQ(r.Remaining(), 1u);
  EXPECT_FALSE(back->IsCoinbase());
}

// The shortest form is 10 bytes: version, two zero counts and lock time.
TEST(TxTest, ZeroInputsAndOutputsDecode) {
  base::Bytes b = *base::HexDecode(
      "01000000"
      "00"
      "00"
      "00000000");
  base::Reader r(b);
  auto tx = DeserializeTx(r);
  ASSERT_TRUE(tx);
  EXPECT_TRUE(tx->Inputs.empty());
  EXPECT_TRUE(tx->Outputs.empty());
  EXPECT_FALSE(tx->IsCoinbase());
}

TEST(TxTest, CountLimitsFireBeforeReading) {
  struct Case {
    const char* hex;
    bool pad;  // data follows the count
    const char* err;
    size_t pos;  // where reading stopped
  } cases[] = {
      {"01000000"
       "fe01001000",
       true, "tx: bad input count", 9},
      {"01000000", false, "tx: bad input count", 4},
      {"01000000"
       "fd",
       false, "tx: bad input count", 5},
      {"01000000"
       "00"
       "fe01001000",
       true, "tx: bad output count", 10},
      {"01000000"
       "00",
       false, "tx: bad output count", 5},
  };
  // In fe01001000 the four bytes after fe are 0x00100001, one above the limit. The version takes 4
  // bytes and this count 5, so reading stops at 9, or at 10 when a zero input count comes first. A
  // lone fd is consumed before its missing value is noticed, which gives 5.
  for (const Case& c : cases) {
    base::Bytes b = *base::HexDecode(c.hex);
    // With data after the count, the failure can only come from the limit and not from running out
    // of input.
    if (c.pad) b.resize(b.size() + 64, 0);
    base::Reader r(b);
    auto tx = DeserializeTx(r);
    ASSERT_FALSE(tx) << c.hex;
    EXPECT_EQ(tx.error().Message(), c.err) << c.hex;
    EXPECT_EQ(r.Pos(), c.pos) << c.hex;
  }
}

TEST(TxTest, MaxCountIsAccepted) {
  base::Writer w;
  w.WriteI32(1);
  // The limit itself is allowed; only a larger count is refused.
  WriteVarInt(w, MaxTxInputs);
  base::Reader r(w.Data());
  // The count passes; the first input then finds no data.
  EXPECT_EQ(DeserializeTx(r).error().Message(), "EOF");
}

TEST(TxTest, TruncationReturnsReaderError) {
  base::Bytes full = SampleTx().Bytes();
  // Every proper prefix fails; a cut on a field boundary gives "EOF", inside a
  // field "unexpected EOF" (or the count error when the cut hits a count).
  size_t boundaries[] = {0, 5, 5 + 32, 5 + 32 + 4 + 1, 5 + 32 + 4 + 3 + 300};
  // The cut at 42 falls after the first byte of the 3-byte script length. The rest of the length
  // is read separately and finds nothing, hence "EOF". The cut at 344 comes just before the
  // sequence.
  for (size_t n : boundaries) {
    base::Reader r{std::span(full).first(n)};
    EXPECT_EQ(DeserializeTx(r).error().Message(), "EOF") << n;
  }
  // These cuts fall within the version, the previous id, its index, the script and the lock time,
  // leaving part of the field each time.
  size_t inside[] = {2, 5 + 10, 5 + 32 + 2, 5 + 32 + 4 + 3 + 100, full.size() - 1};
  for (size_t n : inside) {
    base::Reader r{std::span(full).first(n)};
    EXPECT_EQ(DeserializeTx(r).error().Message(), "unexpected EOF") << n;
  }
  for (size_t n = 0; n < full.size(); ++n) {
    base::Reader r{std::span(full).first(n)};
    EXPECT_FALSE(DeserializeTx(r)) << n;
  }
}

TEST(TxTest, ScriptLimitErrorIsUnchanged) {
  base::Writer w;
  w.WriteI32(1);
  WriteVarInt(w, 0);
  WriteVarInt(w, 1);
  w.WriteI64(1);
  // No script bytes follow, so this message shows that the length is refused before the script is
  // read.
  WriteVarInt(w, MaxVarBytesLen + 1);
  base::Reader r(w.Data());
  EXPECT_EQ(DeserializeTx(r).error().Message(), "varbytes too long");
}

TEST(TxTest, CoinbaseAndNullOutPoint) {
  OutPoint null{Hash{}, 0xFFFFFFFF};
  EXPECT_TRUE(null.IsNull());
  OutPoint idx0{Hash{}, 0};
  EXPECT_FALSE(idx0.IsNull());
  OutPoint nonzero = null;
  // One nonzero byte in the id is enough, even with the index at 0xFFFFFFFF.
  nonzero.TxID[5] = 1;
  EXPECT_FALSE(nonzero.IsNull());

  Tx tx;
  tx.Inputs = {TxIn{null, {}, 0}};
  EXPECT_TRUE(tx.IsCoinbase());
  tx.Inputs.push_back(TxIn{null, {}, 0});
  EXPECT_FALSE(tx.IsCoinbase());  // exactly one input
  // A single input does not suffice: with index 0 it is not null, although its id is zero.
  tx.Inputs = {TxIn{idx0, {}, 0}};
  EXPECT_FALSE(tx.IsCoinbase());
}

}  // namespace
}  // namespace quarlex::types
