#pragma once
// The Keccak-f[1600] permutation and a byte-oriented sponge over it, shared by
// Keccak-512 (X11), Monero's Keccak-256 and the KawPoW epoch seeds.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarlex::pow::keccakf {

// 24 rounds of Keccak-f[1600] on 25 lanes (lane x + 5y at index x + 5*y).
void KeccakF1600(uint64_t st[25]);

// Absorbs `in` with the given rate (bytes) and domain padding byte (0x01 for
// original Keccak, 0x06 for SHA-3), then squeezes out.size() bytes.
void Sponge(size_t rate, uint8_t pad, std::span<const uint8_t> in, std::span<uint8_t> out);

// Original (pre-SHA-3) Keccak with 0x01 padding.
inline void Keccak256(std::span<const uint8_t> in, std::span<uint8_t, 32> out) {
  Sponge(136, 0x01, in, out);
}
inline void Keccak512(std::span<const uint8_t> in, std::span<uint8_t, 64> out) {
  Sponge(72, 0x01, in, out);
}

}  // namespace quarlex::pow::keccakf
