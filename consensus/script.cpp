/*
 * Builds and reads the few script forms the chain needs, working on raw bytes without a script
 * interpreter. Writers emit one fixed encoding, while readers check every length before they touch
 * the bytes behind it and report a mismatch through an empty optional or a cleared ok flag. The
 * two walkers advance by whole operations, so a byte inside push data is not taken for an opcode.
 * The only shared state is the digest handle that Hash160 uses.
 */
#include "consensus/script.h"

#include <openssl/evp.h>

#include <algorithm>

#include "internal/base/error.h"
#include "internal/base/sha256.h"

namespace quarlex::consensus {

namespace {

constexpr uint8_t kOpPushData1 = 0x4c;
constexpr uint8_t kOpPushData2 = 0x4d;
constexpr uint8_t kOpPushData4 = 0x4e;
constexpr uint8_t kOpCodeSeparator = 0xab;

// The handle is kept for the life of the process and is not freed. Initialisation of a
// function-local static is thread-safe, so concurrent first calls of Hash160 need no lock.
const EVP_MD* Ripemd160() {
  // Fetched once; RIPEMD-160 lives in OpenSSL's default provider since 3.0.7.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    if (m == nullptr) m = EVP_ripemd160();
    if (m == nullptr) base::Panic("consensus: RIPEMD-160 is not available");
    return m;
  }();
  return md;
}

}  // namespace

KeyHash Hash160(base::ByteView data) {
  base::Digest32 sha = base::Sha256(data);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The length is checked because exactly 20 bytes are copied into the KeyHash below, whatever the
  // digest reports.
  if (EVP_Digest(sha.data(), sha.size(), out, &len, Ripemd160(), nullptr) != 1 || len != 20) {
    base::Panic("consensus: RIPEMD-160 failed");
  }
  KeyHash h;
  std::copy_n(out, 20, h.begin());
  return h;
}

base::Bytes P2PKHScript(const KeyHash& keyHash) {
  base::Bytes s(25);
  s[0] = 0x76;
  s[1] = 0xa9;
  s[2] = 0x14;
  // The hash fills bytes 3 to 22, which leaves 23 and 24 for the two closing opcodes.
  std::copy(keyHash.begin(), keyHash.end(), s.begin() + 3);
  s[23] = 0x88;
  s[24] = 0xac;
  return s;
}

std::optional<KeyHash> ExtractP2PKH(base::ByteView script) {
  // The size test comes first, so the fixed indexes after it stay in range.
  if (script.size() != 25 || script[0] != 0x76 || script[1] != 0xa9 || script[2] != 0x14 ||
      script[23] != 0x88 || script[24] != 0xac) {
    return std::nullopt;
  }
  KeyHash h;
  std::copy_n(script.begin() + 3, 20, h.begin());
  return h;
}

