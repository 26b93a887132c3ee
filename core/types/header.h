#pragma once
// The 80-byte block header.

#include <array>
#include <cstdint>

#include "core/types/hash.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::types {

inline constexpr size_t HeaderSize = 80;
// Bit of Version that marks a block carrying a merged-mining proof.
inline constexpr int32_t AuxPowFlag = 0x10000;

struct Header {
  int32_t Version = 0;  // bits 8-11: algorithm id; bit 16: merged-mining proof
  types::Hash PrevBlock{};
  types::Hash MerkleRoot{};
  uint32_t Time = 0;
  uint32_t Bits = 0;
  uint32_t Nonce = 0;

  // Bits 8-11 of Version, 0..15. Ids 8..15 name no algorithm.
  int Algo() const { return (Version >> 8) & 0xF; }
  // Replaces bits 8-11 of Version with the low four bits of id.
  void SetAlgo(int id) {
    Version = static_cast<int32_t>((static_cast<uint32_t>(Version) & ~0xF00u) |
                                   ((static_cast<uint32_t>(id) & 0xF) << 8));
  }
  bool IsAuxPow() const { return (Version & AuxPowFlag) != 0; }

  // The 80-byte little-endian form.
  std::array<uint8_t, HeaderSize> Bytes() const;
  void Serialize(base::Writer& w) const;
  // Double SHA-256 of the 80-byte form: the block's identifier. No allocation.
  types::Hash Hash() const;

  friend bool operator==(const Header&, const Header&) = default;
};

// Reads a header from the first 80 bytes of data; shorter input fails with
// "EOF" (empty) or "unexpected EOF".
base::Result<Header> HeaderFromBytes(base::ByteView data);
// Reads the 80-byte form from a source.
base::Result<Header> DeserializeHeader(base::Reader& r);

}  // namespace quarlex::types
