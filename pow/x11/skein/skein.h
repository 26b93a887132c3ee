#pragma once
// Skein-512-512, version 1.3 (Threefish-512 with 72 rounds).

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace quarlex::pow::x11::skein {

// One Skein-512-512 computation. A plain record: copying it copies the state.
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

  // Processes the buffered block; `type` is the tweak's upper field (first,
  // final, type and bit-pad flags) shifted down by 55 bits.
  void processBuffer(uint64_t type, size_t bytes);

  size_t buffered_;  // 0 to 64; a full block waits here until more data comes
  uint64_t blocks_;  // 64-byte message blocks processed
  uint64_t h_[8];
  uint8_t buf_[64];
};

}  // namespace quarlex::pow::x11::skein
