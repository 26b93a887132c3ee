#include "pow/kawpow_progpow.h"

#include <utility>

namespace quarlex::pow {
namespace {

// The low halves of the first 22 Keccak-f[1600] round constants.
constexpr uint32_t kRoundConstants800[22] = {
    0x00000001, 0x00008082, 0x0000808a, 0x80008000, 0x0000808b, 0x80000001, 0x80008081, 0x00008009,
    0x0000008a, 0x00000088, 0x80008009, 0x8000000a, 0x8000808b, 0x0000008b, 0x00008089, 0x00008003,
    0x00008002, 0x00000080, 0x0000800a, 0x8000000a, 0x80008081, 0x00008080};

// Keccak's rotation offsets modulo 32, in the lane order of the rho-pi walk.
constexpr int kRho800[24] = {1,  3, 6,  10, 15, 21, 28, 4,  13, 23, 2,  14,
                             27, 9, 24, 8,  25, 11, 30, 18, 7,  29, 20, 12};
constexpr int kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

}  // namespace

void keccakF800(uint32_t st[25]) {
  for (uint32_t rc : kRoundConstants800) {
    uint32_t bc[5];
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      const uint32_t t = bc[(i + 4) % 5] ^ std::rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    uint32_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kPi[i];
      const uint32_t tmp = st[j];
      st[j] = std::rotl(t, kRho800[i]);
      t = tmp;
    }
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    st[0] ^= rc;
  }
}

mixRngState::mixRngState(uint32_t period) {
  const uint32_t z = fnv1a(kFnvOffsetBasis, period);
  const uint32_t w = fnv1a(z, 0);
  const uint32_t jsr = fnv1a(w, period);
  const uint32_t jcong = fnv1a(jsr, 0);
  rng_ = kiss99{z, w, jsr, jcong};
  for (uint32_t i = 0; i < kProgPowRegs; ++i) {
    dst_[i] = i;
    src_[i] = i;
  }
  // Fisher-Yates shuffle of both sequences, one draw each per step.
  for (uint32_t i = kProgPowRegs; i > 1; --i) {
    std::swap(dst_[i - 1], dst_[rng_() % i]);
    std::swap(src_[i - 1], src_[rng_() % i]);
  }
}

progpowMix initMix(uint32_t s0, uint32_t s1) {
  const uint32_t z = fnv1a(kFnvOffsetBasis, s0);
  const uint32_t w = fnv1a(z, s1);
  progpowMix mix;
  for (uint32_t l = 0; l < kProgPowLanes; ++l) {
    const uint32_t jsr = fnv1a(w, l);
    const uint32_t jcong = fnv1a(jsr, l);
    kiss99 rng{z, w, jsr, jcong};
    for (uint32_t& reg : mix[l]) reg = rng();
  }
  return mix;
}

Words8 kawpowSeed(const Words8& headerWords, uint64_t nonce) {
  uint32_t st[25];
  for (int i = 0; i < 8; ++i) st[i] = headerWords[i];
  st[8] = static_cast<uint32_t>(nonce);
  st[9] = static_cast<uint32_t>(nonce >> 32);
  for (int i = 0; i < 15; ++i) st[10 + i] = kawpowPadding[i];
  keccakF800(st);
  Words8 out;
  for (int i = 0; i < 8; ++i) out[i] = st[i];
  return out;
}

Words8 kawpowFinal(const Words8& state2, const Words8& mix) {
  uint32_t st[25];
  for (int i = 0; i < 8; ++i) {
    st[i] = state2[i];
    st[8 + i] = mix[i];
  }
  for (int i = 0; i < 9; ++i) st[16 + i] = kawpowPadding[i];
  keccakF800(st);
  Words8 out;
  for (int i = 0; i < 8; ++i) out[i] = st[i];
  return out;
}

}  // namespace quarlex::pow
