#include "pow/keccakf/keccakf.h"

#include <cstring>

namespace quarlex::pow::keccakf {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rotation offsets and lane order of the combined rho-pi step.
constexpr int kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                          27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

inline uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

}  // namespace

void KeccakF1600(uint64_t st[25]) {
  for (int round = 0; round < 24; ++round) {
    uint64_t bc[5];
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      uint64_t t = bc[(i + 4) % 5] ^ Rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      int j = kPi[i];
      uint64_t tmp = st[j];
      st[j] = Rotl(t, kRho[i]);
      t = tmp;
    }
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    st[0] ^= kRoundConstants[round];
  }
}

namespace {
inline void XorBytes(uint64_t st[25], const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) st[i / 8] ^= static_cast<uint64_t>(p[i]) << (8 * (i % 8));
}
}  // namespace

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
  st[n / 8] ^= static_cast<uint64_t>(pad) << (8 * (n % 8));
  st[(rate - 1) / 8] ^= 0x80ULL << (8 * ((rate - 1) % 8));
  KeccakF1600(st);
  size_t done = 0;
  while (true) {
    size_t take = std::min(rate, out.size() - done);
    for (size_t i = 0; i < take; ++i) out[done + i] = static_cast<uint8_t>(st[i / 8] >> (8 * (i % 8)));
    done += take;
    if (done == out.size()) break;
    KeccakF1600(st);
  }
}

}  // namespace quarlex::pow::keccakf
