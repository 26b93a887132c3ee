/*
 * Pins down the helpers behind the wallet's API with fixed inputs and exact outputs; no node or
 * server is started. The cases cover lenient JSON reading, error codes, label and address checks,
 * payment links, the fee estimate and the shape of history rows. Several tests run a local table
 * of cases through one loop, so a new case is usually one more row. Many expected values sit right
 * at a limit, and moving that limit in the code means changing both neighbours here.
 */
#include "walletui/api.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"
#include "walletui/server.h"

namespace quarlex::walletui {
namespace {

using FB = std::pair<int64_t, bool>;

// The key must exist, because the result of Find is dereferenced unchecked. The reference points
// into the document, which has to outlive it.
const json::Value& V(const json::Document& d, const char* k) { return *d.Root().Find(k); }

TEST(API, ReadingFunctions) {
  auto d = json::Parse(R"({"f":12.7,"n":-3,"t":true,"s":"12","big":1e300,"neg":-1e19,"e":1e3,"x":null,"o":{}})");
  ASSERT_TRUE(d.has_value());
  const auto& r = d->Root();
  // Fractions are cut off, not rounded: 12.7 gives 12. A boolean true counts as 1, while the text
  // "12" is not parsed and gives 0.
  EXPECT_EQ(num(r.Find("f")), 12);
  EXPECT_EQ(num(r.Find("n")), -3);
  EXPECT_EQ(num(r.Find("t")), 1);
  EXPECT_EQ(num(r.Find("s")), 0);
  EXPECT_EQ(num(r.Find("big")), 0);  // outside the 64-bit range: 0, never an undefined cast
  EXPECT_EQ(num(r.Find("neg")), 0);
  EXPECT_EQ(num(r.Find("e")), 1000);
  EXPECT_EQ(num(r.Find("x")), 0);
  EXPECT_EQ(num(r.Find("o")), 0);
  EXPECT_EQ(num(nullptr), 0);
  EXPECT_DOUBLE_EQ(fnum(r.Find("f")), 12.7);
  EXPECT_EQ(fnum(r.Find("s")), 0);
  EXPECT_EQ(str(r.Find("s")), "12");
  EXPECT_EQ(str(r.Find("n")), "");
  EXPECT_TRUE(boolean(r.Find("t")));
  EXPECT_FALSE(boolean(r.Find("n")));
  // The code must be found through a wrapping error, not just on the bare one; the rpcCode check
  // below does the same for a node's numeric code.
  EXPECT_EQ(errCode(base::Errorf("%w: x", ErrNodeUnreachable)), "node_down");
  EXPECT_EQ(errCode(ErrNodeRefused), "node_auth");
  EXPECT_EQ(errCode(MakeRPCError(-13, "locked")), "wallet_locked");
  EXPECT_EQ(errCode(context::ErrDeadlineExceeded), "internal");
  EXPECT_EQ(rpcCode(base::Errorf("a: %w", MakeRPCError(-14, "x"))), -14);
  // Zero stands for an error that did not come with an RPC code.
  EXPECT_EQ(rpcCode(ErrNodeRefused), 0);
}

TEST(API, Labels) {
  std::string sixtyFour;
  // This makes 64 characters in 128 bytes, so a limit that counted bytes would wrongly refuse it.
  for (int i = 0; i < 64; ++i) sixtyFour += "\xc3\xa9";  // é, two bytes each
  struct Case {
    std::string in;
    std::string want;
    std::string code;
  } cases[] = {
      {"  Savings  ", "Savings", ""},
      {"   ", "", ""},
      {sixtyFour, sixtyFour, ""},
      {sixtyFour + "x", "", "label_too_long"},
      {"tab\there", "", "bad_label"},
      {"del\x7f", "", "bad_label"},
      {std::string(65, 'a') + "\t", "", "label_too_long"},  // the length test comes first
      {"\xe2\x80\x83 caf\xc3\xa9 \xe2\x80\x83", "caf\xc3\xa9", ""},
  };
  // An empty code marks a row that must succeed. The last row shows that wide Unicode spaces are
  // trimmed like ASCII ones, while the accented letter survives.
  for (const auto& c : cases) {
    auto l = cleanLabel(c.in);
    if (c.code.empty()) {
      ASSERT_TRUE(l.has_value()) << c.in;
      EXPECT_EQ(*l, c.want);
    } else {
      ASSERT_FALSE(l.has_value()) << c.in;
      EXPECT_EQ(validationCode(l.error()).value_or(""), c.code);
    }
  }
  EXPECT_EQ(cleanLabel(sixtyFour + "x").error().Message(), "labels are limited to 64 characters");
  EXPECT_EQ(cleanLabel("a\nb").error().Message(), "labels cannot contain control characters");
}

TEST(API, AddressesAndURIs) {
  EXPECT_TRUE(plausibleAddress("tQ86sYcEmthrLbDfcVNTiPMWB321AQXLBD"));
  // Accepted lengths run from 26 to 40, so both ends are tested from inside and outside.
  EXPECT_FALSE(plausibleAddress(std::string(25, 'a')));
  EXPECT_TRUE(plausibleAddress(std::string(26, 'a')));
  EXPECT_TRUE(plausibleAddress(std::string(40, 'a')));
  EXPECT_FALSE(plausibleAddress(std::string(41, 'a')));
  for (char bad : {'0', 'O', 'I', 'l', ' ', '+'}) {
    std::string a = "tQ86sYcEmthrLbDfcVNTiPMWB321AQXLBD";
    // Replacing one character keeps the length valid, so a refusal can only come from the
    // character itself.
    a[5] = bad;
    EXPECT_FALSE(plausibleAddress(a)) << bad;
  }
  // Amounts are given in units of a hundred millionth and lose their trailing zeros, so
  // 150'000'000 becomes 1.5. A space turns into %20, not a plus sign.
  EXPECT_EQ(PaymentURI("A", 150'000'000, "Tip jar"), "quarlex:A?amount=1.5&label=Tip%20jar");
  EXPECT_EQ(PaymentURI("A", 100'000'000, ""), "quarlex:A?amount=1");
  EXPECT_EQ(PaymentURI("A", 546, ""), "quarlex:A?amount=0.00000546");
  // With neither amount nor label the question mark goes too.
  EXPECT_EQ(PaymentURI("A", 0, ""), "quarlex:A");
  EXPECT_EQ(PaymentURI("A", 0, "a&b=c/\xc3\xa9~_.-"), "quarlex:A?label=a%26b%3Dc%2F%C3%A9~_.-");
  EXPECT_TRUE(isHex64(std::string(32, 'a') + std::string(32, 'F')));
  EXPECT_FALSE(isHex64(std::string(63, 'a')));
  EXPECT_FALSE(isHex64(std::string(63, 'a') + "g"));
}

TEST(API, FeeModel) {
  EXPECT_EQ(walletFee(2000, 1), 1000);  // 454 raised to the minimum
  EXPECT_EQ(walletFee(2000, 2), 1000);  // 752 raised to the minimum
  // The fee grows in step with the rate: five times 2000 gives five times 752, which is 3760 and
  // clear of the 1000 minimum.
  EXPECT_EQ(walletFee(10000, 2), 3760);
  coins c;
  c.values = {100'000'000, 50'000'000};
  c.total = 150'000'000;
  // The first coin covers 90'000'000 plus the fee, the next amount needs both coins, and
  // 200'000'000 exceeds the total. The flag then turns false, but a fee is still returned.
  EXPECT_EQ(c.estimate(90'000'000), FB(1000, true));
  EXPECT_EQ(c.estimate(120'000'000), FB(1000, true));
  EXPECT_EQ(c.estimate(200'000'000), FB(1000, false));
  // Change below 546 units goes to the fee; 546 is kept as change.
  coins exact;
  exact.values = {10'000 + 1000 + 545};
  // 11'545 less 10'000 and the 1000 fee leaves 545, which is added to give 1545.
  EXPECT_EQ(exact.estimate(10'000), FB(1545, true));
  exact.values = {10'000 + 1000 + 546};
  EXPECT_EQ(exact.estimate(10'000), FB(1000, true));
  coins none;
  EXPECT_EQ(none.estimate(1), FB(1000, false));
}

TEST(API, HistoryRows) {
  auto d = json::Parse(R"({"send":{"txid":"ab","category":"send","amount":-1.5,"fee":-0.0001,"confirmations":0,
      "time":7,"address":"tA","label":"","vout":1,"blockheight":0,"blockhash":"","trusted":true},
      "recv":{"txid":"cd","category":"receive","amount":2.00000000,"confirmations":3,"time":9,"address":"tB",
      "label":"Jar","vout":0,"blockheight":12,"blockhash":"ff","trusted":false},
      "mined":{"category":"immature","confirmations":5}})");
  ASSERT_TRUE(d.has_value());
  // Comparing the serialised text fixes the key order as well. An empty label, a zero blockheight
  // and an empty blockhash are dropped, while zero confirmations stay; the next row shows that a
  // zero vout and a false trusted stay too.
  EXPECT_EQ(normTx(V(*d, "send")).ToJSON().value(),
            R"({"txid":"ab","category":"send","amount":"-1.50000000","fee":"-0.00010000","confirmations":0,"time":7,)"
            R"("address":"tA","vout":1,"trusted":true})");
  EXPECT_EQ(normTx(V(*d, "recv")).ToJSON().value(),
            R"({"txid":"cd","category":"receive","amount":"2.00000000","confirmations":3,"time":9,"address":"tB",)"
            R"("label":"Jar","vout":0,"blockheight":12,"blockhash":"ff","trusted":false})");
  struct Case {
    const char* row;
    const char* filter;
    bool pass;
  } cases[] = {{"send", "sent", true},     {"recv", "sent", false},   {"recv", "received", true},
               {"mined", "mined", true},   {"send", "pending", true}, {"recv", "pending", false},
               {"recv", "all", true},      {"recv", "", true},        {"mined", "immature", true},
               {"send", "receive", false}};
  // Filters accept page words such as sent as well as raw categories such as immature. Pending
  // goes by confirmations: the send row has 0 and passes, the receive row has 3 and does not.
  for (const auto& c : cases) EXPECT_EQ(matchCategory(V(*d, c.row), c.filter), c.pass) << c.row << " " << c.filter;
}

}  // namespace
}  // namespace quarlex::walletui
