#pragma once
// Arbitrary-precision integers of the consensus code. GMP's C++ class is the
// representation; the helpers below are the only conversions the rest of the
// tree needs, so that callers never touch the raw mpz API.

#include <gmpxx.h>

#include <cstdint>
#include <string>

#include "internal/base/bytes.h"

namespace quarlex::consensus {

using BigInt = mpz_class;
// Exact fractions (reward balancing).
using BigRat = mpq_class;

// The bytes read as an unsigned little-endian number.
BigInt BigFromLE(base::ByteView le);
// The bytes read as an unsigned big-endian number.
BigInt BigFromBE(base::ByteView be);
// An unsigned 64-bit value / a signed 64-bit value (mpz's long constructor is
// platform-width; these are exact everywhere).
BigInt BigFromU64(uint64_t v);
BigInt BigFromI64(int64_t v);
// Number of significant bits of |x|; 0 for 0.
size_t BitLen(const BigInt& x);
// |x| as big-endian bytes without leading zeros (empty for 0).
base::Bytes BigToBE(const BigInt& x);
// Low 64 bits of |x|.
uint64_t BigLow64(const BigInt& x);
// True when x fits in a signed 64-bit integer; BigToI64 requires that.
bool BigFitsI64(const BigInt& x);
int64_t BigToI64(const BigInt& x);
// Lower-case hexadecimal without prefix ("0" for zero, "-" for negatives).
std::string BigHex(const BigInt& x);
// 2^n.
BigInt Pow2(unsigned n);

// Shared constants: 1 and 2^256.
const BigInt& BigOne();
const BigInt& TwoTo256();

}  // namespace quarlex::consensus
