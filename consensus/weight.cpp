#include "consensus/weight.h"

#include "consensus/compact.h"
#include "consensus/difficulty.h"

namespace quarlex::consensus {

BigInt BlockWeight(const BlockIndex* parent, const types::Header& header, const Params& params) {
  const int64_t h = parent == nullptr ? 0 : parent->Height + 1;
  const int own = header.Algo();
  uint16_t set = params.EnabledAlgos(h).Bits;
  if (types::ValidAlgo(own)) set |= static_cast<uint16_t>(1u << own);
  BigInt product(1);
  int k = 0;
  for (int j = 0; j < types::NumAlgos; ++j) {
    if (((set >> j) & 1) == 0) continue;
    product *= j == own ? Work(header.Bits) : Work(NextBits(parent, j, params));
    ++k;
  }
  if (k == 0) return BigInt(0);
  return IntRoot(product, k);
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
