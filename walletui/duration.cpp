/*
 * Converts durations to and from short text such as "1h30m". The writer picks one form below a
 * second and another from a second up; the reader adds up number and unit pairs and also takes
 * decimals, any unit order and repeated units.
 */
#include "walletui/duration.h"

#include "internal/base/format.h"

namespace quarlex::walletui {

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d.count() == 0) return "0s";
  std::string sign = d.count() < 0 ? "-" : "";
  if (d.count() < 0) d = -d;
  if (d < seconds(1)) {
    // A smaller unit is used when the larger would need decimals: 1500 microseconds stays
    // "1500µs".
    if (d >= milliseconds(1) && d % milliseconds(1) == nanoseconds(0))
      return sign + std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
    if (d >= microseconds(1) && d % microseconds(1) == nanoseconds(0))
      return sign + std::to_string(duration_cast<microseconds>(d).count()) + "µs";
    return sign + std::to_string(d.count()) + "ns";
  }
  auto h = duration_cast<hours>(d);
  d -= h;
  auto m = duration_cast<minutes>(d);
  d -= m;
  auto s = duration_cast<seconds>(d);
  auto frac = (d - s).count();
  std::string out = sign;
  if (h.count()) out += std::to_string(h.count()) + "h";
  // Minutes appear after hours even when zero, so one hour is "1h0m0s".
  if (h.count() || m.count()) out += std::to_string(m.count()) + "m";
  out += std::to_string(s.count());
  if (frac) {
    // Padding to nine digits keeps leading zeros: 2.05 s gives "050000000", trimmed to "05".
    std::string f = base::Sprintf("%09d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string bad = base::Sprintf("invalid duration %q", text);
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return base::Fail(bad);
  long double total = 0;
  std::string_view s = text;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0, scale = 1;
    bool digits = false, dot = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c >= '0' && c <= '9') {
        digits = true;
        if (dot) {
          scale /= 10;
          v += (c - '0') * scale;
        } else {
          v = v * 10 + (c - '0');
        }
      } else if (c == '.' && !dot) {
        // A second dot ends the number, and the empty unit that follows is refused.
        dot = true;
      } else {
        break;
      }
    }
    // Also refuses a leading minus sign.
    if (!digits) return base::Fail(bad);
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double ns;
    if (unit == "h") ns = 3600e9L;
    else if (unit == "m") ns = 60e9L;
    else if (unit == "s") ns = 1e9L;
    else if (unit == "ms") ns = 1e6L;
    else if (unit == "us" || unit == "\u00b5s") ns = 1e3L;
    else if (unit == "ns") ns = 1;
    else return base::Fail(bad);
    total += v * ns;
    // Checked after each pair, so the total fits a signed 64-bit count, which ends near 9.223e18.
    if (total > 9.2e18L) return base::Fail(bad);
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace quarlex::walletui
