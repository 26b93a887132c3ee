#pragma once
// Compact targets (the 32-bit `Bits` of a header), their validation, work and
// the comparison of block hashes with targets.

#include <cstdint>

#include "consensus/bigint.h"
#include "core/types/hash.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

// The value of a compact number, sign included: mantissa M (bits 0..22) times
// 256^(E-3) for the exponent E (bits 24..31), negative when bit 23 is set and
// the value is not zero. Every exponent 0..255 is expanded exactly.
BigInt CompactToBig(uint32_t bits);
// The same value written into out, reusing its storage (for sums over many
// headers).
void CompactToBigInto(uint32_t bits, BigInt& out);

// Inverse of CompactToBig up to truncation of the mantissa (lower bytes are
// dropped, never rounded).
uint32_t BigToCompact(const BigInt& n);

// Validates a compact target and expands it: "bits: negative target",
// "bits: target overflow" (would not fit in 256 bits), "bits: zero target".
base::Result<BigInt> TargetFromBits(uint32_t bits);

// floor(2^256 / (target + 1)).
BigInt workFromTarget(const BigInt& target);

// Work of the target of `bits`; 0 when the bits are not a valid target.
BigInt Work(uint32_t bits);

// The 32 bytes of a hash read as an unsigned little-endian number (the order
// of its text form read as hexadecimal). A hash meets a target when this is
// at most the target.
BigInt HashToBig(const types::Hash& h);

struct Params;

// The validated target of bits for algorithm algo, at most the algorithm's
// limit: "pow: unknown algo", the errors of TargetFromBits, "pow: target above
// powLimit".
base::Result<BigInt> targetForAlgo(uint32_t bits, int algo, const Params& params);

}  // namespace quarlex::consensus
