/*
 * Tests the variable-length integers, byte strings and counts by writing to a buffer, comparing
 * with hex literals and reading back. Tables of cases sit at the limits where the encoded form,
 * the number of chunks or the error message changes. Checks of the reader's position show how much
 * input a call consumed.
 */
#include "core/types/varint.h"

#include <gtest/gtest.h>

#include "internal/base/hex.h"

namespace quarlex::types {
namespace {

// The decode result is dereferenced without a test, so s has to be valid hex.
base::Bytes Hex(std::string_view s) { return *base::HexDecode(s); }

TEST(VarIntTest, WritesShortestForm) {
  // Pairs such as 252 and 253, or 0xFFFF and 65536, lie on either side of a change of form.
  struct Case {
    int64_t n;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fdfd00"},
      {0xFFFF, "fdffff"},
      {65536, "fe00000100"},
      {0xFFFFFFFF, "feffffffff"},
      {0x100000000, "ff0000000001000000"},
      {-1, "ffffffffffffffffff"},  // compared as unsigned
  };
  for (const Case& c : cases) {
    base::Writer w;
    WriteVarInt(w, c.n);
    EXPECT_EQ(base::HexEncode(w.Data()), c.hex) << c.n;
    EXPECT_EQ(VarIntSize(static_cast<uint64_t>(c.n)), w.Size()) << c.n;
    base::Reader r(w.Data());
    auto back = ReadVarInt(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, static_cast<uint64_t>(c.n));
    // Leftover bytes would mean that writer and reader disagree on the length of the form.
    EXPECT_TRUE(r.Empty());
  }
}

TEST(VarIntTest, ReadsNonMinimalForms) {
  struct Case {
    const char* hex;
    uint64_t want;
  } cases[] = {
      {"fd0500", 5},
      {"fe05000000", 5},
      {"ff0500000000000000", 5},
      {"ff0807060504030201", 0x0102030405060708},
  };
  for (const Case& c : cases) {
    base::Bytes b = Hex(c.hex);
    base::Reader r(b);
    auto v = ReadVarInt(r);
    ASSERT_TRUE(v) << c.hex;
    EXPECT_EQ(*v, c.want);
  }
}

TEST(VarIntTest, TruncatedInput) {
  struct Case {
    const char* hex;
    const char* err;
  } cases[] = {
      {"", "EOF"},
      {"fd", "EOF"},  // the integer after the prefix gets no byte
      {"fd05", "unexpected EOF"},
      {"fe050000", "unexpected EOF"},
      {"ff", "EOF"},
      {"ff01020304050607", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    base::Bytes b = Hex(c.hex);
    base::Reader r(b);
    auto v = ReadVarInt(r);
    ASSERT_FALSE(v) << c.hex;
    EXPECT_EQ(v.error().Message(), c.err) << c.hex;
  }
}

TEST(VarBytesTest, RoundTripAndLeavesTrailingBytes) {
  // 252 and 253 change the prefix size, 65536 fills exactly one chunk, and 200000 needs four:
  // three full ones and 3392 bytes.
  for (size_t len :
       {size_t{0}, size_t{1}, size_t{252}, size_t{253}, size_t{65536}, size_t{200000}}) {
    base::Bytes payload(len);
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    base::Writer w;
    WriteVarBytes(w, payload);
    // A byte that does not belong to the string; it must still be unread afterwards.
    w.WriteU8(0xEE);
    base::Reader r(w.Data());
    auto back = ReadVarBytes(r);
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, payload);
    EXPECT_EQ(r.Remaining(), 1u);
  }
}

TEST(VarBytesTest, LengthLimit) {
  // The longest accepted length is read in full.
  base::Writer ok;
  WriteVarInt(ok, MaxVarBytesLen);
  base::Bytes data = ok.Take();
  data.resize(data.size() + MaxVarBytesLen, 0x5A);
  base::Reader r(data);
  auto got = ReadVarBytes(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), MaxVarBytesLen);
  EXPECT_TRUE(r.Empty());

  // One more fails right after the length, before any data is read.
  base::Writer bad;
  WriteVarInt(bad, MaxVarBytesLen + 1);
  // Data is present, so the failure comes from the limit and not from a short source.
  bad.WriteBytes(base::Bytes(100, 0));
  base::Reader r2(bad.Data());
  auto err = ReadVarBytes(r2);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "varbytes too long");
  // 0x2000001 is encoded as 0xFE and four bytes, hence position 5.
  EXPECT_EQ(r2.Pos(), 5u);
}

TEST(VarBytesTest, ShortData) {
  struct Case {
    uint64_t declared;
    // With 65537 bytes present the first chunk succeeds and the second finds one of its ten bytes.
    size_t present;
    const char* err;
  } cases[] = {
      {10, 0, "EOF"},
      {10, 9, "unexpected EOF"},
      {65536 + 10, 65536, "EOF"},  // the second chunk gets no byte
      {65536 + 10, 65537, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    base::Writer w;
    WriteVarInt(w, static_cast<int64_t>(c.declared));
    w.WriteBytes(base::Bytes(c.present, 1));
    base::Reader r(w.Data());
    auto got = ReadVarBytes(r);
    ASSERT_FALSE(got) << c.declared << " " << c.present;
    EXPECT_EQ(got.error().Message(), c.err) << c.declared << " " << c.present;
  }
}

TEST(ReadCountTest, UnreadableAndTooLarge) {
  base::Bytes empty;
  base::Reader r(empty);
  auto a = ReadCount(r, 10, "x: bad count");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "x: bad count");
  // The message is the caller's text, yet the read error can still be identified through the
  // wrapping.
  EXPECT_TRUE(a.error().Is(base::ErrEOF));

  base::Bytes eleven = {11};
  base::Reader r2(eleven);
  auto b = ReadCount(r2, 10, "x: bad count");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "x: bad count");

  // The limit is inclusive: 10 passes where 11 failed.
  base::Bytes ten = {10};
  base::Reader r3(ten);
  EXPECT_EQ(ReadCount(r3, 10, "x: bad count").value(), 10u);
}

}  // namespace
}  // namespace quarlex::types
