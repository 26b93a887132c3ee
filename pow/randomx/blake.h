#pragma once
// BLAKE2b helpers of RandomX: the unkeyed 512- and 256-bit digests, Argon2's
// variable-length hash H' and the BLAKE2b-based generator that drives
// SuperscalarHash program generation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarlex::pow::randomx {

std::array<uint8_t, 64> blake2bSum512(std::span<const uint8_t> in);
std::array<uint8_t, 32> blake2bSum256(std::span<const uint8_t> in);

// Argon2's H'(out.size(), in). An empty output is a programming error.
void argonBlake2bLong(std::span<uint8_t> out, std::span<const uint8_t> in);

// Pseudo-random bytes from repeated BLAKE2b-512 of a 64-byte state.
class blakeGenerator {
 public:
  explicit blakeGenerator(std::span<const uint8_t> key);
  uint8_t getByte();
  uint32_t getUint32();

 private:
  void need(size_t n);
  std::array<uint8_t, 64> data_{};
  size_t pos_ = 64;
};

}  // namespace quarlex::pow::randomx
