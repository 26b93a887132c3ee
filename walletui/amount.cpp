/*
 * Converts amounts between typed text, node JSON and integer base units, and keeps a small address
 * book on disk. TrimSpace and ParseAmount read text through nextRune, so multi-byte blanks are
 * handled as whole characters. numToSat brings a node value into a form that ParseAmount accepts,
 * which leaves one place for the digit and cap rules. addrBook loads its file once; after that the
 * table in memory leads, and add rewrites the file from it under the mutex.
 */
#include "walletui/amount.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/platform/platform.h"

namespace quarlex::walletui {
namespace {

// Decodes one UTF-8 code point at s[i]; invalid bytes count as U+FFFD of one
// byte. Advances i.
char32_t nextRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  // The size test comes first, so a sequence cut off at the end of the text reads nothing past it.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // C0 and C1 are left out: they could only spell ASCII in two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    char32_t c = ((b0 & 0x1Fu) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3Fu);
    i += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t c = ((b0 & 0x0Fu) << 12) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<uint8_t>(s[i + 2]) & 0x3Fu);
    // Refuses overlong forms and surrogates. E2 80 AF gives 0x2000 + 0 + 0x2F = 0x202F and passes.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      i += 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = ((b0 & 0x07u) << 18) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<uint8_t>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<uint8_t>(s[i + 3]) & 0x3Fu);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      i += 4;
      return c;
    }
  }
  ++i;
  return 0xFFFD;
}

}  // namespace

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// end moves past each non-blank character, so inner blanks stay. The result is a view into s and
// lives no longer than its buffer.
std::string_view TrimSpace(std::string_view s) {
  size_t start = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    if (!IsSpace(nextRune(s, j))) {
      if (start == std::string_view::npos) start = i;
      end = j;
    }
    i = j;
  }
  if (start == std::string_view::npos) return {};
  return s.substr(start, end - start);
}

base::Result<int64_t> ParseAmount(std::string_view text) {
  static const base::Error kDecimals = base::Errorf("%w: at most 8 decimals", ErrInvalidAmount);
  static const base::Error kCap = base::Errorf("%w: above the supply cap", ErrInvalidAmount);

  std::string_view t = TrimSpace(text);
  std::string s;
  s.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    size_t j = i;
    char32_t c = nextRune(t, j);
    if (c == ' ' || c == 0xA0 || c == 0x202F || c == '_') {
      i = j;
      continue;
    }
    // A comma becomes a point, so "1,000.50" ends up with two points and is refused below.
    if (c == ',') {
      s += '.';
    } else {
      s.append(t.substr(i, j - i));
    }
    i = j;
  }
  if (s.empty()) return base::Fail(ErrInvalidAmount);
  const size_t dot = s.find('.');
  if (dot != std::string::npos && s.find('.', dot + 1) != std::string::npos) return base::Fail(ErrInvalidAmount);
  std::string whole = dot == std::string::npos ? s : s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
  if (whole.empty() && frac.empty()) return base::Fail(ErrInvalidAmount);
  // Checked before the digits, so nine characters of any kind after the point give the decimals
  // error.
  if (frac.size() > 8) return base::Fail(kDecimals);
  if (whole.empty()) whole.push_back('0');
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole) || !digits(frac)) return base::Fail(ErrInvalidAmount);
  // Bounds the length before any arithmetic: 999,999,999 coins stay below 10^17 units, far inside
  // int64_t. Leading zeros count too.
  if (whole.size() > 9) return base::Fail(kCap);
  int64_t w = 0, f = 0;
  for (char c : whole) w = w * 10 + (c - '0');
  // Pads to base units: "5" becomes 50000000, so "1.5" gives 100000000 + 50000000.
  frac.resize(8, '0');
  for (char c : frac) f = f * 10 + (c - '0');
  const int64_t v = w * 100'000'000 + f;
  if (v > kMaxAmount) return base::Fail(kCap);
  return v;
}

std::string FormatSat(int64_t units) { return json::AmountText(units); }

// The sign is taken off first, because ParseAmount refuses one.
int64_t numToSat(const json::Value* v) {
  if (v == nullptr || !(v->IsNumber() || v->IsString())) return 0;
  std::string text = v->Text();
  bool neg = false;
  if (!text.empty() && text[0] == '-') {
    neg = true;
    text.erase(0, 1);
  }
  // ParseAmount knows no exponents, so 1e-8 goes through a double and comes back as 0.00000001.
  if (text.find_first_of("eE") != std::string::npos) {
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(d) || d < 0 || d > 1e12) return 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.8f", d);
    text = buf;
  }
  auto a = ParseAmount(text);
  if (!a) return 0;
  return neg ? -*a : *a;
}

std::unique_ptr<addrBook> addrBook::loadAddrBook(std::string path) {
  auto b = std::make_unique<addrBook>();
  b->path_ = std::move(path);
  if (b->path_.empty()) return b;
  auto content = platform::ReadFile(b->path_);
  if (!content) return b;
  auto doc = json::Parse(*content);
  if (!doc || !doc->Root().IsObject()) return b;
  for (const auto& m : doc->Root().Members()) {
    // Entries whose value is not a whole number of seconds are dropped.
    if (!m.value.IsNumber()) continue;
    const std::string& t = m.value.Text();
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
    // 1.5 stops at the point and is dropped, as is a number outside int64_t.
    if (ec != std::errc() || p != t.data() + t.size()) continue;
    b->table_[m.key] = secs;
  }
  return b;
}

std::string addrBook::fileBytes(const std::map<std::string, int64_t>& table) {
  std::string out = "{\n";
  size_t n = 0;
  for (const auto& [addr, secs] : table) {
    out += ' ';
    json::AppendQuoted(out, addr);
    out += ": ";
    out += std::to_string(secs);
    if (++n < table.size()) out += ',';
    out += '\n';
  }
  out += '}';
  return out;
}

// The mutex is held through the file write, so two calls on one book cannot mix in the temporary
// file. A failed write leaves the entry in memory and the old file in place.
void addrBook::add(const std::string& address) {
  std::lock_guard lk(mu_);
  if (table_.count(address)) return;
  table_[address] = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  if (path_.empty()) return;
  std::filesystem::path p(path_);
  if (p.has_parent_path()) (void)platform::MakeDirAll(p.parent_path().string(), 0700);
  const std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  const std::string bytes = fileBytes(table_);
  bool ok = true;
  // write may take fewer bytes than asked, so the loop resumes at off; EINTR just tries again.
  for (size_t off = 0; off < bytes.size();) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<size_t>(w);
  }
  // The data is flushed before the rename puts it in place; after any error the temporary file is
  // removed and path_ keeps its old text.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok) {
    if (::rename(tmp.c_str(), path_.c_str()) != 0) ::unlink(tmp.c_str());
  } else {
    ::unlink(tmp.c_str());
  }
}

std::map<std::string, int64_t> addrBook::all() const {
  std::lock_guard lk(mu_);
  return table_;
}

}  // namespace quarlex::walletui
