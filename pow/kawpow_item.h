#pragma once
// The inner loop of the KawPoW dataset items in its portable and its AVX2
// form, shared by kawpow_epoch.cpp and kawpow_item_avx2.cpp (the only file
// compiled with -mavx2) and exposed so that tests can run each form. It
// includes nothing with inline functions of its own: any such function
// compiled in the AVX2 file could be the copy the linker keeps for everyone.

#include <array>
#include <cstdint>

namespace quarlex::pow {
struct epochContext;
using DatasetItem2048 = std::array<uint32_t, 64>;
}  // namespace quarlex::pow

namespace quarlex::pow::kawpowitem {

inline constexpr uint32_t kDatasetParents = 512;

// Folds the 512 parents of four 512-bit items into their mixes in place:
// `cache` holds `n` 64-byte items, x[k] is the low 32 bits of item k's index
// and mix[k] its mix after the first Keccak-512.
using ParentMixer = void (*)(const uint32_t* cache, uint32_t n, const uint32_t x[4],
                             uint32_t mix[4][16]);

void mixParentsPortable(const uint32_t* cache, uint32_t n, const uint32_t x[4],
                        uint32_t mix[4][16]);
void mixParentsAvx2(const uint32_t* cache, uint32_t n, const uint32_t x[4], uint32_t mix[4][16]);

// mixParentsAvx2 when the processor has AVX2, otherwise nullptr.
ParentMixer avx2Mixer();

// datasetItem2048 with the given inner loop.
DatasetItem2048 datasetItem2048With(const epochContext& ctx, uint32_t index, ParentMixer mixer);

// The helpers below have internal linkage: the AVX2 file must not lend its
// copies to the portable code.
static inline uint32_t fnv1(uint32_t a, uint32_t b) { return (a * 16777619u) ^ b; }

// a % d for a nonzero 32-bit d from the 64-bit reciprocal M = floor(2^64 / d)
// + 1 (wrapping to 0 for d = 1): the fractional part of a / d, taken from the
// low 64 bits of M * a and scaled back by d. Exact for every 32-bit a and d.
static inline uint64_t fastModReciprocal(uint32_t d) { return UINT64_MAX / d + 1; }
static inline uint32_t fastMod(uint32_t a, uint64_t reciprocal, uint32_t d) {
  const uint64_t fraction = reciprocal * a;
  return static_cast<uint32_t>((static_cast<unsigned __int128>(fraction) * d) >> 64);
}

}  // namespace quarlex::pow::kawpowitem
