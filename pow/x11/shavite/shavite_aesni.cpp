// The SHAvite-3-512 compression with AESENC. This file alone of the library
// is compiled with -maes; shavite.cpp calls it only when the processor
// reports AES.
#include <immintrin.h>

#include <cstring>

#include "pow/x11/shavite/compress.h"

namespace quarlex::pow::x11::shavite::internal {
namespace {

constexpr int kRounds = 14;
constexpr int kKeyWords = 32 * kRounds;  // 448

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

inline __m128i Xor(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }

// The counter words XORed into rk[i..i+3] at the four places of the
// expansion that take them, in word order.
inline __m128i Words(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  return _mm_set_epi32(static_cast<int>(w3), static_cast<int>(w2), static_cast<int>(w1),
                       static_cast<int>(w0));
}

// The message expansion, four words at a time: the 32 message words, then
// alternately eight keyless AES steps (rk[i..i+3] = AES(rk[i-31], rk[i-30],
// rk[i-29], rk[i-32]) ^ rk[i-4..i-1]) and eight linear steps (rk[i..i+3] =
// rk[i-32..i-29] ^ rk[i-7..i-4]). The last two groups of four stay in
// registers: reading rk[i-7..i-4] back from memory would straddle two fresh
// stores, which the processor cannot forward.
inline void Expand(uint32_t* rk, const uint8_t* block, const std::array<uint32_t, 4>& c) {
  std::memcpy(rk, block, 128);
  const __m128i zero = _mm_setzero_si128();
  __m128i prev2 = Load(rk + 24), prev = Load(rk + 28);  // rk[i-8..i-5], rk[i-4..i-1]
  auto push = [&](int i, __m128i t) {
    Store(rk + i, t);
    prev2 = prev;
    prev = t;
  };
  int i = 32;
  while (i < kKeyWords) {
    for (int g = 0; g < 8; ++g, i += 4) {
      // Words i-31, i-30, i-29, i-32: the four words before rotated by one.
      const __m128i x = _mm_shuffle_epi32(Load(rk + i - 32), _MM_SHUFFLE(0, 3, 2, 1));
      __m128i t = Xor(_mm_aesenc_si128(x, zero), prev);
      if (i == 32) {
        t = Xor(t, Words(c[0], c[1], c[2], ~c[3]));
      } else if (i == 164) {
        t = Xor(t, Words(c[3], c[2], c[1], ~c[0]));
      } else if (i == 316) {
        t = Xor(t, Words(c[2], c[3], c[0], ~c[1]));
      } else if (i == 440) {
        t = Xor(t, Words(c[1], c[0], c[3], ~c[2]));
      }
      push(i, t);
    }
    if (i == kKeyWords) break;
    for (int g = 0; g < 8; ++g, i += 4) {
      // rk[i-7..i-4]: the top three words of prev2 and the bottom one of prev.
      const __m128i back7 = _mm_or_si128(_mm_srli_si128(prev2, 4), _mm_slli_si128(prev, 12));
      push(i, Xor(Load(rk + i - 32), back7));
    }
  }
}

// Four keyless AES rounds, each after the XOR of one 128-bit subkey: AESENC
// adds the next subkey after each round, the last round adds zero.
inline __m128i F4(__m128i x, const uint32_t* k) {
  __m128i y = Xor(x, Load(k));
  y = _mm_aesenc_si128(y, Load(k + 4));
  y = _mm_aesenc_si128(y, Load(k + 8));
  y = _mm_aesenc_si128(y, Load(k + 12));
  return _mm_aesenc_si128(y, _mm_setzero_si128());
}

}  // namespace

void CompressAesNi(std::array<uint32_t, 16>& h, const uint8_t* block,
                   const std::array<uint32_t, 4>& count) {
  alignas(16) uint32_t rk[kKeyWords];
  Expand(rk, block, count);
  // Four lines of 128 bits; each round feeds F4 of lines 1 and 3 into lines 0
  // and 2, then rotates the lines by one.
  __m128i p0 = Load(&h[0]), p1 = Load(&h[4]), p2 = Load(&h[8]), p3 = Load(&h[12]);
  const uint32_t* k = rk;
  for (int r = 0; r < kRounds; ++r, k += 32) {
    p0 = Xor(p0, F4(p1, k));
    p2 = Xor(p2, F4(p3, k + 16));
    const __m128i t = p3;
    p3 = p2;
    p2 = p1;
    p1 = p0;
    p0 = t;
  }
  Store(&h[0], Xor(Load(&h[0]), p0));
  Store(&h[4], Xor(Load(&h[4]), p1));
  Store(&h[8], Xor(Load(&h[8]), p2));
  Store(&h[12], Xor(Load(&h[12]), p3));
}

}  // namespace quarlex::pow::x11::shavite::internal
