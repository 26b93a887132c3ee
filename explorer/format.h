#pragma once
// Text forms of the explorer: amounts, counts, hash rates, difficulties,
// hashes, times and ages; address checking without the node; the two text
// patterns of block and transaction identifiers; and the named helper
// functions that the page renderers call.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/format.h"

namespace quarlex::explorer {

struct FinalRef;

// ---- Amounts (base units, 100,000,000 to one coin) ----

// "%d.%08d" of the magnitude, "-" in front when negative. Exact for every
// 64-bit value, the most negative included.
std::string FormatQLXPlain(int64_t units);
// FormatQLXPlain for reading: trailing zeros of the fraction dropped (never
// fewer than two digits), the whole part grouped with ",".
std::string prettyQLX(int64_t units);
// "," before every group of three digits counted from the right; texts shorter
// than four characters come back unchanged.
std::string groupDigits(std::string_view digits);

// ---- Numbers ----

// Grouped decimal digits of an integer, a negative one as "-" and its grouped
// magnitude; any other value in its default text form.
std::string fmtIntSigned(int64_t v);
std::string fmtIntUnsigned(uint64_t v);
template <class T>
std::string fmtInt(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return fmtIntSigned(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return fmtIntUnsigned(static_cast<uint64_t>(v));
  } else {
    return base::Sprintf("%v", v);
  }
}
// SI-prefixed value with a unit: "1.23 MH/s", "123 kH/s", "0 H/s".
std::string siFormat(std::string_view unit, double x);
// Difficulty: four significant digits below 1, SI-prefixed from 1 on.
std::string fmtDiff(double x);

// ---- Hashes and times ----

// First 10 bytes, "…", last 8 bytes of a text longer than 20 bytes.
std::string shortHash(std::string_view s);
// "2006-01-02 15:04:05 UTC"; "—" for 0 or less.
std::string utcTime(int64_t unix);
// The clock of ago(): Unix seconds now. Tests replace it.
using UnixClock = std::function<int64_t()>;
void SetAgoClock(UnixClock clock);  // empty: the system clock again
int64_t agoNow();
// Age of a time: "just now", "%ds ago", "%d min ago", "%d h ago", "%d d ago";
// "—" for 0 or less.
std::string ago(int64_t unix);
std::string agoAt(int64_t unix, int64_t now);

// ---- Algorithms ----

// "algo-<name>" for the eight algorithm names, "algo-unknown" otherwise.
std::string algoClass(std::string_view name);
// Hardware family of an algorithm: "ASIC", "GPU", "CPU" or "?".
std::string familyOf(std::string_view name);

// ---- Addresses ----

// The version byte of a well-formed Base58Check address (26 to 36 characters
// of the Base58 alphabet, exactly 25 bytes with a valid checksum).
std::optional<uint8_t> DecodeAddress(std::string_view text);

// ---- Identifier patterns ----

// A fixed character-class pattern, matched by a hand-written loop over the
// whole text (linear time, no backtracking).
struct TextPattern {
  enum class Class { Hex, Digit };
  Class cls;
  size_t min, max;
  bool MatchString(std::string_view s) const;
};
// A block hash or transaction id: exactly 64 hexadecimal digits, either case.
inline constexpr TextPattern hashPattern{TextPattern::Class::Hex, 64, 64};
// A block height: one to twelve decimal digits.
inline constexpr TextPattern heightPattern{TextPattern::Class::Digit, 1, 12};

// ---- Helper functions of the page renderers, by their names ----
namespace fn {
inline std::string qlx(int64_t units) { return prettyQLX(units); }
inline std::string qlxexact(int64_t units) { return FormatQLXPlain(units); }
template <class T>
std::string num(const T& v) { return fmtInt(v); }
inline std::string hashrate(double x) { return siFormat("H/s", x); }
inline std::string diff(double x) { return fmtDiff(x); }
// "short" in the renderers' vocabulary (a keyword in C++).
inline std::string short_(std::string_view s) { return shortHash(s); }
inline std::string utc(int64_t unix) { return utcTime(unix); }
inline std::string ago(int64_t unix) { return explorer::ago(unix); }
inline std::string algoclass(std::string_view name) { return algoClass(name); }
// One decimal, no grouping.
std::string pct(double x);
// "×" and two decimals.
std::string mult(double x);
// Width class "w0" to "w100" in even steps.
std::string barw(double pct);
// Sums and differences wrap instead of overflowing.
inline int64_t add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t sub64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t add64(int64_t a, int64_t b) { return add(a, b); }
inline double mul1000(double x) { return x * 1000; }
inline bool pos(int64_t v) { return v > 0; }
inline int64_t neg(int64_t v) { return sub64(0, v); }
inline std::string family(std::string_view name) { return familyOf(name); }
bool isfinal(int64_t height, const std::optional<FinalRef>& last);
std::string upper(std::string_view s);
// Page numbers from max(current-3, 1) to min(current+3, count).
std::vector<int> pages(int current, int count);
}  // namespace fn

}  // namespace quarlex::explorer
