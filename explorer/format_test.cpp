/*
 * Checks the text forms, address decoding, identifier patterns and coin conversion, mostly with
 * tables of inputs and expected strings placed at the edges where the output changes form.
 * Addresses are produced by an encoder in this file, so the decoder is tested against a separate
 * calculation. The age test installs a fixed clock in process-wide state and has to remove it
 * again before it ends.
 */
#include "explorer/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "explorer/records.h"
#include "internal/base/sha256.h"

namespace quarlex::explorer {
namespace {

TEST(Format, Amounts) {
  struct Case {
    int64_t units;
    std::string plain, pretty;
  };
  // The rows cover the fraction's trimming limit, the first comma, and both ends of int64_t.
  // INT64_MIN matters most, because its magnitude has no int64_t form and a plain negation would
  // overflow.
  const Case cases[] = {
      {0, "0.00000000", "0.00"},
      {1, "0.00000001", "0.00000001"},
      {10, "0.00000010", "0.0000001"},
      {-5, "-0.00000005", "-0.00000005"},
      {100'000'000, "1.00000000", "1.00"},
      {150'000'000, "1.50000000", "1.50"},
      {-150'000'000, "-1.50000000", "-1.50"},
      {123'400'000, "1.23400000", "1.234"},
      {1'000'000'000, "10.00000000", "10.00"},
      {123'456'789'012, "1234.56789012", "1,234.56789012"},
      {2'102'400'000'000'000, "21024000.00000000", "21,024,000.00"},
      {INT64_MIN, "-92233720368.54775808", "-92,233,720,368.54775808"},
      {INT64_MAX, "92233720368.54775807", "92,233,720,368.54775807"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatQLXPlain(c.units), c.plain) << c.units;
    EXPECT_EQ(prettyQLX(c.units), c.pretty) << c.units;
  }
}

TEST(Format, GroupAndInt) {
  EXPECT_EQ(groupDigits(""), "");
  EXPECT_EQ(groupDigits("123"), "123");
  EXPECT_EQ(groupDigits("1234"), "1,234");
  EXPECT_EQ(groupDigits("123456"), "123,456");
  EXPECT_EQ(groupDigits("1234567"), "1,234,567");
  EXPECT_EQ(fmtInt(int64_t{-1234567}), "-1,234,567");
  EXPECT_EQ(fmtInt(uint32_t{4000000000u}), "4,000,000,000");
  // The largest uint64_t proves that unsigned types take their own branch; cast to int64_t it
  // would print as -1.
  EXPECT_EQ(fmtInt(uint64_t{18446744073709551615u}), "18,446,744,073,709,551,615");
  EXPECT_EQ(fmtInt(INT64_MIN), "-9,223,372,036,854,775,808");
  EXPECT_EQ(fmtInt(int{999}), "999");
  // A type that is neither bool nor integer falls through to the default "%v" form.
  EXPECT_EQ(fmtInt(std::string("abc")), "abc");
}

TEST(Format, SIAndDifficulty) {
  struct Case {
    double x;
    std::string si, diff;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each row feeds both formatters, which share scaling from 1 upwards and part below it: 0.123456
  // is "0.12" with two decimals but "0.1235" with four significant digits. The 1e30 row runs out
  // of prefixes after seven divisions and keeps 1000000000 in front of "Z".
  const Case cases[] = {
      {0, "0 H/s", "0"},
      {-3, "0 H/s", "0"},
      {nan, "0 H/s", "0"},
      {inf, "0 H/s", "0"},
      {5, "5.00 H/s", "5.00"},
      {250, "250 H/s", "250"},
      {999.999, "1000 H/s", "1000"},
      {12345.678, "12.35 kH/s", "12.35 k"},
      {123456, "123 kH/s", "123 k"},
      {1234567, "1.23 MH/s", "1.23 M"},
      {1e30, "1000000000 ZH/s", "1000000000 Z"},
      {0.5, "0.50 H/s", "0.5"},
      {0.123456, "0.12 H/s", "0.1235"},
      {0.001234, "0.00 H/s", "0.001234"},
      {0.00001, "0.00 H/s", "1e-05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siFormat("H/s", c.x), c.si) << c.x;
    EXPECT_EQ(fmtDiff(c.x), c.diff) << c.x;
  }
}

TEST(Format, HashesAndTimes) {
  // Exactly 20 bytes is the longest text returned whole.
  EXPECT_EQ(shortHash("01234567890123456789"), "01234567890123456789");
  std::string h(64, 'a');
  // Distinct first and last characters show that the result keeps both true ends of the hash.
  h[0] = 'b';
  h[63] = 'c';
  EXPECT_EQ(shortHash(h), "baaaaaaaaa…aaaaaaac");
  EXPECT_EQ(utcTime(0), "—");
  EXPECT_EQ(utcTime(-1), "—");
  EXPECT_EQ(utcTime(1136214245), "2006-01-02 15:04:05 UTC");

  const int64_t now = 1'700'000'000;
  struct Case {
    int64_t t;
    std::string want;
  };
  // The rows sit in pairs on either side of each change of unit, such as 59 and 60 seconds or 3599
  // and 3600. The last one shows truncation: 100 hours is 4 days and 4 hours, printed as "4 d
  // ago".
  const Case cases[] = {
      {0, "—"},
      {now + 10, "just now"},
      {now, "0s ago"},
      {now - 59, "59s ago"},
      {now - 60, "1 min ago"},
      {now - 3599, "59 min ago"},
      {now - 3600, "1 h ago"},
      {now - (47 * 3600 + 59 * 60), "47 h ago"},
      {now - 48 * 3600, "2 d ago"},
      {now - 100 * 3600, "4 d ago"},
  };
  SetAgoClock([&] { return now; });
  for (const auto& c : cases) EXPECT_EQ(ago(c.t), c.want) << c.t;
  // Restores the system clock. The lambda holds a reference to the local now, so it must not stay
  // installed after this test returns.
  SetAgoClock({});
}

TEST(Format, AlgoClassAndFamily) {
  EXPECT_EQ(algoClass("sha256d"), "algo-sha256d");
  EXPECT_EQ(algoClass("equihash144"), "algo-equihash144");
  // Matching is case-sensitive, so the upper-case spelling counts as unknown.
  EXPECT_EQ(algoClass("SHA256D"), "algo-unknown");
  EXPECT_EQ(algoClass("x\"><"), "algo-unknown");
  struct Case {
    const char* algo;
    const char* fam;
  };
  const Case cases[] = {{"sha256d", "ASIC"}, {"scrypt", "ASIC"},      {"x11", "ASIC"},
                        {"equihash200", "ASIC"}, {"kawpow", "GPU"},   {"groestl", "GPU"},
                        {"equihash144", "GPU"}, {"randomx", "CPU"},   {"", "?"},
                        {"Randomx", "?"}};
  for (const auto& c : cases) EXPECT_EQ(familyOf(c.algo), c.fam) << c.algo;
}

// Base58Check of a version byte and 20 key-hash bytes, built independently of
// the decoder: repeated division of the whole number by 58.
std::string encodeAddress(uint8_t version, uint8_t fill, bool breakSum = false) {
  // Layout before encoding: one version byte, 20 fill bytes, then the first four bytes of the
  // double SHA-256 over those 21.
  std::vector<uint8_t> raw(21, fill);
  raw[0] = version;
  auto sum = base::DoubleSha256(base::ByteView(raw.data(), 21));
  raw.insert(raw.end(), sum.begin(), sum.begin() + 4);
  // Flipping one bit after the sum is computed leaves length and alphabet valid, so only the
  // checksum comparison can reject the address.
  if (breakSum) raw[24] ^= 1;
  const char* alpha = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string out;
  std::vector<uint8_t> n = raw;
  // Each pass divides the whole number by 58, most significant byte first, carrying the remainder
  // down. The final remainder is the lowest digit still missing, so digits are inserted at the
  // front.
  while (!std::all_of(n.begin(), n.end(), [](uint8_t b) { return b == 0; })) {
    int rem = 0;
    for (auto& b : n) {
      int cur = rem * 256 + b;
      b = static_cast<uint8_t>(cur / 58);
      rem = cur % 58;
    }
    out.insert(out.begin(), alpha[rem]);
  }
  // Leading zero bytes add nothing to the number and would be lost, so each one is written as a
  // "1".
  for (uint8_t b : raw) {
    if (b != 0) break;
    out.insert(out.begin(), '1');
  }
  return out;
}

TEST(Format, DecodeAddress) {
  std::string main = encodeAddress(70, 0x11);
  std::string test = encodeAddress(127, 0xee);
  std::string zero = encodeAddress(0, 0);  // leading "1"s for the zero bytes
  // Version 0 and 20 zero bytes give at least 21 leading "1"s, which confirms the encoder before
  // the decoder relies on it.
  ASSERT_EQ(zero.substr(0, 21), std::string(21, '1'));
  EXPECT_EQ(DecodeAddress(main), std::optional<uint8_t>(70));
  EXPECT_EQ(DecodeAddress(test), std::optional<uint8_t>(127));
  EXPECT_EQ(DecodeAddress(zero), std::optional<uint8_t>(0));
  EXPECT_EQ(DecodeAddress(encodeAddress(3, 0x42)), std::optional<uint8_t>(3));
  EXPECT_FALSE(DecodeAddress(encodeAddress(70, 0x11, true)));
  // One "1" too many or too few: 26 or 24 bytes.
  EXPECT_FALSE(DecodeAddress("1" + zero));
  EXPECT_FALSE(DecodeAddress(zero.substr(1)));
  // Lengths 25 and 37 lie just outside the accepted range of 26 to 36.
  EXPECT_FALSE(DecodeAddress(std::string(25, '2')));
  EXPECT_FALSE(DecodeAddress(std::string(37, '2')));
  // These four characters are the letters and digits that the Base58 alphabet leaves out.
  for (char bad : {'0', 'O', 'I', 'l'}) {
    std::string s = main;
    s[5] = bad;
    EXPECT_FALSE(DecodeAddress(s)) << bad;
  }
  // The NUL counts towards the string's size, so the decoder must treat it as a character and not
  // as the end of the text.
  EXPECT_FALSE(DecodeAddress(main + std::string(1, '\0')));
}

TEST(Format, Patterns) {
  std::string hash(64, 'A');
  hash[3] = 'f';
  hash[7] = '9';
  EXPECT_TRUE(hashPattern.MatchString(hash));
  EXPECT_FALSE(hashPattern.MatchString(hash + "0"));
  EXPECT_FALSE(hashPattern.MatchString(hash.substr(1)));
  // The length is still 64, so this failure comes from the character class alone.
  hash[10] = 'g';
  EXPECT_FALSE(hashPattern.MatchString(hash));
  EXPECT_TRUE(heightPattern.MatchString("0"));
  // Leading zeros are accepted up to twelve digits; the pattern limits length, not value.
  EXPECT_TRUE(heightPattern.MatchString("000000000123"));
  EXPECT_FALSE(heightPattern.MatchString("1234567890123"));
  EXPECT_FALSE(heightPattern.MatchString(""));
  EXPECT_FALSE(heightPattern.MatchString("-1"));
  EXPECT_FALSE(heightPattern.MatchString("12\n"));
}

TEST(Format, HelperFunctions) {
  EXPECT_EQ(fn::pct(12.345), "12.3");
  EXPECT_EQ(fn::pct(1234.0), "1234.0");
  EXPECT_EQ(fn::mult(1.5), "×1.50");
  struct Bar {
    double p;
    const char* w;
  };
  // Odd values show the rounding: 1 halves to 0.5, rounds to 1 and gives "w2"; 3 halves to 1.5 and
  // gives "w4". The others test the clamps and NaN.
  const Bar bars[] = {{1, "w2"},   {37.5, "w38"}, {150, "w100"}, {-4, "w0"},
                      {0, "w0"},   {3, "w4"},     {99, "w100"},  {std::nan(""), "w0"}};
  for (const auto& b : bars) EXPECT_EQ(fn::barw(b.p), b.w) << b.p;
  // The window of three pages each side is cut at page 1 here and at the last page in the next
  // case.
  EXPECT_EQ(fn::pages(1, 10), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(fn::pages(9, 10), (std::vector<int>{6, 7, 8, 9, 10}));
  EXPECT_EQ(fn::pages(5, 0), std::vector<int>{});
  EXPECT_EQ(fn::upper("mainnet"), "MAINNET");
  EXPECT_EQ(fn::neg(INT64_MIN), INT64_MIN);  // wraps, never undefined
  EXPECT_EQ(fn::sub64(5, 7), -2);
  EXPECT_TRUE(fn::pos(1));
  EXPECT_FALSE(fn::pos(0));
  EXPECT_DOUBLE_EQ(fn::mul1000(0.0123), 12.3);
  EXPECT_FALSE(fn::isfinal(5, std::nullopt));
  // A block at the same height as the final reference counts as final; one above it does not.
  EXPECT_TRUE(fn::isfinal(5, FinalRef{"h", 5}));
  EXPECT_FALSE(fn::isfinal(6, FinalRef{"h", 5}));
}

TEST(Format, Sat) {
  EXPECT_EQ(Sat(1.23456789), 123'456'789);
  EXPECT_EQ(Sat(-0.1), -10'000'000);
  EXPECT_EQ(Sat(0.29), 29'000'000);
  EXPECT_EQ(Sat(21024000.0), 2'102'400'000'000'000);
  EXPECT_EQ(Sat(0.000000005), 1);    // a half unit rounds away from zero
  EXPECT_EQ(Sat(-0.000000005), -1);
  EXPECT_FALSE(SatChecked(std::nan("")));
  EXPECT_FALSE(SatChecked(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(SatChecked(1e11));   // 10^19 units
  EXPECT_FALSE(SatChecked(-1e11));
  // 9.2e10 coins are 9.2e18 units, just under the limit of 2^63, about 9.22e18.
  EXPECT_TRUE(SatChecked(9.2e10));
}

}  // namespace
}  // namespace quarlex::explorer
