#pragma once
// ECHO-512: the SHA-3 candidate ECHO for 512-bit output (1024-bit chaining
// value, 10 rounds of 16 double AES rounds).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "pow/x11/internal/digest/digest.h"

namespace quarlex::pow::x11::echo {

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
  void Finish(std::span<uint8_t, 64> dst, uint8_t extraValue, uint8_t extraCount);

  std::array<uint64_t, 16> v_;           // V0..V7, each as two 64-bit words, low half first
  std::array<uint32_t, 4> c_;            // message bits, least significant word first
  digest::BlockBuffer<kBlockSize> buf_;  // message bytes not yet compressed
};

}  // namespace quarlex::pow::x11::echo
