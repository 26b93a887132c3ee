#pragma once
// The Argon2d memory fill that builds a RandomX cache: one lane, three passes,
// version 0x13, stopped after filling (no final tag).

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarlex::pow::randomx {

inline constexpr uint32_t kArgonMemoryBlocks = 262144;
inline constexpr uint32_t kArgonPasses = 3;
inline constexpr uint32_t kArgonSyncPoints = 4;
inline constexpr uint32_t kArgonBlockWords = 128;
inline constexpr uint8_t kArgonSalt[8] = {'R', 'a', 'n', 'd', 'o', 'm', 'X', 0x03};

// The initial 64-byte hash H0 of the key under RandomX's Argon2 parameters.
void argonInitHash(std::span<const uint8_t> key, uint8_t out[64]);

// kBest uses AVX2 when the CPU has it; kPortable never does. Both give the
// same memory.
enum class argonImpl { kBest, kPortable };

// Fills mem (kArgonMemoryBlocks * kArgonBlockWords words) from the key.
void argon2dFill(std::span<const uint8_t> key, uint64_t* mem, argonImpl impl = argonImpl::kBest);

}  // namespace quarlex::pow::randomx
