#include "consensus/weight.h"

#include <cmath>

#include "consensus/arith_reference.h"
#include "consensus/compact.h"
#include "consensus/difficulty.h"
#include "consensus/fixed_uint.h"

namespace quarlex::consensus {

namespace {

// A product of at most eight works of at most 2^255 each: 2040 bits.
using Product = UInt<32>;
// Powers of a root guess: a guess is at most 2^ceil(b/k), and its (k-1)-th
// power stays below 2^(b+k), which two extra limbs cover.
using Wide = UInt<34>;

// g^e (e >= 1).
Wide power(const Wide& g, int e) {
  Wide p = g;
  for (int i = 1; i < e; ++i) p = Mul<34>(p, g);
  return p;
}

// The integer Newton iteration of IntRoot, started at g (which must be at
// least the root). The result does not depend on the start.
Wide newtonRoot(const Product& x, int k, Wide g) {
  const Wide wx = Wide::From(x);
  while (true) {
    Wide next = Div(wx, power(g, k - 1));
    Wide step = g;
    step.MulSmall(static_cast<uint64_t>(k - 1));
    next += step;
    next.DivSmall(static_cast<uint64_t>(k));
    if (next >= g) return g;
    g = next;
  }
}

// A start for the iteration that is at least the root and usually within a
// few units of it: the floating-point root, raised by a relative margin far
// above the rounding error, confirmed by g^k > x. When the estimate cannot be
// confirmed the start of the reference form (2^ceil(b/k)) is taken.
Wide rootStart(const Product& x, int k) {
  const size_t b = x.BitLen();
  const size_t uk = static_cast<size_t>(k);
  const Wide safe = Wide::Pow2((b + uk - 1) / uk);
  if (b <= 64) {
    // Small values: the reference start is close enough already.
    return safe;
  }
  // x = m 2^e with m holding the top 64 bits.
  const size_t e = b - 64;
  const uint64_t m = x.Shr(e).Low64();
  const long double lr = (std::log2(static_cast<long double>(m)) + static_cast<long double>(e)) /
                         static_cast<long double>(k);
  // r = f 2^ip with f in [1, 2): take 60 bits of f.
  const long double ip = std::floor(lr);
  const long double f = std::exp2(lr - ip) * (1.0L + 1e-12L);
  const uint64_t f60 = static_cast<uint64_t>(std::ldexp(f, 60)) + 1;
  const int64_t shift = static_cast<int64_t>(ip) - 60;
  Wide g;
  if (shift >= 0) {
    g = Wide(f60).Shl(static_cast<size_t>(shift));
  } else {
    g = Wide(f60 >> static_cast<unsigned>(-shift));
  }
  g += Wide(1);
  if (safe < g) return safe;
  const Wide gk = power(g, k);
  if (gk.Compare(x) > 0) return g;
  return safe;
}

// Roots below 2^40 are found from the floating-point estimate alone, stepped
// to the one r with r^k <= x < (r + 1)^k (the estimate is within one of it).
constexpr size_t kSmallRootBits = 40;

UInt<6> smallPower(uint64_t r, int k) {
  UInt<6> p(r);
  for (int i = 1; i < k; ++i) p.MulSmall(r);
  return p;
}

}  // namespace

UInt<32> IntRootFixed(const UInt<32>& x, int k) {
  if (x.IsZero() || k < 1) return Product();
  if (k == 1) return x;
  const size_t b = x.BitLen();
  const size_t uk = static_cast<size_t>(k);
  if ((b + uk - 1) / uk <= kSmallRootBits) {
    const size_t e = b > 64 ? b - 64 : 0;
    const long double top = static_cast<long double>(x.Shr(e).Low64());
    const long double est =
        std::exp2((std::log2(top) + static_cast<long double>(e)) / static_cast<long double>(k));
    uint64_t r = static_cast<uint64_t>(est);
    while (r > 0 && smallPower(r, k).Compare(x) > 0) --r;
    while (smallPower(r + 1, k).Compare(x) <= 0) ++r;
    return Product(r);
  }
  return Product::From(newtonRoot(x, k, rootStart(x, k)));
}

BigInt BlockWeight(const BlockIndex* parent, const types::Header& header, const Params& params) {
  if (ReferenceArithmetic()) return BlockWeightReference(parent, header, params);
  const int64_t h = parent == nullptr ? 0 : parent->Height + 1;
  const int own = header.Algo();
  uint16_t set = params.EnabledAlgos(h).Bits;
  if (types::ValidAlgo(own)) set |= static_cast<uint16_t>(1u << own);
  Product product(1);
  int k = 0;
  bool zero = false;
  for (int j = 0; j < types::NumAlgos; ++j) {
    if (((set >> j) & 1) == 0) continue;
    ++k;
    if (zero) continue;
    const U256 w = WorkFixed(j == own ? header.Bits : NextBits(parent, j, params));
    // An invalid target has work 0, which makes the product and the root 0.
    if (w.IsZero()) {
      zero = true;
      continue;
    }
    product = Mul<32>(product, w);
  }
  if (k == 0 || zero) return BigInt(0);
  return ToBig(IntRootFixed(product, k));
}

BigInt IntRoot(const BigInt& x, int k) {
  if (sgn(x) <= 0 || k < 1) return BigInt(0);
  if (k == 1) return x;
  const size_t b = BitLen(x);
  const size_t uk = static_cast<size_t>(k);
  BigInt g = Pow2(static_cast<unsigned>((b + uk - 1) / uk));
  const BigInt km1(k - 1);
  const BigInt bk(k);
  BigInt power, next;
  while (true) {
    mpz_pow_ui(power.get_mpz_t(), g.get_mpz_t(), static_cast<unsigned long>(k - 1));
    next = x / power;  // both positive: truncation is floor
    next += km1 * g;
    next /= bk;
    if (next >= g) return g;
    g = next;
  }
}

}  // namespace quarlex::consensus
