/*
 * Pins the writer's byte order and the way the reader tells an exhausted source from a field cut
 * short, with zero-length reads succeeding even on an empty source.
 */
#include "internal/base/bytes.h"

#include <gtest/gtest.h>

namespace quarlex::base {
namespace {

TEST(Writer, LittleEndian) {
  Writer w;
  w.WriteU8(1);
  w.WriteU16(0x0302);
  w.WriteU32(0x07060504);
  w.WriteI64(-2);
  // -2 as a 64-bit two's complement value is 0xfffffffffffffffe, so 0xfe comes first and seven
  // 0xff bytes follow.
  Bytes want = {1, 2, 3, 4, 5, 6, 7, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(w.Data(), want);
}

TEST(Reader, EofVersusUnexpectedEof) {
  const uint8_t data[] = {1, 2, 3, 4, 5, 6};
  Reader r(data);
  ASSERT_EQ(*r.ReadU32(), 0x04030201u);
  auto partial = r.ReadU32();  // two bytes left: the field is cut short
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().Is(ErrUnexpectedEOF));
  EXPECT_EQ(partial.error().Message(), "unexpected EOF");
  EXPECT_EQ(r.Remaining(), 2u) << "a failed read consumes nothing";
  // Takes the last two bytes, so the next read finds none.
  ASSERT_EQ(*r.ReadU16(), 0x0605);
  auto none = r.ReadU8();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrEOF));
  EXPECT_EQ(none.error().Message(), "EOF");
}

TEST(Reader, ZeroLengthFieldsSucceedAtEnd) {
  Reader r(ByteView{});
  EXPECT_TRUE(r.ReadView(0));
  std::array<uint8_t, 0> none{};
  EXPECT_TRUE(r.ReadInto(none));
  EXPECT_TRUE(r.ReadView(1).error().Is(ErrEOF));
}

}  // namespace
}  // namespace quarlex::base
