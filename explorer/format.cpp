/*
 * Turns numbers, times, hashes and algorithm names into display text, and checks addresses and
 * identifiers with plain byte loops. Grouped integers and pretty amounts take their sign-free
 * value from magnitude and their commas from groupDigits, so the most negative integer needs no
 * special case. Ages are measured against a replaceable clock, the only mutable state here, which
 * a mutex guards. Formatters answer unusable input with a placeholder such as "—" or "0", while
 * DecodeAddress and SatChecked return an empty optional.
 */
#include "explorer/format.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "explorer/records.h"
#include "internal/base/sha256.h"
#include "internal/json/json.h"

namespace quarlex::explorer {

namespace {
constexpr int64_t kCoin = 100'000'000;

// Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude, 2^63, fits uint64_t but
// not int64_t.
uint64_t magnitude(int64_t v) {
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}
}  // namespace

std::string FormatQLXPlain(int64_t units) { return json::AmountText(units); }

std::string groupDigits(std::string_view digits) {
  if (digits.size() < 4) return std::string(digits);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  // The first group takes the leftover digits so the rest divide into threes. Seven digits start
  // with a group of 1; six leave remainder 0 and start with a full 3, which avoids a leading
  // comma.
  size_t first = digits.size() % 3;
  if (first == 0) first = 3;
  out.append(digits.substr(0, first));
  for (size_t i = first; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits.substr(i, 3));
  }
  return out;
}

std::string prettyQLX(int64_t units) {
  uint64_t m = magnitude(units);
  std::string whole = std::to_string(m / kCoin);
  char frac[16];
  // Padding to eight digits keeps the place value. The loop below then trims from the right:
  // 123,400,000 units give "23400000", then "234", while a whole coin stops at "00".
  std::snprintf(frac, sizeof frac, "%08llu", static_cast<unsigned long long>(m % kCoin));
  std::string f(frac);
  while (f.size() > 2 && f.back() == '0') f.pop_back();
  return std::string(units < 0 ? "-" : "") + groupDigits(whole) + "." + f;
}

std::string fmtIntSigned(int64_t v) {
  std::string g = groupDigits(std::to_string(magnitude(v)));
  return v < 0 ? "-" + g : g;
}

std::string fmtIntUnsigned(uint64_t v) { return groupDigits(std::to_string(v)); }

std::string siFormat(std::string_view unit, double x) {
  // The negated test also catches NaN, for which x > 0 is false.
  if (!(x > 0) || std::isinf(x)) return "0 " + std::string(unit);
  static constexpr const char* kPrefix[] = {"", "k", "M", "G", "T", "P", "E", "Z"};
  int i = 0;
  // The prefix is chosen before rounding, so 999.999 stays unscaled and prints as "1000". The
  // limit of 7 keeps i inside the eight prefixes.
  while (x >= 1000 && i < 7) {
    x /= 1000;
    ++i;
  }
  return base::Sprintf(x >= 100 ? "%.0f %s%s" : "%.2f %s%s", x, kPrefix[i], unit);
}

std::string fmtDiff(double x) {
  if (!(x > 0)) return "0";
  if (x < 1) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.4g", x);
    return buf;
  }
  // The empty unit leaves a space at the end, as in "5.00 ", which the loop removes.
  std::string s = siFormat("", x);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string shortHash(std::string_view s) {
  if (s.size() <= 20) return std::string(s);
  return std::string(s.substr(0, 10)) + "…" + std::string(s.substr(s.size() - 8));
}

