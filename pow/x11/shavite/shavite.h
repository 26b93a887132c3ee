#pragma once
// SHAvite-3-512, the second-round (tweaked) SHAvite-3 with compression C512.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "pow/x11/internal/digest/digest.h"

namespace quarlex::pow::x11::shavite {

inline constexpr size_t kBlockSize = 128;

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
  // C512 of one block with the given counter words into h_, on the
  // processor's AES instructions where it has them, on tables otherwise.
  void compress(const uint8_t* block, const std::array<uint32_t, 4>& count);
  void Finish(std::span<uint8_t, 64> dst, uint8_t extraValue, uint8_t extraCount);
  void AddToCounter(uint32_t v);

  std::array<uint32_t, 16> h_;           // chaining value h0..h15
  std::array<uint32_t, 4> count_;        // message bits, least significant word first
  digest::BlockBuffer<kBlockSize> buf_;  // message bytes not yet compressed
};

}  // namespace quarlex::pow::x11::shavite
