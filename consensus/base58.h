#pragma once
// Base58 with the Bitcoin alphabet and Base58Check (version byte, payload and
// a 4-byte double-SHA-256 checksum).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

inline const base::Error ErrBase58Char = base::Error::Fixed("base58: invalid character");
inline const base::Error ErrBase58Checksum = base::Error::Fixed("base58: bad checksum");
inline const base::Error ErrBase58Length = base::Error::Fixed("base58: bad length");

std::string Base58Encode(base::ByteView data);
// Decodes without skipping anything: every byte must be an alphabet character.
base::Result<base::Bytes> Base58Decode(std::string_view text);

// First 4 bytes of double SHA-256 of data.
std::array<uint8_t, 4> checksum4(base::ByteView data);

struct Base58CheckPayload {
  uint8_t version = 0;
  base::Bytes payload;
};

std::string Base58CheckEncode(uint8_t version, base::ByteView payload);
base::Result<Base58CheckPayload> Base58CheckDecode(std::string_view text);

}  // namespace quarlex::consensus
