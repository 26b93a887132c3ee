// The AVX2 form of the dataset items' inner loop. This file alone is compiled
// with -mavx2; nothing here runs unless the processor reports AVX2.
#include <cstring>

#include "pow/kawpow_item.h"

namespace quarlex::pow::kawpowitem {
namespace {

// 16 mix words, two ymm registers.
typedef uint32_t mixVector __attribute__((vector_size(64)));

}  // namespace

// The same order of work as mixParentsPortable; only the folding of a whole
// parent into a mix is done in vector registers, which leaves the processor
// more room to run ahead to the next parent reads.
void mixParentsAvx2(const uint32_t* cache, uint32_t n, const uint32_t x[4], uint32_t mix[4][16]) {
  const uint64_t reciprocal = fastModReciprocal(n);
  mixVector v[4];
  const uint32_t* parent[4];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(&v[k], mix[k], 64);
    parent[k] = cache + size_t{fastMod(fnv1(x[k], mix[k][0]), reciprocal, n)} * 16;
  }
  for (uint32_t j0 = 0; j0 < kDatasetParents; j0 += 16) {
#pragma GCC unroll 16
    for (uint32_t jj = 0; jj < 16; ++jj) {
      const uint32_t j = j0 + jj;
      const uint32_t pick = (jj + 1) % 16;  // the word that picks parent j + 1
      const uint32_t* next[4];
      for (int k = 0; k < 4; ++k) {
        const uint32_t word = fnv1(v[k][pick], parent[k][pick]);
        // After the last parent this points at an unused but valid item.
        next[k] = cache + size_t{fastMod(fnv1(x[k] ^ (j + 1), word), reciprocal, n)} * 16;
        __builtin_prefetch(next[k]);
      }
      for (int k = 0; k < 4; ++k) {
        mixVector p;
        std::memcpy(&p, parent[k], 64);
        v[k] = (v[k] * 16777619u) ^ p;
        parent[k] = next[k];
      }
    }
  }
  for (int k = 0; k < 4; ++k) std::memcpy(mix[k], &v[k], 64);
}

}  // namespace quarlex::pow::kawpowitem
