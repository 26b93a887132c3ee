#pragma once
// The three AES generators of RandomX over one AES round implementation. Ops
// supplies the 16-byte lane type with load, store, enc and dec (one AES
// encryption or decryption round with the given round key); the table rounds
// and the AES-NI rounds instantiate the same loops, each with an Ops type of
// its own file, so the two can never drift apart.

#include <cstddef>
#include <cstdint>

#include "pow/randomx/aes.h"

namespace quarlex::pow::randomx::internal {

// Fills out; state (64 bytes) ends as the generator's final lanes.
template <class Ops>
void fillAes1Rx4(uint8_t* state, uint8_t* out, size_t len) {
  using L = typename Ops::lane;
  const L k0 = Ops::load(kAesGen1RKeys[0]), k1 = Ops::load(kAesGen1RKeys[1]),
          k2 = Ops::load(kAesGen1RKeys[2]), k3 = Ops::load(kAesGen1RKeys[3]);
  L s0 = Ops::load(state), s1 = Ops::load(state + 16), s2 = Ops::load(state + 32),
    s3 = Ops::load(state + 48);
  for (size_t off = 0; off < len; off += 64) {
    s0 = Ops::dec(s0, k0);
    s1 = Ops::enc(s1, k1);
    s2 = Ops::dec(s2, k2);
    s3 = Ops::enc(s3, k3);
    Ops::store(out + off, s0);
    Ops::store(out + off + 16, s1);
    Ops::store(out + off + 32, s2);
    Ops::store(out + off + 48, s3);
  }
  Ops::store(state, s0);
  Ops::store(state + 16, s1);
  Ops::store(state + 32, s2);
  Ops::store(state + 48, s3);
}

// Fills out from state (64 bytes, not changed).
template <class Ops>
void fillAes4Rx4(const uint8_t* state, uint8_t* out, size_t len) {
  using L = typename Ops::lane;
  L k[8];
  for (int i = 0; i < 8; ++i) k[i] = Ops::load(kAesGen4RKeys[i]);
  L s0 = Ops::load(state), s1 = Ops::load(state + 16), s2 = Ops::load(state + 32),
    s3 = Ops::load(state + 48);
  for (size_t off = 0; off < len; off += 64) {
    for (int j = 0; j < 4; ++j) {
      s0 = Ops::dec(s0, k[j]);
      s1 = Ops::enc(s1, k[j]);
      s2 = Ops::dec(s2, k[j + 4]);
      s3 = Ops::enc(s3, k[j + 4]);
    }
    Ops::store(out + off, s0);
    Ops::store(out + off + 16, s1);
    Ops::store(out + off + 32, s2);
    Ops::store(out + off + 48, s3);
  }
}

// Writes the 64-byte fingerprint of in.
template <class Ops>
void hashAes1Rx4(const uint8_t* in, size_t len, uint8_t* out) {
  using L = typename Ops::lane;
  L s0 = Ops::load(kAesHashState[0]), s1 = Ops::load(kAesHashState[1]),
    s2 = Ops::load(kAesHashState[2]), s3 = Ops::load(kAesHashState[3]);
  for (size_t off = 0; off < len; off += 64) {
    s0 = Ops::enc(s0, Ops::load(in + off));
    s1 = Ops::dec(s1, Ops::load(in + off + 16));
    s2 = Ops::enc(s2, Ops::load(in + off + 32));
    s3 = Ops::dec(s3, Ops::load(in + off + 48));
  }
  for (const auto& xk : kAesHashXKeys) {
    const L x = Ops::load(xk);
    s0 = Ops::enc(s0, x);
    s1 = Ops::dec(s1, x);
    s2 = Ops::enc(s2, x);
    s3 = Ops::dec(s3, x);
  }
  Ops::store(out, s0);
  Ops::store(out + 16, s1);
  Ops::store(out + 32, s2);
  Ops::store(out + 48, s3);
}

// The three generators of one Ops as an aesImpl.
template <class Ops>
constexpr aesImpl makeAesImpl() {
  return aesImpl{fillAes1Rx4<Ops>, fillAes4Rx4<Ops>, hashAes1Rx4<Ops>};
}

}  // namespace quarlex::pow::randomx::internal
