#pragma once
// JH-512, the final-round JH (42 rounds of the bitsliced E8 permutation).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "pow/x11/internal/digest/digest.h"

namespace quarlex::pow::x11::jh {

inline constexpr size_t kBlockSize = 64;

// The 1024-bit state as 16 words, each the little-endian reading of 8 bytes of
// the 128-byte state string.
using State = std::array<uint64_t, 16>;

// E8: the 42 rounds of JH's permutation on the bitsliced state.
void E8(State& h);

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

  uint64_t blocks_;  // compressed 64-byte blocks
  State h_;
  digest::BlockBuffer<kBlockSize> buf_;  // message bytes not yet compressed
};

}  // namespace quarlex::pow::x11::jh
