/*
 * Translates 32-bit compact numbers to and from integers and turns targets into work.
 * TargetFromBits expands through CompactToBig and rejects what cannot be a target; targetForAlgo
 * then applies the algorithm's limit. WorkFixed takes the fixed-width route through CompactToU256
 * and repeats the tests of TargetFromBits, so a change to a validity rule must be made in both.
 */
#include "consensus/compact.h"

#include <bit>

#include "consensus/params.h"

namespace quarlex::consensus {

namespace {
constexpr uint32_t kSignBit = 0x00800000;
constexpr uint32_t kMantissaMask = 0x007fffff;
}  // namespace

void CompactToBigInto(uint32_t bits, BigInt& out) {
  const unsigned exp = bits >> 24;
  mpz_ptr v = out.get_mpz_t();
  mpz_set_ui(v, bits & kMantissaMask);
  if (exp <= 3) {
    // Small exponents shift mantissa bytes out: 0x01123456 moves right by 16 bits and leaves 0x12.
    mpz_tdiv_q_2exp(v, v, 8 * (3 - exp));
  } else {
    mpz_mul_2exp(v, v, 8 * (exp - 3));
  }
  if ((bits & kSignBit) != 0) mpz_neg(v, v);  // -0 is 0
}

BigInt CompactToBig(uint32_t bits) {
  BigInt v;
  CompactToBigInto(bits, v);
  return v;
}

uint32_t BigToCompact(const BigInt& n) {
  if (sgn(n) == 0) return 0;
  const BigInt mag = abs(n);
  // Byte counts wrap modulo 2^32 like the 32-bit result itself; values that
  // large never occur as targets (they are bounded by the limits).
  uint32_t size = static_cast<uint32_t>((BitLen(mag) + 7) / 8);
  uint32_t mantissa;
  if (size <= 3) {
    mantissa = static_cast<uint32_t>(BigLow64(mag) << (8 * (3 - size)));
  } else {
    BigInt shifted = mag >> (8 * (size - 3));
    mantissa = static_cast<uint32_t>(BigLow64(shifted));
  }
  // A set bit 23 would read back as a sign, so one byte moves into the exponent: 0x80 first gives
  // mantissa 0x800000 with size 1, then 0x8000 with size 2, hence 0x02008000.
  if ((mantissa & kSignBit) != 0) {
    mantissa >>= 8;
    size += 1;
  }
  uint32_t out = mantissa | (size << 24);
  if (sgn(n) < 0) out |= kSignBit;
  return out;
}

base::Result<BigInt> TargetFromBits(uint32_t bits) {
  const uint32_t m = bits & kMantissaMask;
  const uint32_t e = bits >> 24;
  // The raw mantissa decides, so 0x01803456 counts as negative although it expands to zero.
  if ((bits & kSignBit) != 0 && m != 0) return base::Fail("bits: negative target");
  // A mantissa of one, two or three bytes fits 256 bits up to exponent 34, 33 or 32: 0xff at 34 is
  // shifted by 248 and ends at bit 255.
  if (m != 0 && (e > 34 || (m > 0xff && e > 33) || (m > 0xffff && e > 32))) {
    return base::Fail("bits: target overflow");
  }
  BigInt t = CompactToBig(bits);
  // Also catches a non-zero mantissa that is shifted out entirely, as in 0x01003456.
  if (sgn(t) <= 0) return base::Fail("bits: zero target");
  return t;
}

BigInt workFromTarget(const BigInt& target) {
  BigInt denom = target + BigOne();
  // A target below zero has no meaning; refuse it instead of dividing by zero.
  if (sgn(denom) <= 0) return BigInt(0);
  BigInt q;
  mpz_fdiv_q(q.get_mpz_t(), TwoTo256().get_mpz_t(), denom.get_mpz_t());
  return q;
}

bool CompactToU256(uint32_t bits, U256& out) {
  const uint64_t m = bits & kMantissaMask;
  const unsigned exp = bits >> 24;
  out = U256();
  if (exp <= 3) {
    const uint64_t v = m >> (8 * (3 - exp));
    if (v != 0 && (bits & kSignBit) != 0) return false;
    out = U256(v);  // -0 is 0
    return true;
  }
  if (m == 0) return true;
  if ((bits & kSignBit) != 0) return false;
  const size_t shift = 8 * (exp - 3);
  // Checked before the shift, which would otherwise push high bits past the 256 available.
  if (static_cast<size_t>(std::bit_width(m)) + shift > 256) return false;
  out = U256(m).Shl(shift);
  return true;
}

U256 WorkFixed(uint32_t bits) {
  // The validity rules of TargetFromBits.
  const uint32_t m = bits & kMantissaMask;
  const uint32_t e = bits >> 24;
  if ((bits & kSignBit) != 0 && m != 0) return U256();
  if (m != 0 && (e > 34 || (m > 0xff && e > 33) || (m > 0xffff && e > 32))) return U256();
  U256 t;
  if (!CompactToU256(bits, t) || t.IsZero()) return U256();
  t += U256(1);
  // 2^256 itself needs a fifth limb. t is at least 2 here, so the quotient is at most 2^255 and
  // fits U256.
  return U256::From(Div(UInt<5>::Pow2(256), t));
}

BigInt Work(uint32_t bits) { return ToBig(WorkFixed(bits)); }

BigInt HashToBig(const types::Hash& h) { return BigFromLE(h); }

base::Result<BigInt> targetForAlgo(uint32_t bits, int algo, const Params& params) {
  // Must precede the PowLimit lookup, which uses algo as an index.
  if (!types::ValidAlgo(algo)) return base::Fail("pow: unknown algo");
  auto target = TargetFromBits(bits);
  if (!target) return target;
  if (*target > params.PowLimit[static_cast<size_t>(algo)]) {
    return base::Fail("pow: target above powLimit");
  }
  return target;
}

}  // namespace quarlex::consensus
