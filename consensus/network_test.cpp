/*
 * Checks the name lookup from both sides: the accepted spellings, and the exact error text for
 * rejected ones.
 */
#include "consensus/network.h"

#include <gtest/gtest.h>

namespace quarlex::consensus {
namespace {

TEST(ParamsFor, Names) {
  struct row {
    const char* name;
    const char* want;
  };
  const row rows[] = {{"", "mainnet"},      {"main", "mainnet"}, {"mainnet", "mainnet"},
                      {"test", "testnet"},  {"testnet", "testnet"}, {"regtest", "regtest"}};
  for (const auto& r : rows) {
    auto p = ParamsFor(r.name);
    ASSERT_TRUE(p.has_value()) << r.name;
    EXPECT_EQ((*p)->Name, r.want);
  }
  // Compares addresses, not contents, so building a fresh record per alias would fail here.
  EXPECT_EQ(*ParamsFor("main"), *ParamsFor("mainnet"));  // one record per network
}

TEST(ParamsFor, UnknownNamesAreQuoted) {
  struct row {
    const char* name;
    const char* message;
  };
  // Letter case and a trailing space both count; the last name shows a quote, a backslash and a
  // newline being escaped.
  const row rows[] = {{"Mainnet", "unknown network \"Mainnet\""},
                      {"regtest ", "unknown network \"regtest \""},
                      {"a\"b\\c\n", "unknown network \"a\\\"b\\\\c\\n\""}};
  for (const auto& r : rows) {
    auto p = ParamsFor(r.name);
    ASSERT_FALSE(p.has_value()) << r.name;
    EXPECT_EQ(p.error().Message(), r.message);
  }
}

}  // namespace
}  // namespace quarlex::consensus
