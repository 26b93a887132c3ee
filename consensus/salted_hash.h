#pragma once
// Hashing of Hash keys for maps whose keys a peer or a miner can choose
// (block hashes of unchecked headers, the parents they name, parent-chain
// block hashes). All 256 bits are mixed under a per-process random salt, so
// keys cannot be ground to fall into one bucket.

#include <cstddef>
#include <cstdint>
#include <random>

#include "core/types/hash.h"
#include "internal/base/bytes.h"

namespace quarlex::consensus {

namespace detail {
inline uint64_t mix64(uint64_t x) {  // the splitmix64 finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}
inline uint64_t processSalt() {
  static const uint64_t salt = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return salt;
}
}  // namespace detail

struct SaltedHashHasher {
  uint64_t salt = detail::processSalt();
  size_t operator()(const types::Hash& h) const noexcept {
    uint64_t x = salt;
    for (size_t i = 0; i < 32; i += 8) x = detail::mix64(x ^ base::LoadLE64(h.data() + i));
    return static_cast<size_t>(x);
  }
};

}  // namespace quarlex::consensus
