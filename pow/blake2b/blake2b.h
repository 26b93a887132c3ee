#pragma once
// BLAKE2b (RFC 7693) with key, salt and personalisation, shared by Equihash,
// the Zcash transaction digests and RandomX (Argon2d and its generators).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarlex::pow::blake2b {

class Blake2b {
 public:
  // outLen in 1..64; key at most 64 bytes; salt and personal are 16 bytes or empty.
  explicit Blake2b(size_t outLen, std::span<const uint8_t> key = {},
                   std::span<const uint8_t> salt = {}, std::span<const uint8_t> personal = {});
  void Update(std::span<const uint8_t> data);
  // Writes outLen bytes; the object must not be used afterwards.
  void Final(std::span<uint8_t> out);

 private:
  void Compress(const uint8_t block[128], bool last);
  uint64_t h_[8];
  uint64_t t_[2] = {0, 0};
  uint8_t buf_[128];
  size_t bufLen_ = 0;
  size_t outLen_;
};

// One-shot hash of `in` into out (out.size() is the digest length, 1..64).
void Hash(std::span<const uint8_t> in, std::span<uint8_t> out, std::span<const uint8_t> personal = {});

// The compression function F on a raw state, for callers that drive BLAKE2b
// block by block.
void Compress(uint64_t h[8], const uint64_t m[16], uint64_t t0, uint64_t t1, bool last);

}  // namespace quarlex::pow::blake2b
