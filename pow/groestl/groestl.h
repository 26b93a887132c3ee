#pragma once
// Groestl-512 (the final SHA-3 competition version) and the double Groestl
// proof-of-work hash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "pow/x11/internal/digest/digest.h"

namespace quarlex::pow::groestl {

// One Groestl-512 computation. A plain record: copying it copies the state.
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

  uint64_t blocks_;
  uint64_t h_[16];
  x11::digest::BlockBuffer<128> buf_;  // message bytes not yet compressed
};

// Round r (0 to 13) of the permutation P on the 16 column words x.
void gRounds(int r, uint64_t x[16]);
// Round r (0 to 13) of the permutation Q on the 16 column words x.
void mRounds(int r, uint64_t x[16]);

// Double Groestl-512: the first 32 bytes of Groestl-512(Groestl-512(data)).
std::array<uint8_t, 32> GroestlcoinHash(std::span<const uint8_t> data);

}  // namespace quarlex::pow::groestl
