#pragma once
// The chain's 32-byte hash. Bytes are held in the order SHA-256 produces them
// (internal order); the text form is those bytes reversed, in lower-case hex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::types {

struct Hash : std::array<uint8_t, 32> {
  // 64 lower-case hex digits of the bytes in reverse order.
  std::string String() const;
  bool IsZero() const;

  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;
};

// Parses the text form: 64 hex digits of either case, reversed into internal
// order. Anything else fails with "bad hash".
base::Result<Hash> HashFromString(std::string_view text);

// SHA-256 applied twice.
Hash DoubleSHA256(base::ByteView data);

}  // namespace quarlex::types

// Hashes are uniformly distributed, so eight of their bytes make a good
// bucket key. Maps keyed by values a peer can choose use SaltedHash
// (core/types/salted_hash.h) instead.
template <>
struct std::hash<quarlex::types::Hash> {
  size_t operator()(const quarlex::types::Hash& h) const noexcept {
    return static_cast<size_t>(quarlex::base::LoadLE64(h.data()));
  }
};
