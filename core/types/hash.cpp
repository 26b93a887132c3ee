/*
 * Converts hashes between internal order and reversed hex text, and double-hashes data. Parsing
 * and printing both reverse all the bytes, so a printed hash parses back to itself.
 */
#include "core/types/hash.h"

#include <algorithm>

#include "internal/base/hex.h"
#include "internal/base/sha256.h"

namespace quarlex::types {

std::string Hash::String() const {
  Hash rev = *this;
  std::reverse(rev.begin(), rev.end());
  return base::HexEncode(rev);
}

bool Hash::IsZero() const {
  return std::all_of(begin(), end(), [](uint8_t b) { return b == 0; });
}

base::Result<Hash> HashFromString(std::string_view text) {
  if (text.size() != 64) return base::Fail("bad hash");
  auto bytes = base::HexDecode(text);
  if (!bytes) return base::Fail("bad hash");
  Hash h;
  // The length check above guarantees 32 decoded bytes, exactly filling h.
  std::reverse_copy(bytes->begin(), bytes->end(), h.begin());
  return h;
}

Hash DoubleSHA256(base::ByteView data) { return Hash{base::DoubleSha256(data)}; }

}  // namespace quarlex::types
