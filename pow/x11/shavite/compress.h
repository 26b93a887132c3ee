#pragma once
// The two implementations of the SHAvite-3-512 compression C512: on AES
// tables, and on the processor's AES instructions (shavite_aesni.cpp, the
// only file built with -maes). They give identical results; Digest picks one
// per block through aesr::UseHardware().

#include <array>
#include <cstdint>

namespace quarlex::pow::x11::shavite::internal {

// C512 of one 128-byte block with the counter words count (least significant
// first) into the chaining value h.
void CompressTables(std::array<uint32_t, 16>& h, const uint8_t* block,
                    const std::array<uint32_t, 4>& count);
// The same on AESENC; call only when aesr::CpuHasAes().
void CompressAesNi(std::array<uint32_t, 16>& h, const uint8_t* block,
                   const std::array<uint32_t, 4>& count);

}  // namespace quarlex::pow::x11::shavite::internal
