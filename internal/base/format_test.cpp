/*
 * Table tests that compare formatted and quoted text with exact expected strings. The Sprintf rows
 * are evaluated while the table is built, whereas the Quote rows keep their input so that a
 * failure can print it.
 */
#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quarlex::base {
namespace {

// Not convertible to a string view, so MakeFmtArg formats it through its String() method.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  // INT64_MIN covers the magnitude that has no positive int64_t. Under %x a string is encoded byte
  // by byte, so 01 keeps its leading zero, unlike an integer.
  const Case cases[] = {
      {Sprintf("blk%05d.dat", 3), "blk00003.dat"},
      {Sprintf("%d %d", int64_t{-42}, uint64_t{18446744073709551615u}), "-42 18446744073709551615"},
      {Sprintf("%d", INT64_MIN), "-9223372036854775808"},
      {Sprintf("%s at height %d", "x11", 12), "x11 at height 12"},
      {Sprintf("%v|%v|%v", true, 7, Named{}), "true|7|named"},
      {Sprintf("%x %X %08x", 255, 255, 0x1d00ffffu), "ff FF 1d00ffff"},
      {Sprintf("%x", std::string("\x01\xab", 2)), "01ab"},
      {Sprintf("%.8f", 1.5), "1.50000000"},
      {Sprintf("%-4s|%4s", "a", "b"), "a   |   b"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%q", "tag"), "\"tag\""},
      {Sprintf("%+d % d", 5, 5), "+5  5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  // The row starting with \x00 passes an explicit length, because building a string from the bare
  // literal would stop at the first zero byte.
  const Case cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x01\x7f", 3), "\"\\x00\\x01\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},         // invalid UTF-8 bytes
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},       // printable UTF-8 kept
      {"\xc2\x85", "\"\\u0085\""},              // C1 control escaped as a rune
      {"\xc3", "\"\\xc3\""},                    // truncated sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quarlex::base