std::string utcTime(int64_t unix) {
  if (unix <= 0) return "—";
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "—";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {
std::mutex g_clockMu;
UnixClock g_clock;
}  // namespace

void SetAgoClock(UnixClock clock) {
  std::lock_guard lock(g_clockMu);
  g_clock = std::move(clock);
}

int64_t agoNow() {
  {
    std::lock_guard lock(g_clockMu);
    // The clock runs with the mutex held, so it must not call agoNow or SetAgoClock itself.
    if (g_clock) return g_clock();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string agoAt(int64_t unix, int64_t now) {
  if (unix <= 0) return "—";
  if (now < unix) return "just now";
  // Here now >= unix > 0, so the difference is never negative. The divisions below truncate: 47 h
  // 59 min prints "47 h ago", and days begin at 48 h with "2 d ago".
  uint64_t d = static_cast<uint64_t>(now) - static_cast<uint64_t>(unix);
  if (d < 60) return base::Sprintf("%ds ago", d);
  if (d < 3600) return base::Sprintf("%d min ago", d / 60);
  uint64_t h = d / 3600;
  if (h < 48) return base::Sprintf("%d h ago", h);
  return base::Sprintf("%d d ago", h / 24);
}

std::string ago(int64_t unix) { return agoAt(unix, agoNow()); }

namespace {
constexpr std::array<std::string_view, 8> kAlgos = {"sha256d", "scrypt",      "kawpow",
                                                    "x11",     "groestl",     "equihash200",
                                                    "equihash144", "randomx"};
}

// A name is copied into the result only if it matches a listed one exactly, so arbitrary input
// cannot pass through.
std::string algoClass(std::string_view name) {
  for (auto a : kAlgos)
    if (a == name) return "algo-" + std::string(name);
  return "algo-unknown";
}

std::string familyOf(std::string_view name) {
  if (name == "sha256d" || name == "scrypt" || name == "x11" || name == "equihash200")
    return "ASIC";
  if (name == "kawpow" || name == "groestl" || name == "equihash144") return "GPU";
  if (name == "randomx") return "CPU";
  return "?";
}

namespace {
constexpr std::string_view kBase58 =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps a byte to its Base58 digit, or -1 outside the alphabet. The index must be cast to uint8_t,
// since a plain char may be negative.
struct Base58Table {
  std::array<int8_t, 256> v{};
  constexpr Base58Table() {
    for (auto& e : v) e = -1;
    for (size_t i = 0; i < kBase58.size(); ++i)
      v[static_cast<uint8_t>(kBase58[i])] = static_cast<int8_t>(i);
  }
};
constexpr Base58Table kBase58Table;
}  // namespace

std::optional<uint8_t> DecodeAddress(std::string_view text) {
  if (text.size() < 26 || text.size() > 36) return std::nullopt;
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // Big-endian base-256 digits of the number; 36 base-58 digits fit in 27 bytes.
  std::array<uint8_t, 32> num{};
  size_t len = 0;  // significant bytes, stored at the end of num
  for (char c : text) {
    int d = kBase58Table.v[static_cast<uint8_t>(c)];
    if (d < 0) return std::nullopt;
    // Multiplies the number so far by 58 and adds the digit, lowest byte first; x is at most 255 *
    // 58 + 57 = 14847. Leading "1"s are zero digits and leave len at 0, hence their separate count
    // in zeros.
    uint32_t carry = static_cast<uint32_t>(d);
    size_t i = 0;
    for (; i < len || carry != 0; ++i) {
      size_t pos = num.size() - 1 - i;
      uint32_t x = (i < len ? num[pos] : 0) * 58u + carry;
      num[pos] = static_cast<uint8_t>(x);
      carry = x >> 8;
    }
    len = i;
  }
  if (zeros + len != 25) return std::nullopt;
  std::array<uint8_t, 25> raw{};
  // With zeros + len equal to 25, the copy ends exactly at the end of raw, whose leading zero
  // bytes come from its initialisation.
  std::copy(num.end() - static_cast<long>(len), num.end(), raw.begin() + static_cast<long>(zeros));
  auto sum = base::DoubleSha256(base::ByteView(raw.data(), 21));
  if (!std::equal(sum.begin(), sum.begin() + 4, raw.begin() + 21)) return std::nullopt;
  return raw[0];
}

bool TextPattern::MatchString(std::string_view s) const {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9');
    if (cls == Class::Hex) ok = ok || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

namespace fn {

std::string pct(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

std::string mult(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "×%.2f", x);
  return buf;
}

std::string barw(double p) {
  if (!(p > 0)) p = 0;
  if (p > 100) p = 100;
  // Halving, rounding and doubling gives an even width: 37.5 becomes 18.75, 19, then 38. The
  // clamps above also turn NaN into 0 before the cast.
  int w = static_cast<int>(std::round(p / 2)) * 2;
  std::string s = "w";
  s += std::to_string(w);
  return s;
}

bool isfinal(int64_t height, const std::optional<FinalRef>& last) {
  return last.has_value() && last->Height >= height;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::vector<int> pages(int current, int count) {
  std::vector<int> out;
  // The 64-bit sums cannot overflow for a current near the int limits. A count of 0 leaves last
  // below first and the list empty.
  int64_t first = std::max<int64_t>(int64_t{current} - 3, 1);
  int64_t last = std::min<int64_t>(int64_t{current} + 3, count);
  for (int64_t p = first; p <= last; ++p) out.push_back(static_cast<int>(p));
  return out;
}

}  // namespace fn
}  // namespace quarlex::explorer

namespace quarlex::explorer {

std::optional<int64_t> SatChecked(double coins) {
  if (!std::isfinite(coins)) return std::nullopt;
  // Rounding the magnitude and restoring the sign afterwards sends halves away from zero on both
  // sides.
  double m = std::floor(std::fabs(coins) * 1e8 + 0.5);
  // 2^63 is exactly representable; everything below it converts.
  if (!(m < 9223372036854775808.0)) return std::nullopt;
  auto v = static_cast<int64_t>(m);
  return coins < 0 ? -v : v;
}

// A refused value becomes 0 here, indistinguishable from a real zero; SatChecked keeps the two
// apart.
int64_t Sat(double coins) { return SatChecked(coins).value_or(0); }

}  // namespace quarlex::explorer
