#pragma once
// Hash-map hashers for keys that peers can choose (block hashes, txids,
// outpoints): SipHash-2-4 under a random key drawn once per process, so no one
// can grind keys that collide in a table.

#include <cstddef>

#include "core/types/hash.h"
#include "core/types/tx.h"

namespace quarlex::types {

struct SaltedHash {
  size_t operator()(const Hash& h) const noexcept;
  size_t operator()(const OutPoint& o) const noexcept;
};

}  // namespace quarlex::types
