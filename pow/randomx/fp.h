#pragma once
// Binary64 arithmetic in the four IEEE 754 rounding modes of the RandomX VM
// (0 nearest-even, 1 toward -inf, 2 toward +inf, 3 toward zero), computed
// without changing the process's rounding mode: each operation is done in
// round-to-nearest and then moved by one unit in the last place when the
// exact residual says the directed result lies on the other side.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quarlex::pow::randomx {

inline double nextUp(double x) {
  if (std::isnan(x) || x == std::numeric_limits<double>::infinity()) return x;
  if (x == 0) return std::numeric_limits<double>::denorm_min();
  const uint64_t b = std::bit_cast<uint64_t>(x);
  return std::bit_cast<double>(x > 0 ? b + 1 : b - 1);
}

// nextDown(+inf) is the largest finite value, which is what a finite result
// that overflowed becomes when rounding down.
inline double nextDown(double x) { return -nextUp(-x); }

// r is the round-to-nearest result; res has the sign of (exact - r), is zero
// when r is exact, and NaN when r is exact but the residual cannot be formed
// (infinite operands).
inline double roundWithResidue(double r, double res, uint32_t mode) {
  switch (mode) {
    case 1:
      return res < 0 ? nextDown(r) : r;
    case 2:
      return res > 0 ? nextUp(r) : r;
    case 3:
      if (r > 0 && res < 0) return nextDown(r);
      if (r < 0 && res > 0) return nextUp(r);
      return r;
    default:
      return r;
  }
}

inline double fpAdd(double a, double b, uint32_t mode) {
  const double s = a + b;
  if (mode == 0) return s;
  if (s == 0) {
    // An exact zero sum is -0 when rounding toward -inf, except for
    // (+0) + (+0); a sum that rounds to zero is always exact.
    if (mode == 1 && !(a == 0 && b == 0 && !std::signbit(a) && !std::signbit(b))) return -0.0;
    return s;
  }
  double res;
  if (std::isinf(s) && std::isfinite(a) && std::isfinite(b)) {
    res = -s;  // overflow: the exact sum is finite, nearer to zero
  } else {
    // Knuth's two-sum: the exact rounding error of s (NaN for infinite
    // operands, whose sum is exact).
    const double bv = s - a;
    const double av = s - bv;
    res = (a - av) + (b - bv);
  }
  return roundWithResidue(s, res, mode);
}

inline double fpSub(double a, double b, uint32_t mode) { return fpAdd(a, -b, mode); }

inline double fpMul(double a, double b, uint32_t mode) {
  const double p = a * b;
  if (mode == 0) return p;
  return roundWithResidue(p, std::fma(a, b, -p), mode);
}

inline double fpDiv(double a, double b, uint32_t mode) {
  const double q = a / b;
  if (mode == 0) return q;
  // a - q*b has the sign of (a/b - q) times the sign of b.
  double res = -std::fma(q, b, -a);
  if (b < 0) res = -res;
  return roundWithResidue(q, res, mode);
}

inline double fpSqrt(double x, uint32_t mode) {
  const double q = std::sqrt(x);
  if (mode == 0) return q;
  return roundWithResidue(q, -std::fma(q, q, -x), mode);
}

}  // namespace quarlex::pow::randomx
