/*
 * Thin digest wrappers plus two constructions that stretch BLAKE2b: a hash of any output length,
 * used to seed the Argon2 blocks, and a byte generator that rehashes its own 64-byte state. The
 * generator's output depends on the sequence of draw sizes, so callers must draw in a fixed order.
 */
#include "pow/randomx/blake.h"

#include <algorithm>
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "pow/blake2b/blake2b.h"

namespace quarlex::pow::randomx {

std::array<uint8_t, 64> blake2bSum512(std::span<const uint8_t> in) {
  std::array<uint8_t, 64> out;
  blake2b::Hash(in, out);
  return out;
}

std::array<uint8_t, 32> blake2bSum256(std::span<const uint8_t> in) {
  std::array<uint8_t, 32> out;
  blake2b::Hash(in, out);
  return out;
}

void argonBlake2bLong(std::span<uint8_t> out, std::span<const uint8_t> in) {
  if (out.empty()) base::Panic("randomx: bad blake2b size");
  // The total output length is hashed first, so outputs of different lengths share no common
  // prefix by design.
  uint8_t len[4];
  base::StoreLE32(len, static_cast<uint32_t>(out.size()));
  if (out.size() <= 64) {
    blake2b::Blake2b h(out.size());
    h.Update(len);
    h.Update(in);
    h.Final(out);
    return;
  }
  std::array<uint8_t, 64> v;
  {
    blake2b::Blake2b h(64);
    h.Update(len);
    h.Update(in);
    h.Final(v);
  }
  size_t pos = 0;
  // Emit half of each full digest while more than 64 bytes remain; the last
  // digest, of exactly the remaining length, is emitted whole.
  while (out.size() - pos > 64) {
    std::memcpy(out.data() + pos, v.data(), 32);
    pos += 32;
    // No rehash after the last half: the closing hash takes v itself. For 1024 bytes, 30 halves
    // give 960 and the closing digest the other 64.
    if (out.size() - pos > 64) {
      std::array<uint8_t, 64> next;
      blake2b::Hash(v, next);
      v = next;
    }
  }
  blake2b::Hash(v, out.subspan(pos));
}

blakeGenerator::blakeGenerator(std::span<const uint8_t> key) {
  const size_t n = std::min<size_t>(key.size(), 60);
  if (n > 0) std::memcpy(data_.data(), key.data(), n);
  // Bytes 60..63 hold the 32-bit nonce 0.
}

// Leftover bytes too few for n are dropped, not joined to the next digest. pos_ starts at 64, so
// the first draw already hashes and raw key bytes are never returned.
void blakeGenerator::need(size_t n) {
  if (pos_ + n > data_.size()) {
    std::array<uint8_t, 64> next;
    blake2b::Hash(data_, next);
    data_ = next;
    pos_ = 0;
  }
}

uint8_t blakeGenerator::getByte() {
  need(1);
  return data_[pos_++];
}

uint32_t blakeGenerator::getUint32() {
  need(4);
  const uint32_t v = base::LoadLE32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

}  // namespace quarlex::pow::randomx
