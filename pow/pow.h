#pragma once
// The proof-of-work dispatch: the hash of a header under one of the chain's
// algorithms, and the comparison of that hash with a target. The hash's value
// is the 32 bytes read as an unsigned little-endian 256-bit integer.

#include <gmpxx.h>

#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/sha256.h"

namespace quarlex::pow {

inline const base::Error ErrWrongHeaderLength = base::Error::Fixed("pow: wrong header length");
inline const base::Error ErrNoSuchAlgorithm = base::Error::Fixed("pow: unknown algorithm");
inline const base::Error ErrAlgorithmNotSupported =
    base::Error::Fixed("pow: algorithm not yet supported by pow.Hash");
inline const base::Error ErrKawPowMixMismatch = base::Error::Fixed("pow: kawpow mix hash mismatch");

// The proof-of-work hash of `data` under algorithm `algo`: sha256d, scrypt,
// x11 and groestl take exactly 80 bytes, kawpow exactly 124 (with the mix
// recomputed and checked). Equihash and RandomX are verified elsewhere.
base::Result<base::Digest32> Hash(int algo, base::ByteView data);

// Whether the hash of `data` is at most `target`. A missing or negative
// target is an error; for kawpow a stated mix whose final hash misses the
// target is refused before any epoch data is touched.
base::Result<bool> Verify(int algo, base::ByteView data, const mpz_class* target);

// The hash read as an unsigned little-endian integer.
mpz_class HashToBig(const base::Digest32& hash);

// scrypt with N = 1024, r = 1, p = 1 and the data as password and salt.
base::Result<base::Digest32> scryptHash(base::ByteView data);

}  // namespace quarlex::pow
