// The ECHO compression with AESENC. This file alone of the library is compiled
// with -maes; echo.cpp calls it only when the processor reports AES.
#include <immintrin.h>

#include <utility>

#include "pow/x11/echo/compress.h"

namespace quarlex::pow::x11::echo::internal {
namespace {

constexpr int kRounds = 10;

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Multiplication by 2 in GF(2^8) of all 16 bytes.
inline __m128i Xtime(__m128i x) {
  const __m128i high = _mm_cmpgt_epi8(_mm_setzero_si128(), x);  // bytes with the top bit set
  return _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(high, _mm_set1_epi8(0x1b)));
}

// BIG.MixColumns of one column of four 128-bit words.
inline void MixColumn(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i ab = _mm_xor_si128(a, b), bc = _mm_xor_si128(b, c), cd = _mm_xor_si128(c, d);
  const __m128i abx = Xtime(ab), bcx = Xtime(bc), cdx = Xtime(cd);
  const __m128i w0 = a, w2 = c, w3 = d;
  a = _mm_xor_si128(_mm_xor_si128(abx, bc), w3);  // 2a + 3b + c + d
  b = _mm_xor_si128(_mm_xor_si128(bcx, cd), w0);  // a + 2b + 3c + d
  c = _mm_xor_si128(_mm_xor_si128(cdx, ab), w3);  // a + b + 2c + 3d
  d = _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(abx, bcx), _mm_xor_si128(cdx, ab)),
                    w2);  // 3a + b + c + 2d
}

// The ten rounds on the words w, the counter starting at hi:lo. When the low
// half cannot wrap within the block (kLowWraps false, all but counters near
// 2^64) the key is counted up in a vector register.
template <bool kLowWraps>
inline void Rounds(__m128i (&w)[16], uint64_t lo, uint64_t hi) {
  const __m128i salt = _mm_setzero_si128();
  __m128i key = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  const __m128i one = _mm_set_epi64x(0, 1);
  for (int r = 0; r < kRounds; ++r) {
    // BIG.SubWords: two AES rounds per word, keyed with the counter and the
    // (zero) salt.
    for (auto& x : w) {
      if constexpr (kLowWraps) {
        key = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
        if (++lo == 0) ++hi;
      }
      x = _mm_aesenc_si128(_mm_aesenc_si128(x, key), salt);
      if constexpr (!kLowWraps) key = _mm_add_epi64(key, one);
    }
    // BIG.ShiftRows: row j of the 4x4 word matrix rotates left by j columns.
    std::swap(w[1], w[5]);
    std::swap(w[5], w[9]);
    std::swap(w[9], w[13]);
    std::swap(w[2], w[10]);
    std::swap(w[6], w[14]);
    std::swap(w[3], w[15]);
    std::swap(w[15], w[11]);
    std::swap(w[11], w[7]);
    for (int col = 0; col < 4; ++col)
      MixColumn(w[4 * col], w[4 * col + 1], w[4 * col + 2], w[4 * col + 3]);
  }
}

}  // namespace

void CompressAesNi(std::array<uint64_t, 16>& v, const uint8_t* block,
                   const std::array<uint32_t, 4>& c) {
  // The words of V0..V7 and of the message block in memory order are the
  // AES states' bytes in standard order.
  __m128i w[16];
  for (int i = 0; i < 8; ++i) w[i] = Load(&v[2 * i]);
  for (int i = 0; i < 8; ++i) w[8 + i] = Load(block + 16 * i);

  // The counter as a 128-bit number in two halves; it counts up by one per
  // word, 16 * kRounds times in all.
  const uint64_t lo = c[0] | (uint64_t{c[1]} << 32);
  const uint64_t hi = c[2] | (uint64_t{c[3]} << 32);
  if (lo <= ~uint64_t{0} - 16 * kRounds) {
    Rounds<false>(w, lo, hi);
  } else {
    Rounds<true>(w, lo, hi);
  }

  // Feed-forward: Vi ^= Mi ^ Wi ^ W(i+8).
  for (int i = 0; i < 8; ++i) {
    const __m128i f = _mm_xor_si128(Load(block + 16 * i), _mm_xor_si128(w[i], w[i + 8]));
    Store(&v[2 * i], _mm_xor_si128(Load(&v[2 * i]), f));
  }
}

}  // namespace quarlex::pow::x11::echo::internal
