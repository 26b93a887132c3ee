#pragma once
// SIMD-512, version 1.1.

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "pow/x11/internal/digest/digest.h"

namespace quarlex::pow::x11::simd {

// One SIMD-512 computation. A plain record: copying it copies the state.
class Digest {
 public:
  Digest() { Reset(); }

  // Back to the initial state: IV, no blocks, empty buffer.
  void Reset();
  // Appends data to the message; returns data.size().
  size_t Write(std::span<const uint8_t> data);
  // Appends the first extraCount (0 to 7) bits of extraValue, most significant
  // first, finalises, writes the 64-byte digest to the start of dst and resets
  // the record. Fails, changing nothing, when dst is shorter than 64 bytes or
  // extraCount exceeds 7.
  base::Status Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount);
  // Close of a whole-byte message into exactly 64 bytes; cannot fail.
  void Close64(std::span<uint8_t, 64> dst);

 private:
  void finish(uint8_t* dst, uint8_t extraValue, uint8_t extraCount);

  uint32_t blocksHigh_;  // 128-byte blocks compressed, high and low halves
  uint32_t blocksLow_;
  uint32_t h_[32];
  digest::BlockBuffer<128> buf_;  // message bytes not yet compressed
};

}  // namespace quarlex::pow::x11::simd
