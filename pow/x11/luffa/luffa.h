#pragma once
// Luffa-512, the second-round Luffa with five 256-bit lanes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "pow/x11/internal/digest/digest.h"

namespace quarlex::pow::x11::luffa {

inline constexpr size_t kBlockSize = 32;
inline constexpr int kLanes = 5;

using Lane = std::array<uint32_t, 8>;
using Chain = std::array<Lane, kLanes>;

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

  Chain v_;                              // chaining value V0..V4
  digest::BlockBuffer<kBlockSize> buf_;  // message bytes not yet compressed
};

}  // namespace quarlex::pow::x11::luffa
