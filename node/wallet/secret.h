#pragma once
// Fixed-size secrets (seeds, private scalars, cipher keys) that overwrite
// themselves with zeros when they go away, so no copy of a key outlives its
// use in freed memory.

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarlex::wallet {

inline void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

template <size_t N>
struct Secret {
  std::array<uint8_t, N> b{};

  Secret() = default;
  Secret(const Secret& o) : b(o.b) {}
  Secret& operator=(const Secret& o) {
    b = o.b;
    return *this;
  }
  ~Secret() { Wipe(b.data(), N); }

  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
  static constexpr size_t size() { return N; }
};

using Seed = Secret<32>;

}  // namespace quarlex::wallet
