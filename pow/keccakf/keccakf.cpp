/*
 * Turns bytes into digests by XORing them into 25 lanes of 64 bits and mixing those lanes with a
 * 24-round permutation. Sponge holds the state in a local array: it absorbs rate-sized blocks,
 * pads what is left, then reads the output from the same lanes, calling KeccakF1600 between
 * blocks. Shifts place each lane's bytes least significant first on input and output alike, so
 * digests do not depend on the machine's byte order.
 */
#include "pow/keccakf/keccakf.h"

#include <cstring>

namespace quarlex::pow::keccakf {
namespace {

// One constant per round, XORed into lane 0 only. Without them an all-zero state would stay zero
// for ever, since the other steps map zero to zero.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// n must be 1..63, because a shift by 64 is undefined. Lane 0 has rotation 0 and is therefore
// copied into b00 without this call.
inline uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

}  // namespace

// Fully unrolled on 25 local lanes (aXY is lane x + 5y) so that the compiler
// keeps the state in registers; generated from the round's definition.
void KeccakF1600(uint64_t st[25]) {
  uint64_t a00 = st[0];
  uint64_t a10 = st[1];
  uint64_t a20 = st[2];
  uint64_t a30 = st[3];
  uint64_t a40 = st[4];
  uint64_t a01 = st[5];
  uint64_t a11 = st[6];
  uint64_t a21 = st[7];
  uint64_t a31 = st[8];
  uint64_t a41 = st[9];
  uint64_t a02 = st[10];
  uint64_t a12 = st[11];
  uint64_t a22 = st[12];
  uint64_t a32 = st[13];
  uint64_t a42 = st[14];
  uint64_t a03 = st[15];
  uint64_t a13 = st[16];
  uint64_t a23 = st[17];
  uint64_t a33 = st[18];
  uint64_t a43 = st[19];
  uint64_t a04 = st[20];
  uint64_t a14 = st[21];
  uint64_t a24 = st[22];
  uint64_t a34 = st[23];
  uint64_t a44 = st[24];
  for (int round = 0; round < 24; ++round) {
    // Each c is the parity of a column of five lanes, and each d mixes the parities of the two
    // neighbouring columns. All are taken from the old lanes before any lane changes.
    uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    uint64_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    uint64_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    uint64_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    uint64_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    uint64_t d0 = c4 ^ Rotl(c1, 1);
    uint64_t d1 = c0 ^ Rotl(c2, 1);
    uint64_t d2 = c1 ^ Rotl(c3, 1);
    uint64_t d3 = c2 ^ Rotl(c4, 1);
    uint64_t d4 = c3 ^ Rotl(c0, 1);
    // Lane (x, y) is rotated and moved to (y, 2x + 3y mod 5): a21 goes to b12, as 4 + 3 = 7 and 7
    // mod 5 = 2.
    uint64_t b00 = a00 ^ d0;
    uint64_t b13 = Rotl(a01 ^ d0, 36);
    uint64_t b21 = Rotl(a02 ^ d0, 3);
    uint64_t b34 = Rotl(a03 ^ d0, 41);
    uint64_t b42 = Rotl(a04 ^ d0, 18);
    uint64_t b02 = Rotl(a10 ^ d1, 1);
    uint64_t b10 = Rotl(a11 ^ d1, 44);
    uint64_t b23 = Rotl(a12 ^ d1, 10);
    uint64_t b31 = Rotl(a13 ^ d1, 45);
    uint64_t b44 = Rotl(a14 ^ d1, 2);
    uint64_t b04 = Rotl(a20 ^ d2, 62);
    uint64_t b12 = Rotl(a21 ^ d2, 6);
    uint64_t b20 = Rotl(a22 ^ d2, 43);
    uint64_t b33 = Rotl(a23 ^ d2, 15);
    uint64_t b41 = Rotl(a24 ^ d2, 61);
    uint64_t b01 = Rotl(a30 ^ d3, 28);
    uint64_t b14 = Rotl(a31 ^ d3, 55);
    uint64_t b22 = Rotl(a32 ^ d3, 25);
    uint64_t b30 = Rotl(a33 ^ d3, 21);
    uint64_t b43 = Rotl(a34 ^ d3, 56);
    uint64_t b03 = Rotl(a40 ^ d4, 27);
    uint64_t b11 = Rotl(a41 ^ d4, 20);
    uint64_t b24 = Rotl(a42 ^ d4, 39);
    uint64_t b32 = Rotl(a43 ^ d4, 8);
    uint64_t b40 = Rotl(a44 ^ d4, 14);
    // The only nonlinear step. It reads just the b lanes, so overwriting the a lanes one by one
    // cannot disturb a later line.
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
    a00 ^= kRoundConstants[round];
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

namespace {
// Byte i goes to lane i / 8 at bit 8 * (i % 8), so byte 10 lands in lane 1 at bit 16.
inline void XorBytes(uint64_t st[25], const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) st[i / 8] ^= static_cast<uint64_t>(p[i]) << (8 * (i % 8));
}
}  // namespace

// rate must be 1..200: zero would never leave the absorbing loop, and more than 200 would run past
// the 25 lanes.
void Sponge(size_t rate, uint8_t pad, std::span<const uint8_t> in, std::span<uint8_t> out) {
  uint64_t st[25] = {};
  const uint8_t* p = in.data();
  size_t n = in.size();
  while (n >= rate) {
    XorBytes(st, p, rate);
    KeccakF1600(st);
    p += rate;
    n -= rate;
  }
  XorBytes(st, p, n);
  // n is below rate here, and 0 when the input was a multiple of it, which gives a block of
  // padding alone. XOR lets both padding marks share a byte: with n = 135, rate 136 and pad 0x01
  // it becomes 0x81.
  st[n / 8] ^= static_cast<uint64_t>(pad) << (8 * (n % 8));
  st[(rate - 1) / 8] ^= 0x80ULL << (8 * ((rate - 1) % 8));
  KeccakF1600(st);
  size_t done = 0;
  while (true) {
    size_t take = std::min(rate, out.size() - done);
    for (size_t i = 0; i < take; ++i)
      out[done + i] = static_cast<uint8_t>(st[i / 8] >> (8 * (i % 8)));
    done += take;
    // Tested before permuting, so no permutation is wasted after the last block, and an empty out
    // ends here at once.
    if (done == out.size()) break;
    KeccakF1600(st);
  }
}

}  // namespace quarlex::pow::keccakf
