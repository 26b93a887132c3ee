#pragma once
// Unsigned integers of a fixed greatest size, held on the stack. The
// per-header arithmetic (difficulty, work, weight, reward) runs on them
// without allocating; the arbitrary-precision forms stay for everything
// else and as the reference the tests compare these with.
//
// A value is Cap 64-bit limbs, least significant first, with its count of
// significant limbs. An operation whose result would not fit its capacity is
// a fault of the caller (the capacities are chosen from the value bounds of
// each use) and stops the process.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "consensus/bigint.h"

namespace quarlex::consensus {

namespace limbs {

// a and b normalized (no zero top limb).
int Cmp(const uint64_t* a, size_t na, const uint64_t* b, size_t nb);
// r[0, na + nb) = a * b; r must not overlap a or b. Returns the significant
// limb count of r.
size_t Mul(uint64_t* r, const uint64_t* a, size_t na, const uint64_t* b, size_t nb);
// q = a / b and rem = a mod b for a normalized non-zero b; q needs
// na - nb + 1 limbs (when na >= nb), rem nb limbs. Returns the significant
// limb counts through nq and nrem.
void DivMod(const uint64_t* a, size_t na, const uint64_t* b, size_t nb, uint64_t* q, size_t& nq,
            uint64_t* rem, size_t& nrem);
[[noreturn]] void Overflow();

}  // namespace limbs

template <size_t Cap>
class UInt {
 public:
  static constexpr size_t Capacity = Cap;

  constexpr UInt() = default;
  constexpr explicit UInt(uint64_t v) {
    d_[0] = v;
    n_ = v != 0 ? 1 : 0;
  }
  static UInt FromU128(unsigned __int128 v) {
    static_assert(Cap >= 2);
    UInt r;
    r.d_[0] = static_cast<uint64_t>(v);
    r.d_[1] = static_cast<uint64_t>(v >> 64);
    r.normalize(2);
    return r;
  }
  // 2^bit.
  static UInt Pow2(size_t bit) {
    if (bit / 64 >= Cap) limbs::Overflow();
    UInt r;
    r.d_[bit / 64] = uint64_t{1} << (bit % 64);
    r.n_ = bit / 64 + 1;
    return r;
  }
  template <size_t C2>
  static UInt From(const UInt<C2>& o) {
    if (o.Size() > Cap) limbs::Overflow();
    UInt r;
    for (size_t i = 0; i < o.Size(); ++i) r.d_[i] = o.Limb(i);
    r.n_ = o.Size();
    return r;
  }

  size_t Size() const { return n_; }
  bool IsZero() const { return n_ == 0; }
  uint64_t Limb(size_t i) const { return i < Cap ? d_[i] : 0; }
  const uint64_t* Data() const { return d_.data(); }
  uint64_t* MutableData() { return d_.data(); }
  // Sets the significant count after a write through MutableData: the top
  // limbs below n that are zero are dropped.
  void normalize(size_t n) {
    while (n > 0 && d_[n - 1] == 0) --n;
    n_ = n;
  }
  size_t BitLen() const {
    return n_ == 0 ? 0 : 64 * (n_ - 1) + (64 - static_cast<size_t>(std::countl_zero(d_[n_ - 1])));
  }
  uint64_t Low64() const { return d_[0]; }

  template <size_t C2>
  int Compare(const UInt<C2>& o) const {
    return limbs::Cmp(d_.data(), n_, o.Data(), o.Size());
  }
  template <size_t C2>
  bool operator<(const UInt<C2>& o) const {
    return Compare(o) < 0;
  }
  template <size_t C2>
  bool operator>=(const UInt<C2>& o) const {
    return Compare(o) >= 0;
  }
  template <size_t C2>
  bool operator==(const UInt<C2>& o) const {
    return Compare(o) == 0;
  }

