#include "internal/base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlex::base {
namespace {

TEST(TrimSpace, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\t\vx\f\r\n", "x"},
      {"x", "x"},
      // Not ASCII white space: NUL, NO-BREAK SPACE in UTF-8, and a lone 0xA0.
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
      {"\xa0 x \xa0", "\xa0 x \xa0"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(EqualFold, Cases) {
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualFold("az@[`{", "AZ@[`{"));
  EXPECT_FALSE(EqualFold("@", "`"));  // 0x40 and 0x60 are not a letter pair
  EXPECT_FALSE(EqualFold("[", "{"));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  // Bytes above 0x7F compare exactly: no folding of UTF-8 letters.
  EXPECT_TRUE(EqualFold("\xc3\x89", "\xc3\x89"));
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));
}

}  // namespace
}  // namespace quarlex::base
