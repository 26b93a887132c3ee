#pragma once
#include <array>
#include <cstdint>
#include <span>

namespace quarlex::pow::x11 {

// The X11 chain: BLAKE, BMW, Groestl, Skein, JH, Keccak, Luffa, CubeHash,
// SHAvite, SIMD and ECHO (all 512-bit), each over the previous 64-byte digest;
// the result is the first 32 bytes of the ECHO digest. Defined for input of
// any length; allocates nothing and shares nothing but constant tables, so any
// number of threads may call it at once.
std::array<uint8_t, 32> Sum(std::span<const uint8_t> data);

}  // namespace quarlex::pow::x11
