#pragma once
// Parents of kawpow blocks: 124-byte KawPoW headers.
//
//   offset  size  field
//        0     4  version
//        4    32  previous block hash
//       36    32  merkle root
//       68     4  time
//       72     4  bits
//       76     4  32-bit nonce field, must be zero
//       80     4  parent height
//       84     8  64-bit KawPoW nonce
//       92    32  mix hash

#include <cstddef>
#include <cstdint>

#include "consensus/auxpow.h"
#include "core/types/auxpow.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

inline const base::Error ErrAuxKawpowNonce =
    base::Error::Fixed("auxpow: kawpow parent nonce32 (bytes 76..80) must be 0");
inline const base::Error ErrAuxKawpowEpoch =
    base::Error::Fixed("auxpow: kawpow parent epoch out of range");

inline constexpr size_t KawPowParentHeaderSize = 124;
// Parent blocks per KawPoW epoch.
inline constexpr int64_t KawPowEpochLength = 7500;

// The epoch of the parent's height when the parent header is exactly 124
// bytes, else -1.
int64_t KawPowParentEpoch(const types::AuxPow& proof);

// The verifier of KawPoW parents: the standard link, then the nonce field
// and the epoch before the KawPoW hash.
const ParentVerifier& kawpowParent();

}  // namespace quarlex::consensus
