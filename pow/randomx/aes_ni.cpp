// AES-NI forms of the RandomX AES functions. This file alone is compiled with
// -maes; nothing here runs unless the CPU reports AES-NI.
#include <immintrin.h>

#include "pow/randomx/aes.h"

namespace quarlex::pow::randomx::internal {
namespace {

inline __m128i ld(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void st(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

void niFill1(uint8_t* state, uint8_t* out, size_t len) {
  const __m128i k0 = ld(kAesGen1RKeys[0]), k1 = ld(kAesGen1RKeys[1]), k2 = ld(kAesGen1RKeys[2]),
                k3 = ld(kAesGen1RKeys[3]);
  __m128i s0 = ld(state), s1 = ld(state + 16), s2 = ld(state + 32), s3 = ld(state + 48);
  for (size_t off = 0; off < len; off += 64) {
    s0 = _mm_aesdec_si128(s0, k0);
    s1 = _mm_aesenc_si128(s1, k1);
    s2 = _mm_aesdec_si128(s2, k2);
    s3 = _mm_aesenc_si128(s3, k3);
    st(out + off, s0);
    st(out + off + 16, s1);
    st(out + off + 32, s2);
    st(out + off + 48, s3);
  }
  st(state, s0);
  st(state + 16, s1);
  st(state + 32, s2);
  st(state + 48, s3);
}

void niFill4(const uint8_t* state, uint8_t* out, size_t len) {
  __m128i k[8];
  for (int i = 0; i < 8; ++i) k[i] = ld(kAesGen4RKeys[i]);
  __m128i s0 = ld(state), s1 = ld(state + 16), s2 = ld(state + 32), s3 = ld(state + 48);
  for (size_t off = 0; off < len; off += 64) {
    for (int j = 0; j < 4; ++j) {
      s0 = _mm_aesdec_si128(s0, k[j]);
      s1 = _mm_aesenc_si128(s1, k[j]);
      s2 = _mm_aesdec_si128(s2, k[j + 4]);
      s3 = _mm_aesenc_si128(s3, k[j + 4]);
    }
    st(out + off, s0);
    st(out + off + 16, s1);
    st(out + off + 32, s2);
    st(out + off + 48, s3);
  }
}

void niHash1(const uint8_t* in, size_t len, uint8_t* out) {
  __m128i s0 = ld(kAesHashState[0]), s1 = ld(kAesHashState[1]), s2 = ld(kAesHashState[2]),
          s3 = ld(kAesHashState[3]);
  for (size_t off = 0; off < len; off += 64) {
    s0 = _mm_aesenc_si128(s0, ld(in + off));
    s1 = _mm_aesdec_si128(s1, ld(in + off + 16));
    s2 = _mm_aesenc_si128(s2, ld(in + off + 32));
    s3 = _mm_aesdec_si128(s3, ld(in + off + 48));
  }
  for (const auto& xk : kAesHashXKeys) {
    const __m128i x = ld(xk);
    s0 = _mm_aesenc_si128(s0, x);
    s1 = _mm_aesdec_si128(s1, x);
    s2 = _mm_aesenc_si128(s2, x);
    s3 = _mm_aesdec_si128(s3, x);
  }
  st(out, s0);
  st(out + 16, s1);
  st(out + 32, s2);
  st(out + 48, s3);
}

constexpr aesImpl kNi{niFill1, niFill4, niHash1};

}  // namespace

const aesImpl& niAes() { return kNi; }

}  // namespace quarlex::pow::randomx::internal
