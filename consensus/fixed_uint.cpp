/*
 * Limb-level kernels behind the UInt templates: compare, schoolbook multiply and long division
 * over raw pointers with explicit limb counts, least significant limb first. They own no storage,
 * so the caller supplies result buffers of sufficient size and gets back counts with zero top
 * limbs dropped. Those trimmed counts are what the next call relies on, and a zero divisor or an
 * oversized dividend ends in a panic.
 */
#include "consensus/fixed_uint.h"

#include "internal/base/error.h"

namespace quarlex::consensus::limbs {

namespace {
using u128 = unsigned __int128;
// Largest limb count DivMod normalizes on the stack.
constexpr size_t kMaxLimbs = 72;
}  // namespace

void Overflow() { base::Panic("consensus: fixed-width integer overflow"); }

int Cmp(const uint64_t* a, size_t na, const uint64_t* b, size_t nb) {
  // With no zero top limbs the longer number is the greater, so limbs are compared just for equal
  // counts. An untrimmed operand would be ordered wrongly here.
  if (na != nb) return na < nb ? -1 : 1;
  for (size_t i = na; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

size_t Mul(uint64_t* r, const uint64_t* a, size_t na, const uint64_t* b, size_t nb) {
  for (size_t i = 0; i < na + nb; ++i) r[i] = 0;
  for (size_t i = 0; i < na; ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a[i];
    for (size_t j = 0; j < nb; ++j) {
      // This cannot overflow 128 bits: with B = 2^64 the largest case is (B-1)^2 + 2(B-1) = B^2 -
      // 1.
      const u128 p = static_cast<u128>(ai) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    r[i + nb] = carry;
  }
  size_t n = na + nb;
  while (n > 0 && r[n - 1] == 0) --n;
  return n;
}

// Long division of normalized limbs (Knuth, TAOCP vol. 2, 4.3.1, algorithm D)
// with 64-bit digits and 128-bit intermediate products.
void DivMod(const uint64_t* a, size_t na, const uint64_t* b, size_t nb, uint64_t* q, size_t& nq,
            uint64_t* rem, size_t& nrem) {
  if (nb == 0) Overflow();
  if (na < nb) {
    nq = 0;
    for (size_t i = 0; i < na; ++i) rem[i] = a[i];
    nrem = na;
    return;
  }
  // The shifted dividend needs na + 1 limbs, so at most 71 limbs are accepted. The divisor is no
  // longer than the dividend by now and fits too.
  if (na + 1 > kMaxLimbs) Overflow();
  const size_t m = na - nb;
  // The general path reads the divisor's second limb, so one limb is handled apart. The running
  // remainder stays below b[0], which keeps each quotient digit within 64 bits.
  if (nb == 1) {
    u128 r = 0;
    for (size_t i = na; i-- > 0;) {
      const u128 cur = (r << 64) | a[i];
      q[i] = static_cast<uint64_t>(cur / b[0]);
      r = cur % b[0];
    }
    nq = na;
    while (nq > 0 && q[nq - 1] == 0) --nq;
    rem[0] = static_cast<uint64_t>(r);
    nrem = rem[0] != 0 ? 1 : 0;
    return;
  }
  // Shift so that the divisor's top limb has its top bit set.
  const unsigned s = static_cast<unsigned>(std::countl_zero(b[nb - 1]));
  uint64_t vn[kMaxLimbs];
  uint64_t un[kMaxLimbs + 1];
  for (size_t i = nb; i-- > 1;) {
    // A zero shift is a separate case because shifting a 64-bit value by 64 is undefined.
    vn[i] = s == 0 ? b[i] : (b[i] << s) | (b[i - 1] >> (64 - s));
  }
  vn[0] = b[0] << s;
  un[na] = s == 0 ? 0 : a[na - 1] >> (64 - s);
  for (size_t i = na - 1; i > 0; --i) {
    un[i] = s == 0 ? a[i] : (a[i] << s) | (a[i - 1] >> (64 - s));
  }
  un[0] = a[0] << s;

  const uint64_t vTop = vn[nb - 1];
  const uint64_t vNext = vn[nb - 2];
  for (size_t j = m + 1; j-- > 0;) {
    const u128 num = (static_cast<u128>(un[j + nb]) << 64) | un[j + nb - 1];
    u128 qhat = num / vTop;
    u128 rhat = num % vTop;
    // The estimate from two dividend limbs can be too large; the next limb of each operand
    // corrects it. Once rhat passes 64 bits the test can no longer hold, and rhat << 64 would lose
    // bits.
    while (qhat >> 64 != 0 ||
           qhat * vNext > ((rhat << 64) | un[j + nb - 2])) {
      --qhat;
      rhat += vTop;
      if (rhat >> 64 != 0) break;
    }
    // un[j .. j + nb] -= qhat * vn
    uint64_t mulCarry = 0;
    uint64_t borrow = 0;
    for (size_t i = 0; i < nb; ++i) {
      const u128 p = qhat * vn[i] + mulCarry;
      mulCarry = static_cast<uint64_t>(p >> 64);
      const uint64_t pl = static_cast<uint64_t>(p);
      const uint64_t u = un[i + j];
      const uint64_t d1 = u - pl;
      const uint64_t b1 = u < pl ? 1 : 0;
      const uint64_t d2 = d1 - borrow;
      const uint64_t b2 = d1 < borrow ? 1 : 0;
      un[i + j] = d2;
      borrow = b1 + b2;
    }
    const uint64_t top = un[j + nb];
    const u128 sub = static_cast<u128>(mulCarry) + borrow;
    const bool negative = static_cast<u128>(top) < sub;
    un[j + nb] = static_cast<uint64_t>(static_cast<u128>(top) - sub);
    if (negative) {
      // qhat was one too large: add the divisor back.
      --qhat;
      uint64_t carry = 0;
      for (size_t i = 0; i < nb; ++i) {
        const u128 t = static_cast<u128>(un[i + j]) + vn[i] + carry;
        un[i + j] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
      }
      // The carry cancels the borrow taken above, so wrapping here is intended.
      un[j + nb] += carry;
    }
    q[j] = static_cast<uint64_t>(qhat);
  }
  nq = m + 1;
  while (nq > 0 && q[nq - 1] == 0) --nq;
  for (size_t i = 0; i < nb; ++i) {
    rem[i] = s == 0 ? un[i] : (un[i] >> s) | (un[i + 1] << (64 - s));
  }
  nrem = nb;
  while (nrem > 0 && rem[nrem - 1] == 0) --nrem;
}

}  // namespace quarlex::consensus::limbs
