// AES-NI forms of the RandomX AES functions. This file alone is compiled with
// -maes; nothing here runs unless the CPU reports AES-NI.
#include <immintrin.h>

#include "pow/randomx/aes.h"
#include "pow/randomx/aes_generators.h"

namespace quarlex::pow::randomx::internal {
namespace {

// AES-NI rounds as the generators' lane operations.
struct niOps {
  using lane = __m128i;
  static lane load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static void store(uint8_t* p, lane v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static lane enc(lane s, lane k) { return _mm_aesenc_si128(s, k); }
  static lane dec(lane s, lane k) { return _mm_aesdec_si128(s, k); }
};

constexpr aesImpl kNi = makeAesImpl<niOps>();

}  // namespace

const aesImpl& niAes() { return kNi; }

}  // namespace quarlex::pow::randomx::internal
