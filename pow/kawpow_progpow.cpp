/*
 * Implements the Keccak-f[800] permutation and the seeding steps built around it. For one hash,
 * kawpowSeed absorbs the header words and nonce, two of its output words start the lane registers
 * in initMix, and kawpowFinal absorbs the seed state together with the finished mix words. The
 * mixRngState constructor stands apart from that path: it depends on the period number alone, so
 * equal periods give equal programs. The functions share no mutable state, but the order of
 * hashing steps and generator draws is part of the result and must not change.
 */
#include "pow/kawpow_progpow.h"

#include <utility>

namespace quarlex::pow {
namespace {

// The low halves of the first 22 Keccak-f[1600] round constants.
constexpr uint32_t kRoundConstants800[22] = {
    0x00000001, 0x00008082, 0x0000808a, 0x80008000, 0x0000808b, 0x80000001, 0x80008081, 0x00008009,
    0x0000008a, 0x00000088, 0x80008009, 0x8000000a, 0x8000808b, 0x0000008b, 0x00008089, 0x00008003,
    0x00008002, 0x00000080, 0x0000800a, 0x8000000a, 0x80008081, 0x00008080};

}  // namespace

// Permutes st in place. The caller must fill all 25 words first, because each one is read before
// any is written back.
void keccakF800(uint32_t st[25]) {
  // Unrolled on 25 local lanes (aXY is lane x + 5y) so that the state stays
  // in registers.
  uint32_t a00 = st[0];
  uint32_t a10 = st[1];
  uint32_t a20 = st[2];
  uint32_t a30 = st[3];
  uint32_t a40 = st[4];
  uint32_t a01 = st[5];
  uint32_t a11 = st[6];
  uint32_t a21 = st[7];
  uint32_t a31 = st[8];
  uint32_t a41 = st[9];
  uint32_t a02 = st[10];
  uint32_t a12 = st[11];
  uint32_t a22 = st[12];
  uint32_t a32 = st[13];
  uint32_t a42 = st[14];
  uint32_t a03 = st[15];
  uint32_t a13 = st[16];
  uint32_t a23 = st[17];
  uint32_t a33 = st[18];
  uint32_t a43 = st[19];
  uint32_t a04 = st[20];
  uint32_t a14 = st[21];
  uint32_t a24 = st[22];
  uint32_t a34 = st[23];
  uint32_t a44 = st[24];
  for (uint32_t rc : kRoundConstants800) {
    // Theta: c0 to c4 are the column parities, and each lane of column x is then XORed with dx,
    // built from the two neighbouring columns.
    const uint32_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    const uint32_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    const uint32_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    const uint32_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    const uint32_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    const uint32_t d0 = c4 ^ std::rotl(c1, 1);
    const uint32_t d1 = c0 ^ std::rotl(c2, 1);
    const uint32_t d2 = c1 ^ std::rotl(c3, 1);
    const uint32_t d3 = c2 ^ std::rotl(c4, 1);
    const uint32_t d4 = c3 ^ std::rotl(c0, 1);
    // Rho and pi together: lane (x, y) is rotated and moved to (y, 2x + 3y), both modulo 5. For
    // a01, x = 0 and y = 1 give b13. The rotations are the 64-bit Keccak offsets modulo 32, so 36
    // becomes 4 here.
    const uint32_t b00 = a00 ^ d0;
    const uint32_t b13 = std::rotl(a01 ^ d0, 4);
    const uint32_t b21 = std::rotl(a02 ^ d0, 3);
    const uint32_t b34 = std::rotl(a03 ^ d0, 9);
    const uint32_t b42 = std::rotl(a04 ^ d0, 18);
    const uint32_t b02 = std::rotl(a10 ^ d1, 1);
    const uint32_t b10 = std::rotl(a11 ^ d1, 12);
    const uint32_t b23 = std::rotl(a12 ^ d1, 10);
    const uint32_t b31 = std::rotl(a13 ^ d1, 13);
    const uint32_t b44 = std::rotl(a14 ^ d1, 2);
    const uint32_t b04 = std::rotl(a20 ^ d2, 30);
    const uint32_t b12 = std::rotl(a21 ^ d2, 6);
    const uint32_t b20 = std::rotl(a22 ^ d2, 11);
    const uint32_t b33 = std::rotl(a23 ^ d2, 15);
    const uint32_t b41 = std::rotl(a24 ^ d2, 29);
    const uint32_t b01 = std::rotl(a30 ^ d3, 28);
    const uint32_t b14 = std::rotl(a31 ^ d3, 23);
    const uint32_t b22 = std::rotl(a32 ^ d3, 25);
    const uint32_t b30 = std::rotl(a33 ^ d3, 21);
    const uint32_t b43 = std::rotl(a34 ^ d3, 24);
    const uint32_t b03 = std::rotl(a40 ^ d4, 27);
    const uint32_t b11 = std::rotl(a41 ^ d4, 20);
    const uint32_t b24 = std::rotl(a42 ^ d4, 7);
    const uint32_t b32 = std::rotl(a43 ^ d4, 8);
    const uint32_t b40 = std::rotl(a44 ^ d4, 14);
    // Chi reads only the b lanes, so overwriting the a lanes row by row cannot disturb a later
    // line.
    a00 = b00 ^ (~b10 & b20);
    a10 = b10 ^ (~b20 & b30);
    a20 = b20 ^ (~b30 & b40);
    a30 = b30 ^ (~b40 & b00);
    a40 = b40 ^ (~b00 & b10);
    a01 = b01 ^ (~b11 & b21);
    a11 = b11 ^ (~b21 & b31);
    a21 = b21 ^ (~b31 & b41);
    a31 = b31 ^ (~b41 & b01);
    a41 = b41 ^ (~b01 & b11);
    a02 = b02 ^ (~b12 & b22);
    a12 = b12 ^ (~b22 & b32);
    a22 = b22 ^ (~b32 & b42);
    a32 = b32 ^ (~b42 & b02);
    a42 = b42 ^ (~b02 & b12);
    a03 = b03 ^ (~b13 & b23);
    a13 = b13 ^ (~b23 & b33);
    a23 = b23 ^ (~b33 & b43);
    a33 = b33 ^ (~b43 & b03);
    a43 = b43 ^ (~b03 & b13);
    a04 = b04 ^ (~b14 & b24);
    a14 = b14 ^ (~b24 & b34);
    a24 = b24 ^ (~b34 & b44);
    a34 = b34 ^ (~b44 & b04);
    a44 = b44 ^ (~b04 & b14);
    // Iota: without the round constant all 22 rounds would be identical.
    a00 ^= rc;
  }
  st[0] = a00;
  st[1] = a10;
  st[2] = a20;
  st[3] = a30;
  st[4] = a40;
  st[5] = a01;
  st[6] = a11;
  st[7] = a21;
  st[8] = a31;
  st[9] = a41;
  st[10] = a02;
  st[11] = a12;
  st[12] = a22;
  st[13] = a32;
  st[14] = a42;
  st[15] = a03;
  st[16] = a13;
  st[17] = a23;
  st[18] = a33;
  st[19] = a43;
  st[20] = a04;
  st[21] = a14;
  st[22] = a24;
  st[23] = a34;
  st[24] = a44;
}

// The four generator words form one FNV-1a chain in which each step takes the previous result, so
// these lines cannot be reordered.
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
    // i runs from 32 down to 2 and the draw modulo i may pick slot i - 1 itself, which leaves it
    // in place. The destination draw comes before the source draw; swapping the lines would change
    // both sequences. The 31 steps use 62 draws, and draw() continues from there.
    std::swap(dst_[i - 1], dst_[rng_() % i]);
    std::swap(src_[i - 1], src_[rng_() % i]);
  }
}

progpowMix initMix(uint32_t s0, uint32_t s1) {
  const uint32_t z = fnv1a(kFnvOffsetBasis, s0);
  const uint32_t w = fnv1a(z, s1);
  progpowMix mix;
  for (uint32_t l = 0; l < kProgPowLanes; ++l) {
    // z and w are common to all lanes; only jsr and jcong depend on l. Each lane gets its own
    // generator, so its 32 registers don't depend on the other lanes.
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
  // The nonce goes in low half first: 0x0123456789ABCDEF gives st[8] = 0x89ABCDEF and st[9] =
  // 0x01234567.
  st[8] = static_cast<uint32_t>(nonce);
  st[9] = static_cast<uint32_t>(nonce >> 32);
  // 8 header words, 2 nonce words and all 15 padding words fill the 25-word state exactly, so no
  // word stays uninitialised.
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
  // The 16 input words leave room for only the first 9 padding words.
  for (int i = 0; i < 9; ++i) st[16 + i] = kawpowPadding[i];
  keccakF800(st);
  Words8 out;
  for (int i = 0; i < 8; ++i) out[i] = st[i];
  return out;
}

}  // namespace quarlex::pow
