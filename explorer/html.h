#pragma once
// Markup that is safe by construction. An Html value is built only from
// string literals written in this program and from the escaping helpers:
// `text` (element text and titles), `attr` (inside a double-quoted attribute)
// and `href` (one URL path segment: percent-encoded, then escaped). There is
// no other way to put a runtime string into a page. In every helper, NUL and
// the other control characters and bytes that are not valid UTF-8 become
// U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>

namespace quarlex::explorer {

class Html {
 public:
  Html() = default;
  // A string literal of the page's own markup.
  template <size_t N>
  Html(const char (&lit)[N]) : s_(lit, N - 1) {}  // NOLINT: implicit on purpose

  Html& operator+=(const Html& o) {
    s_ += o.s_;
    return *this;
  }
  template <size_t N>
  Html& operator+=(const char (&lit)[N]) {
    s_.append(lit, N - 1);
    return *this;
  }
  friend Html operator+(Html a, const Html& b) {
    a += b;
    return a;
  }
  const std::string& str() const { return s_; }
  std::string take() { return std::move(s_); }
  bool empty() const { return s_.empty(); }
  void reserve(size_t n) { s_.reserve(n); }

 private:
  friend Html text(std::string_view s);
  friend Html attr(std::string_view s);
  friend Html href(std::string_view s);
  friend Html operator""_h(const char* s, size_t n);
  struct Raw {};
  Html(Raw, std::string s) : s_(std::move(s)) {}
  std::string s_;
};

// A markup literal: "<p>"_h.
Html operator""_h(const char* s, size_t n);

// Element text (also the page title).
Html text(std::string_view s);
// The value of a double-quoted attribute.
Html attr(std::string_view s);
// One URL path segment, percent-encoded (only A-Z a-z 0-9 - . _ ~ stay).
Html href(std::string_view s);
// Integers as text.
inline Html text(int64_t v) { return text(std::to_string(v)); }
inline Html text(int v) { return text(std::to_string(v)); }
inline Html text(uint32_t v) { return text(std::to_string(v)); }
inline Html text(uint64_t v) { return text(std::to_string(v)); }

// The replacement of control characters and invalid UTF-8 by U+FFFD.
std::string cleanText(std::string_view s);

}  // namespace quarlex::explorer
