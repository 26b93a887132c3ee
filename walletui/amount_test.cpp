/*
 * Pins the text rules for amounts, durations and the address book. Amounts are tried as a table of
 * accepted and refused spellings, then as random round trips through FormatSat and ParseAmount,
 * then as values out of parsed JSON. The address book test runs on real files in a temporary
 * directory, and its steps build on each other, since later parts overwrite the file that earlier
 * ones left.
 */
#include "walletui/amount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/testproc/testproc.h"
#include "walletui/duration.h"

namespace quarlex::walletui {
namespace {

// Several rows sit right at a limit: "000000001" has nine digits and passes as one coin, while
// "0000000001" has ten and is refused by its length although the value is the same.
TEST(Amount, ParseTable) {
  struct Case {
    std::string text;
    int64_t want;       // when err is empty
    std::string err;    // expected error text
  } cases[] = {
      {"1 234,5", 123'450'000'000, ""},
      {"1_000", 100'000'000'000, ""},
      {"  0.00000001 ", 1, ""},
      {"\xc2\xa0" "2\xe2\x80\xaf" "000\t", 200'000'000'000, ""},
      {".5", 50'000'000, ""},
      {"5.", 500'000'000, ""},
      {"0", 0, ""},
      {"21024000", 2'102'400'000'000'000, ""},
      {"000000001", 100'000'000, ""},
      {".", 0, "invalid amount"},
      {"", 0, "invalid amount"},
      {"   ", 0, "invalid amount"},
      {"1,000.50", 0, "invalid amount"},
      {"0.123456789", 0, "invalid amount: at most 8 decimals"},
      {"21024000.00000001", 0, "invalid amount: above the supply cap"},
      {"0000000001", 0, "invalid amount: above the supply cap"},
      {"99999999999999999999", 0, "invalid amount: above the supply cap"},
      {"-1", 0, "invalid amount"},
      {"+1", 0, "invalid amount"},
      {"1e3", 0, "invalid amount"},
      {"\xd9\xa1", 0, "invalid amount"},  // ARABIC-INDIC DIGIT ONE
      {"1\xff", 0, "invalid amount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseAmount(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    } else {
      // The value is streamed only when the assertion fails, which is when there is one to show.
      ASSERT_FALSE(v.has_value()) << *v;
      EXPECT_EQ(v.error().Message(), c.err);
      // Both longer messages wrap ErrInvalidAmount, so callers can test for that one error.
      EXPECT_TRUE(v.error().Is(ErrInvalidAmount));
    }
  }
}

TEST(Amount, FormatAndRoundTrip) {
  EXPECT_EQ(FormatSat(-1), "-0.00000001");
  EXPECT_EQ(FormatSat(-150'000'000), "-1.50000000");
  EXPECT_EQ(FormatSat(0), "0.00000000");
  EXPECT_EQ(FormatSat(kMaxAmount), "21024000.00000000");
  // The one value whose negation does not fit in int64_t.
  EXPECT_EQ(FormatSat(INT64_MIN), "-92233720368.54775808");
  // A fixed seed gives the same 2000 values on each run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 2000; ++i) {
    int64_t x = static_cast<int64_t>(rng() % (kMaxAmount + 1));
    // Taken below one coin, where the decimals need leading zeros: 42 is written 0.00000042.
    if (i % 3 == 0) x %= 100'000'000;  // small amounts too
    auto back = ParseAmount(FormatSat(x));
    ASSERT_TRUE(back.has_value()) << x;
    ASSERT_EQ(*back, x);
  }
}

TEST(Amount, NumToSat) {
  // b and i take the exponent path. d has nine decimals and k is one unit above the cap, so these
  // two read as 0.
  auto doc = json::Parse(R"({"a":-0.5,"b":1e-8,"c":true,"d":0.123456789,"e":"2.5","f":12.00000000,
                        "g":null,"h":[1],"i":-1E-8,"k":21024000.00000001})");
  ASSERT_TRUE(doc.has_value());
  const auto& r = doc->Root();
  EXPECT_EQ(numToSat(r.Find("a")), -50'000'000);
  EXPECT_EQ(numToSat(r.Find("b")), 1);
  EXPECT_EQ(numToSat(r.Find("c")), 0);
  EXPECT_EQ(numToSat(r.Find("d")), 0);
  EXPECT_EQ(numToSat(r.Find("e")), 250'000'000);
  EXPECT_EQ(numToSat(r.Find("f")), 1'200'000'000);
  EXPECT_EQ(numToSat(r.Find("g")), 0);
  EXPECT_EQ(numToSat(r.Find("h")), 0);
  EXPECT_EQ(numToSat(r.Find("i")), -1);
  EXPECT_EQ(numToSat(r.Find("k")), 0);
  EXPECT_EQ(numToSat(r.Find("missing")), 0);
  EXPECT_EQ(numToSat(nullptr), 0);
}

TEST(Amount, TrimSpace) {
  // The three bytes of U+3000 and the two of U+0085 go as whole characters; the blank between a
  // and b stays.
  EXPECT_EQ(TrimSpace("\xe3\x80\x80 a b\xc2\x85\n"), "a b");
  EXPECT_EQ(TrimSpace(" \t"), "");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // ZERO WIDTH SPACE is not white space
}

TEST(Duration, Texts) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(minutes(30)), "30m0s");
  EXPECT_EQ(FormatDuration(seconds(60)), "1m0s");
  EXPECT_EQ(FormatDuration(seconds(2)), "2s");
  EXPECT_EQ(FormatDuration(hours(1) + minutes(30)), "1h30m0s");
  EXPECT_EQ(FormatDuration(hours(2) + seconds(5)), "2h0m5s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(*ParseDuration("30m"), minutes(30));
  EXPECT_EQ(*ParseDuration("1h30m"), minutes(90));
  EXPECT_EQ(*ParseDuration("0"), nanoseconds(0));
  EXPECT_EQ(*ParseDuration("2.5s"), milliseconds(2500));
  EXPECT_EQ(*ParseDuration("100ms"), milliseconds(100));
  // A missing unit, a missing number, an unknown unit and a sign are refused; the bare "0" above
  // needs no unit.
  for (const char* bad : {"", "10", "m", "1x", "-1s", "1h-1m"}) EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
}

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(AddrBook, FileBytesAndRules) {
  EXPECT_EQ(addrBook::fileBytes({}), "{\n}");
  // The map sorts its keys, so tA comes first although tB was given first.
  EXPECT_EQ(addrBook::fileBytes({{"tB", 2}, {"tA", 1700000000}}), "{\n \"tA\": 1700000000,\n \"tB\": 2\n}");

  testproc::TempDir dir;
  // sub does not exist yet: the first add has to create it.
  const std::string path = dir / "sub/addresses-regtest.json";
  {
    auto b = addrBook::loadAddrBook(path);
    EXPECT_TRUE(b->all().empty());
    b->add("tFirst");
    auto t1 = b->all().at("tFirst");
    b->add("tFirst");
    // A second add must keep the first creation time.
    EXPECT_EQ(b->all().at("tFirst"), t1);
    b->add("tSecond");
    // The file is compared with the table in memory, so both adds must have reached it.
    EXPECT_EQ(Slurp(path), addrBook::fileBytes(b->all()));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
  // Read back; entries that are not whole seconds are dropped.
  std::ofstream(path, std::ios::trunc) << R"({"tA": 5, "tB": "x", "tC": 1.5, "tD": 7})";
  auto b = addrBook::loadAddrBook(path);
  EXPECT_EQ(b->all(), (std::map<std::string, int64_t>{{"tA", 5}, {"tD", 7}}));
  // A file that is not JSON counts as empty and is replaced at the next add.
  std::ofstream(path, std::ios::trunc) << "not json";
  auto c = addrBook::loadAddrBook(path);
  EXPECT_TRUE(c->all().empty());
  c->add("tNew");
  auto d = addrBook::loadAddrBook(path);
  EXPECT_EQ(d->all().size(), 1u);
  EXPECT_TRUE(d->all().count("tNew"));
  // An empty path: memory only.
  auto m = addrBook::loadAddrBook("");
  m->add("tMem");
  EXPECT_EQ(m->all().size(), 1u);
}

}  // namespace
}  // namespace quarlex::walletui
