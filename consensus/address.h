#pragma once
// Addresses: Base58Check of the network's version byte and a 20-byte key hash.

#include <string>
#include <string_view>

#include "consensus/base58.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

inline const base::Error ErrAddressVersion = base::Error::Fixed("address: wrong network version");

// Longest text DecodeAddress looks at; it bounds the quadratic base
// conversion an outside caller can cause.
inline constexpr size_t MaxAddressLength = 64;

std::string EncodeAddress(const KeyHash& keyHash, const Params& params);
// ErrBase58Length, the errors of Base58CheckDecode, ErrAddressVersion, all bare.
base::Result<KeyHash> DecodeAddress(std::string_view text, const Params& params);

}  // namespace quarlex::consensus
