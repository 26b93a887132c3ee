#pragma once
// CubeHash16/32-512: 16 rounds per 32-byte block, 160 final rounds, 512-bit
// output.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "pow/x11/internal/digest/digest.h"

namespace quarlex::pow::x11::cubehash {

inline constexpr size_t kBlockSize = 32;

class Digest {
 public:
  Digest() { Reset(); }

  void Reset();
  // Appends data to the message; returns data.size().
  size_t Write(std::span<const uint8_t> data);
  // Appends the first extraCount (0 to 7) bits of extraValue, most significant
  // first, writes the digest into dst[0..64) and resets the record. Fails,
  // leaving the record as it was, when dst is shorter than 64 bytes.
  base::Status Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount);
  // Close of a 64-byte destination with no extra bits.
  void Close64(std::span<uint8_t, 64> dst);

 private:
  void Finish(std::span<uint8_t, 64> dst, uint8_t extraValue, uint8_t extraCount);

  std::array<uint32_t, 32> x_;           // x0..x31
  digest::BlockBuffer<kBlockSize> buf_;  // message bytes not yet compressed
};

}  // namespace quarlex::pow::x11::cubehash
