#pragma once
// Compact targets (the 32-bit `Bits` of a header), their validation, work and
// the comparison of block hashes with targets.

#include <bit>
#include <cstdint>

#include "consensus/bigint.h"
#include "consensus/fixed_uint.h"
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

// Fixed-width forms of the per-header path; each agrees with its
// arbitrary-precision counterpart above on every input it accepts.

// CompactToBig into 256 bits; false when the value is negative or does not
// fit (no valid target is either).
bool CompactToU256(uint32_t bits, U256& out);
// Adds CompactToBig(bits) to sum, under the same conditions as CompactToU256;
// false (sum unchanged) when the value is negative or wider than 256 bits.
template <size_t Cap>
inline bool AddCompact(UInt<Cap>& sum, uint32_t bits) {
  static_assert(Cap >= 5);
  const uint64_t m = bits & 0x007fffff;
  const unsigned exp = bits >> 24;
  if (m == 0) return true;  // -0 is 0
  uint64_t* d = sum.MutableData();
  size_t limb = 0;
  uint64_t lo = 0, hi = 0;
  if (exp <= 3) {
    lo = m >> (8 * (3 - exp));
    if (lo == 0) return true;
    if ((bits & 0x00800000) != 0) return false;
  } else {
    if ((bits & 0x00800000) != 0) return false;
    const size_t shift = 8 * (exp - 3);
    if (static_cast<size_t>(std::bit_width(m)) + shift > 256) return false;
    limb = shift / 64;
    const unsigned s = shift % 64;
    lo = m << s;
    hi = s == 0 ? 0 : m >> (64 - s);
  }
  // The value is below 2^256: at most limbs limb and limb + 1 < 4.
  unsigned __int128 t = static_cast<unsigned __int128>(d[limb]) + lo;
  d[limb] = static_cast<uint64_t>(t);
  uint64_t carry = static_cast<uint64_t>(t >> 64) + 0;
  size_t i = limb + 1;
  t = static_cast<unsigned __int128>(d[i]) + hi + carry;
  d[i] = static_cast<uint64_t>(t);
  carry = static_cast<uint64_t>(t >> 64);
  for (++i; carry != 0; ++i) {
    if (i == Cap) limbs::Overflow();
    d[i] += carry;
    carry = d[i] == 0 ? 1 : 0;
  }
  const size_t top = i > sum.Size() ? i : sum.Size();
  sum.normalize(top);
  return true;
}
// BigToCompact of a non-negative value.
template <size_t Cap>
uint32_t FixedToCompact(const UInt<Cap>& n) {
  if (n.IsZero()) return 0;
  uint32_t size = static_cast<uint32_t>((n.BitLen() + 7) / 8);
  uint32_t mantissa;
  if (size <= 3) {
    mantissa = static_cast<uint32_t>(n.Low64() << (8 * (3 - size)));
  } else {
    mantissa = static_cast<uint32_t>(n.Shr(8 * (size - 3)).Low64());
  }
  if ((mantissa & 0x00800000) != 0) {
    mantissa >>= 8;
    size += 1;
  }
  return mantissa | (size << 24);
}
// Work of bits, 0 when they are not a valid target (at most 2^255).
U256 WorkFixed(uint32_t bits);

struct Params;

// The validated target of bits for algorithm algo, at most the algorithm's
// limit: "pow: unknown algo", the errors of TargetFromBits, "pow: target above
// powLimit".
base::Result<BigInt> targetForAlgo(uint32_t bits, int algo, const Params& params);

}  // namespace quarlex::consensus
