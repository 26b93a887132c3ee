/*
 * Tests the parameter helpers directly, without HTTP: tables of raw JSON or amount texts are run
 * through a helper, and the outcome, "ok" or the error text, is compared with the expected one.
 * Values are compared on success alone, so the 0 in a failing row means nothing. The address and
 * wallet checks need a Server, which is built with New and not started.
 */
#include <gtest/gtest.h>

#include "consensus/address.h"
#include "node/rpc/params.h"

namespace quarlex::rpc {
namespace {

// The code and message of a failed call, or "ok".
template <class T>
std::string Outcome(const base::Result<T>& r) {
  if (r) return "ok";
  auto e = asRPCError(r.error());
  // The prefix makes an error that lost its code fail the comparison even where the message is
  // right.
  if (!e) return "uncoded: " + r.error().Message();
  return std::to_string(e->Code) + " " + e->Message;
}

// The quoted rows show that a string goes through the same integer parser as a number: "+5"
// passes, while a leading space or 0x does not. The limits of int64 pass and one above the upper
// limit fails.
TEST(Params, Int) {
  struct Case {
    std::string raw;
    std::string outcome;
    int64_t value;
  } cases[] = {
      {"5", "ok", 5},
      {"\"5\"", "ok", 5},
      {"-5", "ok", -5},
      {"\"+5\"", "ok", 5},
      {"9223372036854775807", "ok", INT64_MAX},
      {"-9223372036854775808", "ok", INT64_MIN},
      {"9223372036854775808", "-3 parameter 1 must be an integer", 0},
      {"5.0", "-3 parameter 1 must be an integer", 0},
      {"1e3", "-3 parameter 1 must be an integer", 0},
      {"null", "-3 parameter 1 must be an integer", 0},
      {"\"\"", "-3 parameter 1 must be an integer", 0},
      {"\" 5\"", "-3 parameter 1 must be an integer", 0},
      {"\"0x10\"", "-3 parameter 1 must be an integer", 0},
      {"true", "-3 parameter 1 must be a number", 0},
      {"[5]", "-3 parameter 1 must be a number", 0},
      {"{}", "-3 parameter 1 must be a number", 0},
  };
  for (const auto& c : cases) {
    auto r = pInt(Params{c.raw}, 0);
    EXPECT_EQ(Outcome(r), c.outcome) << c.raw;
    if (r) {
      EXPECT_EQ(*r, c.value) << c.raw;
    }
  }
  // Index 1 is reported as parameter 2; x is not JSON at all and gets the message for a wrong
  // type.
  EXPECT_EQ(Outcome(pInt(Params{"1", "x"}, 1)), "-3 parameter 2 must be a number");
  EXPECT_THROW((void)pInt(Params{"1"}, 1), std::out_of_range);
}

TEST(Params, VerbosityAndString) {
  // The default passed below is 1, so an absent parameter and null give 1. Integers come back
  // unclamped, as -1 and 7 show.
  struct Case {
    Params p;
    int64_t value;
  } cases[] = {{{}, 1}, {{"null"}, 1}, {{"true"}, 1}, {{"false"}, 0}, {{"2"}, 2}, {{"\"3\""}, 3}, {{"-1"}, -1}, {{"7"}, 7}};
  for (const auto& c : cases) {
    auto r = pVerbosity(c.p, 0, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.value);
  }
  EXPECT_EQ(Outcome(pVerbosity(Params{"1.5"}, 0, 1)), "-3 parameter 1 must be an integer");
  EXPECT_EQ(*pString(Params{"\"a\\u00e9\""}, 0), "a\xc3\xa9");
  EXPECT_EQ(*pString(Params{"null"}, 0), "");
  EXPECT_EQ(Outcome(pString(Params{"x", "5"}, 1)), "-3 parameter 2 must be a string");
  EXPECT_EQ(Outcome(pString(Params{"[]"}, 0)), "-3 parameter 1 must be a string");
  EXPECT_TRUE(argCount(Params{"1"}, 1, 2, "u"));
  auto bad = argCount(Params{}, 1, 2, "getblock blockhash [verbosity=1]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(asRPCError(bad.error())->Message, "wrong number of parameters; usage: getblock blockhash [verbosity=1]");
  EXPECT_EQ(asRPCError(bad.error())->Code, -1);
  // The error's own message keeps the code suffix that asRPCError cuts off.
  EXPECT_EQ(bad.error().Message(), "wrong number of parameters; usage: getblock blockhash [verbosity=1] (code -1)");
}

TEST(Params, ParseAmount) {
  // An exponent sends a text through the floating-point branch: 1.5E2 is 150 coins, 15000000000
  // units, and 3e7 lies above 21024000 and is a "bad amount", where the plain 21024001 is "amount
  // too large".
  struct Case {
    std::string text;
    std::string outcome;  // "ok" or parseAmount's message
    int64_t units;
  } cases[] = {
      {"1", "ok", 100000000},
      {"1.", "ok", 100000000},
      {"1.5", "ok", 150000000},
      {".5", "ok", 50000000},
      {"0.00000001", "ok", 1},
      {"21024000.99999999", "ok", 2102400099999999},
      {"1e-8", "ok", 1},
      {"1e3", "ok", 100000000000},
      {"1.5E2", "ok", 15000000000},
      {"0", "ok", 0},
      {"21024001", "amount too large", 0},
      {"99999999999999999999", "bad amount", 0},
      {"1.000000001", "too many decimals", 0},
      {"", "bad amount", 0},
      {"-1", "bad amount", 0},
      {"+1", "bad amount", 0},
      {"1.+5", "bad amount", 0},
      {"1.-0", "bad amount", 0},
      {"1.5x", "bad amount", 0},
      {"1,5", "bad amount", 0},
      {" 1", "bad amount", 0},
      {"3e7", "bad amount", 0},
      {"-1e3", "bad amount", 0},
      {"1e", "bad amount", 0},
  };
  for (const auto& c : cases) {
    auto r = parseAmount(c.text);
    EXPECT_EQ(r ? "ok" : r.error().Message(), c.outcome) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.units) << c.text;
    }
  }
}

TEST(Params, AmountParameter) {
  // Spaces around the raw text are trimmed. The text true contains an e and so takes the exponent
  // branch, where it is no number.
  struct Case {
    std::string raw;
    std::string outcome;
    int64_t units;
  } cases[] = {
      {"0.1", "ok", 10000000},
      {"\"0.1\"", "ok", 10000000},
      {" 1e3 ", "ok", 100000000000},
      {"-1", "-3 invalid amount", 0},
      {"\"\"", "-3 invalid amount", 0},
      {"0", "-3 amount must be positive", 0},
      {"\"+1\"", "-3 invalid amount", 0},
      {"true", "-3 invalid amount", 0},
  };
  for (const auto& c : cases) {
    auto r = pAmount(Params{c.raw}, 0);
    EXPECT_EQ(Outcome(r), c.outcome) << c.raw;
    if (r) {
      EXPECT_EQ(*r, c.units) << c.raw;
    }
  }
}

TEST(Params, AmountsAndAddresses) {
  struct Case {
    int64_t units;
    const char* text;
  } cases[] = {{-150000000, "-1.50000000"}, {1, "0.00000001"}, {0, "0.00000000"}, {INT64_MIN, "-92233720368.54775808"}};
  // The magnitude of INT64_MIN does not fit in int64_t, so writing it by plain negation would
  // overflow.
  for (const auto& c : cases) EXPECT_EQ(*Amount(c.units).ToJSON(), c.text);

  consensus::Params params = consensus::RegTestParams();
  Backend b;
  b.Params = &params;
  Config cfg;
  // With both user and password set, New writes no cookie file.
  cfg.User = "u";
  cfg.Password = "p";
  auto s = Server::New(cfg, b);
  ASSERT_TRUE(s);
  consensus::KeyHash kh{};
  kh[0] = 7;
  std::string addr = consensus::EncodeAddress(kh, params);
  auto d = decodeAddr(**s, addr);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, kh);
  consensus::Params main = consensus::MainNetParams();
  EXPECT_EQ(Outcome(decodeAddr(**s, consensus::EncodeAddress(kh, main))),
            "-5 Invalid Quarlex address: address: wrong network version");
  EXPECT_EQ(Outcome(decodeAddr(**s, "0OIl")).rfind("-5 Invalid Quarlex address: base58:", 0), 0u);
  auto w = requireWallet(**s);
  ASSERT_FALSE(w);
  EXPECT_EQ(asRPCError(w.error())->Code, -32601);
  EXPECT_EQ(asRPCError(w.error())->Message, "Method not found (wallet disabled)");
}

}  // namespace
}  // namespace quarlex::rpc
