/*
 * Converts bytes to lower-case hex and back. Decoding accepts both cases, and a bad digit fails
 * the whole call, so no partial result is returned.
 */
#include "internal/base/hex.h"

#include "internal/base/format.h"

namespace quarlex::base {

std::string HexEncode(ByteView data) {
  static const char* digits = "0123456789abcdef";
  std::string out(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Bytes> HexDecode(std::string_view text) {
  // Past this check, both digits of each pair are in range.
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexVal(text[2 * i]);
    int lo = HexVal(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // If both digits are bad, the first is reported; %q keeps an unprintable byte readable in
      // the message.
      char bad = hi < 0 ? text[2 * i] : text[2 * i + 1];
      return Fail(Sprintf("encoding/hex: invalid byte: %q", std::string_view(&bad, 1)));
    }
    // "Ab" gives 10 and 11, hence 0xab.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace quarlex::base