  template <size_t C2>
  UInt& operator+=(const UInt<C2>& o) {
    const size_t m = n_ > o.Size() ? n_ : o.Size();
    if (m > Cap) limbs::Overflow();
    uint64_t carry = 0;
    for (size_t i = 0; i < m; ++i) {
      const unsigned __int128 s =
          static_cast<unsigned __int128>(d_[i]) + o.Limb(i) + carry;
      d_[i] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    if (carry != 0) {
      if (m == Cap) limbs::Overflow();
      d_[m] = carry;
      n_ = m + 1;
    } else {
      n_ = m;
    }
    return *this;
  }
  UInt& MulSmall(uint64_t f) {
    if (f == 0 || n_ == 0) {
      *this = UInt();
      return *this;
    }
    uint64_t carry = 0;
    for (size_t i = 0; i < n_; ++i) {
      const unsigned __int128 p = static_cast<unsigned __int128>(d_[i]) * f + carry;
      d_[i] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    if (carry != 0) {
      if (n_ == Cap) limbs::Overflow();
      d_[n_++] = carry;
    }
    return *this;
  }
  // In place division by a non-zero f; returns the remainder.
  uint64_t DivSmall(uint64_t f) {
    unsigned __int128 rem = 0;
    for (size_t i = n_; i-- > 0;) {
      const unsigned __int128 cur = (rem << 64) | d_[i];
      d_[i] = static_cast<uint64_t>(cur / f);
      rem = cur % f;
    }
    normalize(n_);
    return static_cast<uint64_t>(rem);
  }
  // Bits shifted out at the top are a fault.
  UInt Shr(size_t bits) const {
    UInt r;
    const size_t w = bits / 64, s = bits % 64;
    if (w >= n_) return r;
    for (size_t i = 0; i + w < n_; ++i) {
      uint64_t v = d_[i + w] >> s;
      if (s != 0 && i + w + 1 < n_) v |= d_[i + w + 1] << (64 - s);
      r.d_[i] = v;
    }
    r.normalize(n_ - w);
    return r;
  }
  UInt Shl(size_t bits) const {
    if (n_ == 0) return UInt();
    if ((BitLen() + bits + 63) / 64 > Cap) limbs::Overflow();
    UInt r;
    const size_t w = bits / 64, s = bits % 64;
    for (size_t i = n_; i-- > 0;) {
      r.d_[i + w] |= s == 0 ? d_[i] : d_[i] << s;
      if (s != 0 && d_[i] >> (64 - s) != 0) r.d_[i + w + 1] |= d_[i] >> (64 - s);
    }
    r.normalize(n_ + w + 1 > Cap ? Cap : n_ + w + 1);
    return r;
  }

 private:
  std::array<uint64_t, Cap> d_{};
  size_t n_ = 0;
};

using U256 = UInt<4>;
using U512 = UInt<8>;

template <size_t R, size_t A, size_t B>
UInt<R> Mul(const UInt<A>& a, const UInt<B>& b) {
  UInt<R> r;
  if (a.IsZero() || b.IsZero()) return r;
  if (a.Size() + b.Size() > R) limbs::Overflow();
  r.normalize(limbs::Mul(r.MutableData(), a.Data(), a.Size(), b.Data(), b.Size()));
  return r;
}

// Floor quotient (and remainder through rem when given) of a by a non-zero b.
template <size_t A, size_t B>
UInt<A> Div(const UInt<A>& a, const UInt<B>& b, UInt<B>* rem = nullptr) {
  UInt<A> q;
  if (b.IsZero()) limbs::Overflow();
  if (a.Size() < b.Size()) {
    if (rem != nullptr) *rem = UInt<B>::From(a);
    return q;
  }
  UInt<B> r;
  size_t nq = 0, nr = 0;
  limbs::DivMod(a.Data(), a.Size(), b.Data(), b.Size(), q.MutableData(), nq, r.MutableData(), nr);
  q.normalize(nq);
  r.normalize(nr);
  if (rem != nullptr) *rem = r;
  return q;
}

// Conversions with the arbitrary-precision form (tests, and the few places
// where a fixed value leaves the hot path).
template <size_t Cap>
BigInt ToBig(const UInt<Cap>& v) {
  BigInt r;
  if (!v.IsZero()) mpz_import(r.get_mpz_t(), v.Size(), -1, sizeof(uint64_t), 0, 0, v.Data());
  return r;
}
// False when x is negative or does not fit.
template <size_t Cap>
bool FromBig(const BigInt& x, UInt<Cap>& out) {
  if (sgn(x) < 0 || BitLen(x) > 64 * Cap) return false;
  out = UInt<Cap>();
  size_t n = 0;
  if (sgn(x) != 0) mpz_export(out.MutableData(), &n, -1, sizeof(uint64_t), 0, 0, x.get_mpz_t());
  out.normalize(n);
  return true;
}
// Compares a fixed value with an arbitrary-precision one without copying it.
template <size_t Cap>
int CompareBig(const UInt<Cap>& v, const BigInt& x) {
  mpz_t view;
  mpz_roinit_n(view, reinterpret_cast<const mp_limb_t*>(v.Data()),
               static_cast<mp_size_t>(v.Size()));
  return mpz_cmp(view, x.get_mpz_t());
}
static_assert(sizeof(mp_limb_t) == sizeof(uint64_t), "64-bit GMP limbs expected");

}  // namespace quarlex::consensus
