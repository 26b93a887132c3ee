#pragma once
// The two implementations of the ECHO compression: on AES tables, and on the
// processor's AES instructions (echo_aesni.cpp, the only file built with
// -maes). They give identical results; Digest picks one per block through
// aesr::UseHardware().

#include <array>
#include <cstdint>

namespace quarlex::pow::x11::echo::internal {

// One compression of the 128-byte block into v (V0..V7 as two 64-bit words
// each, low half first) with c, the message bit counter, least significant
// word first.
void CompressTables(std::array<uint64_t, 16>& v, const uint8_t* block,
                    const std::array<uint32_t, 4>& c);
// The same on AESENC; call only when aesr::CpuHasAes().
void CompressAesNi(std::array<uint64_t, 16>& v, const uint8_t* block,
                   const std::array<uint32_t, 4>& c);

}  // namespace quarlex::pow::x11::echo::internal