// Empty data becomes the single byte 00, and one-byte data is still pushed with a length, so 05
// becomes 01 05. A length of 300 (0x012c) is written as 4d 2c 01.
base::Bytes PushData(base::ByteView data) {
  const size_t n = data.size();
  base::Bytes out;
  // The longest prefix is five bytes: PUSHDATA4 and its four length bytes.
  out.reserve(n + 5);
  if (n < kOpPushData1) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out.push_back(kOpPushData1);
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(kOpPushData2);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
  } else {
    out.push_back(kOpPushData4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

base::Bytes removeCodeSeparators(base::ByteView script) {
  // Without any ab byte there is nothing to drop, so the walk is skipped. A hit may still be push
  // data, which only the walk can tell.
  if (std::find(script.begin(), script.end(), kOpCodeSeparator) == script.end()) {
    return base::Bytes(script.begin(), script.end());
  }
  base::Bytes out;
  out.reserve(script.size());
  size_t i = 0;
  while (i < script.size()) {
    const uint8_t op = script[i];
    const size_t left = script.size() - i - 1;  // bytes after the opcode
    size_t lenBytes = 0;
    uint64_t dataLen = 0;
    if (op >= 1 && op < kOpPushData1) {
      dataLen = op;
    } else if (op == kOpPushData1 || op == kOpPushData2 || op == kOpPushData4) {
      lenBytes = op == kOpPushData1 ? 1 : op == kOpPushData2 ? 2 : 4;
      // Leaving the loop here keeps i on the opcode, so the copy after the loop includes the
      // opcode and its partial length.
      if (lenBytes > left) break;
      for (size_t k = 0; k < lenBytes; ++k) {
        dataLen |= static_cast<uint64_t>(script[i + 1 + k]) << (8 * k);
      }
    }
    // The subtraction cannot wrap, as lenBytes is at most left. For 4c05abab, left is 3 and 5 > 2,
    // so the walk stops with i still 0 and all four bytes are copied.
    if (dataLen > left - lenBytes) break;
    const size_t total = 1 + lenBytes + static_cast<size_t>(dataLen);
    if (!(op == kOpCodeSeparator && total == 1)) {
      out.insert(out.end(), script.begin() + i, script.begin() + i + total);
    }
    i += total;
  }
  // A truncated push and everything after it are kept verbatim.
  out.insert(out.end(), script.begin() + i, script.end());
  return out;
}

// The returned views point into script, so its bytes must outlive them. An empty script yields an
// empty list, not a failure.
std::optional<std::vector<base::ByteView>> parsePushes(base::ByteView script) {
  std::vector<base::ByteView> items;
  size_t i = 0;
  while (i < script.size()) {
    const uint8_t op = script[i];
    if (op < 1 || op >= kOpPushData1) return std::nullopt;
    if (op > script.size() - i - 1) return std::nullopt;
    items.push_back(script.subspan(i + 1, op));
    i += 1 + op;
  }
  return items;
}

base::Bytes BIP34HeightScript(int64_t height) {
  if (height == 0) return {0x00};
  if (height >= 1 && height <= 16) return {static_cast<uint8_t>(0x50 + height)};
  const bool negative = height < 0;
  // The magnitude as unsigned, so that INT64_MIN needs no signed negation.
  uint64_t mag = negative ? ~static_cast<uint64_t>(height) + 1 : static_cast<uint64_t>(height);
  base::Bytes num;
  while (mag != 0) {
    num.push_back(static_cast<uint8_t>(mag & 0xff));
    mag >>= 8;
  }
  // The top bit of the last byte holds the sign. 128 is 80 in hex and needs an extra 00, giving 02
  // 80 00, while -128 gets an extra 80. The last byte exists because zero returned earlier.
  if ((num.back() & 0x80) != 0) {
    num.push_back(negative ? 0x80 : 0x00);
  } else if (negative) {
    num.back() |= 0x80;
  }
  base::Bytes out;
  out.reserve(num.size() + 1);
  out.push_back(static_cast<uint8_t>(num.size()));
  out.insert(out.end(), num.begin(), num.end());
  return out;
}

// Callers must look at ok, since a failure also carries height 0. Bytes after the height are
// ignored.
BIP34Height ParseBIP34Height(base::ByteView script) {
  if (script.empty()) return {};
  const uint8_t first = script[0];
  if (first == 0x00) return {0, true};
  if (first >= 0x51 && first <= 0x60) return {first - 0x50, true};
  if (first >= 1 && first <= 8 && script.size() >= static_cast<size_t>(first) + 1) {
    // This is the most significant byte of the number. With its top bit clear, even eight bytes
    // fit in int64_t.
    if ((script[first] & 0x80) != 0) return {};
    uint64_t v = 0;
    for (size_t k = 0; k < first; ++k) v |= static_cast<uint64_t>(script[1 + k]) << (8 * k);
    return {static_cast<int64_t>(v), true};
  }
  return {};
}

}  // namespace quarlex::consensus
