/*
 * Turns untrusted text into Html values for element content, attributes and link parts. Text is
 * cleaned first and encoded second, so the replacement characters go through the same encoding as
 * the rest.
 */
#include "explorer/html.h"

#include "explorer/decode.h"

namespace quarlex::explorer {

std::string cleanText(std::string_view in) {
  std::string s = ValidUTF8(in);
  std::string out;
  out.reserve(s.size());
  // Testing single bytes cannot damage a longer character, because every byte of a multi-byte
  // UTF-8 sequence is 0x80 or above.
  for (char c : s) {
    auto u = static_cast<uint8_t>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f)
      out += "\xEF\xBF\xBD";
    else
      out.push_back(c);
  }
  return out;
}

namespace {
std::string escape(std::string_view in) {
  std::string s = cleanText(in);
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}
}  // namespace

// The literal goes in unescaped, so its markup stays markup.
Html operator""_h(const char* s, size_t n) { return Html(Html::Raw{}, std::string(s, n)); }

Html text(std::string_view s) { return Html(Html::Raw{}, escape(s)); }
Html attr(std::string_view s) { return Html(Html::Raw{}, escape(s)); }

Html href(std::string_view in) {
  std::string s = cleanText(in);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // Separators and "%" are encoded too, so pass one unencoded component, not a whole URL: "a/b"
  // becomes "a%2Fb".
  for (char c : s) {
    auto u = static_cast<uint8_t>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return Html(Html::Raw{}, std::move(out));
}

}  // namespace quarlex::explorer
