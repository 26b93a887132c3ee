/*
 * Moves integers between byte strings, 64-bit machine words and GMP numbers. Byte strings go
 * through mpz_import and mpz_export one byte at a time, and the 64-bit constructors fall back on
 * that route where long is too narrow. Exports see the magnitude alone, so a signed result is put
 * together from magnitude and sign.
 */
#include "consensus/bigint.h"

#include <climits>

namespace quarlex::consensus {

BigInt BigFromLE(base::ByteView le) {
  BigInt r;
  if (!le.empty()) mpz_import(r.get_mpz_t(), le.size(), -1, 1, 0, 0, le.data());
  return r;
}

BigInt BigFromBE(base::ByteView be) {
  BigInt r;
  if (!be.empty()) mpz_import(r.get_mpz_t(), be.size(), 1, 1, 0, 0, be.data());
  return r;
}

BigInt BigFromU64(uint64_t v) {
  // mpz's own constructor takes a long, which is 32 bits on some platforms.
  if (v <= static_cast<uint64_t>(LONG_MAX)) return BigInt(static_cast<long>(v));
  uint8_t le[8];
  base::StoreLE64(le, v);
  return BigFromLE(le);
}

BigInt BigFromI64(int64_t v) {
  if (v >= LONG_MIN && v <= LONG_MAX) return BigInt(static_cast<long>(v));
  // Magnitude without negating INT64_MIN in signed arithmetic.
  uint64_t mag = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  BigInt r = BigFromU64(mag);
  if (v < 0) r = -r;
  return r;
}

size_t BitLen(const BigInt& x) {
  if (sgn(x) == 0) return 0;
  // mpz_sizeinbase ignores the sign but gives 1 for zero, hence the case above.
  return mpz_sizeinbase(x.get_mpz_t(), 2);
}

base::Bytes BigToBE(const BigInt& x) {
  if (sgn(x) == 0) return {};
  base::Bytes out((BitLen(x) + 7) / 8);
  size_t n = 0;
  mpz_export(out.data(), &n, 1, 1, 0, 0, x.get_mpz_t());
  out.resize(n);
  return out;
}

uint64_t BigLow64(const BigInt& x) {
  BigInt low;
  // Truncating division gives the remainder the sign of x, so mpz_abs has to follow.
  mpz_tdiv_r_2exp(low.get_mpz_t(), x.get_mpz_t(), 64);
  mpz_abs(low.get_mpz_t(), low.get_mpz_t());
  // mpz_export writes just the bytes it needs, none for zero, so the rest must already be clear.
  uint8_t le[8] = {};
  size_t n = 0;
  mpz_export(le, &n, -1, 1, 0, 0, low.get_mpz_t());
  return base::LoadLE64(le);
}

bool BigFitsI64(const BigInt& x) {
  static const BigInt kMin = BigFromI64(INT64_MIN);
  static const BigInt kMax = BigFromI64(INT64_MAX);
  return x >= kMin && x <= kMax;
}

int64_t BigToI64(const BigInt& x) {
  uint64_t mag = BigLow64(x);
  // Negates in unsigned arithmetic: for INT64_MIN mag is 2^63, and ~mag + 1 is 2^63 again, the
  // wanted bit pattern.
  return sgn(x) < 0 ? static_cast<int64_t>(~mag + 1) : static_cast<int64_t>(mag);
}

std::string BigHex(const BigInt& x) { return x.get_str(16); }

BigInt Pow2(unsigned n) {
  BigInt r;
  mpz_setbit(r.get_mpz_t(), n);
  return r;
}

const BigInt& BigOne() {
  static const BigInt one(1);
  return one;
}

const BigInt& TwoTo256() {
  static const BigInt v = Pow2(256);
  return v;
}

}  // namespace quarlex::consensus
