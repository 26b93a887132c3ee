/*
 * Converts bytes to Base58 text and back by long-hand base conversion, and builds the checksummed
 * form on top of that. Both directions count the leading zero units first, convert the rest in a
 * buffer filled from its low end, then put the zeros back one for one. Base58CheckDecode goes
 * through Base58Decode, so a bad character is reported before a bad length, and a bad length
 * before a bad checksum.
 */
#include "consensus/base58.h"

#include <algorithm>
#include <vector>

#include "internal/base/sha256.h"

namespace quarlex::consensus {

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  // 255 marks a byte outside the alphabet; real digit values are 0 to 57.
  for (auto& v : t) v = 255;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Base58Encode(base::ByteView data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log 256 / log 58 is about 1.366, so 1.38 digits per byte plus one is enough. The byte 0x61
  // (97) gets 1 * 138 / 100 + 1 = 2 digits, 1 and 39, which print as 2g.
  const size_t size = (data.size() - zeros) * 138 / 100 + 1;
  std::vector<uint8_t> digits(size, 0);  // big-endian base-58 digits
  size_t length = 0;                     // digits in use, from the low end
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    size_t j = 0;
    // Digits in use must be multiplied by 256 even when the carry is zero, hence the test on
    // length.
    for (auto it = digits.rbegin(); (carry != 0 || j < length) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    length = j;
  }
  auto it = digits.begin() + static_cast<std::ptrdiff_t>(size - length);
  while (it != digits.end() && *it == 0) ++it;
  std::string out(zeros, '1');
  out.reserve(zeros + static_cast<size_t>(digits.end() - it));
  for (; it != digits.end(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

base::Result<base::Bytes> Base58Decode(std::string_view text) {
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // log 58 / log 256 is about 0.7322, just under the 0.733 bytes reserved per character.
  const size_t size = (text.size() - zeros) * 733 / 1000 + 1;
  std::vector<uint8_t> buf(size, 0);  // big-endian bytes
  size_t length = 0;
  for (size_t i = zeros; i < text.size(); ++i) {
    // The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative
    // index.
    uint8_t v = kDecode[static_cast<uint8_t>(text[i])];
    if (v == 255) return base::Fail(ErrBase58Char);
    uint32_t carry = v;
    size_t j = 0;
    for (auto it = buf.rbegin(); (carry != 0 || j < length) && it != buf.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    length = j;
  }
  auto it = buf.begin() + static_cast<std::ptrdiff_t>(size - length);
  while (it != buf.end() && *it == 0) ++it;
  base::Bytes out(zeros, 0);
  out.insert(out.end(), it, buf.end());
  return out;
}

std::array<uint8_t, 4> checksum4(base::ByteView data) {
  base::Digest32 d = base::DoubleSha256(data);
  return {d[0], d[1], d[2], d[3]};
}

std::string Base58CheckEncode(uint8_t version, base::ByteView payload) {
  base::Bytes b;
  b.reserve(1 + payload.size() + 4);
  b.push_back(version);
  b.insert(b.end(), payload.begin(), payload.end());
  auto sum = checksum4(b);
  b.insert(b.end(), sum.begin(), sum.end());
  return Base58Encode(b);
}

base::Result<Base58CheckPayload> Base58CheckDecode(std::string_view text) {
  auto dec = Base58Decode(text);
  if (!dec) return base::Fail(dec.error());
  const base::Bytes& b = *dec;
  // Five is the version byte plus the checksum. The test also keeps size() - 4 from wrapping and
  // b[0] in range.
  if (b.size() < 5) return base::Fail(ErrBase58Length);
  base::ByteView body(b.data(), b.size() - 4);
  auto sum = checksum4(body);
  if (!std::equal(sum.begin(), sum.end(), b.end() - 4)) return base::Fail(ErrBase58Checksum);
  Base58CheckPayload out;
  out.version = b[0];
  out.payload.assign(b.begin() + 1, b.end() - 4);
  return out;
}

}  // namespace quarlex::consensus
