#include "consensus/reward.h"

#include <algorithm>
#include <climits>

namespace quarlex::consensus {

namespace {

const BigRat& Half() {
  static const BigRat v(1, 2);
  return v;
}
const BigRat& Two() {
  static const BigRat v(2, 1);
  return v;
}

BigRat Rat(int64_t num, int64_t den) {
  BigRat r(BigFromI64(num), BigFromI64(den));
  r.canonicalize();
  return r;
}

}  // namespace

int64_t BaseSubsidyAt(int64_t height, const Params& params) {
  if (height < 0 || params.HalvingInterval <= 0) return 0;
  const int64_t halvings = height / params.HalvingInterval;
  if (halvings >= 63) return 0;
  return params.BaseSubsidy >> halvings;
}

AlgoCounts algoCounts(const BlockIndex* parent, const Params& params) {
  AlgoCounts out;
  for (const BlockIndex* b = parent; b != nullptr && out.n < params.BalanceWindow; b = b->Parent) {
    ++out.n;
    if (types::ValidAlgo(b->Algo)) ++out.c[static_cast<size_t>(b->Algo)];
  }
  return out;
}

Multipliers BalanceMultipliers(int64_t n, types::AlgoMask enabled, const AlgoCountArray& c) {
  Multipliers m;
  const int64_t k = enabled.Count();
  if (n > INT64_MAX - k) return m;  // no meaningful window
  const int64_t total = n + k;
  for (int i = 0; i < types::NumAlgos; ++i) {
    const size_t u = static_cast<size_t>(i);
    // A negative count is no count at all; it would divide by zero.
    if (!enabled.Has(i) || total <= 0 || c[u] < 0 || c[u] == INT64_MAX) continue;
    m.S[u] = Rat(c[u] + 1, total);
    BigRat w(BigFromI64(total), BigFromI64(k) * BigFromI64(c[u] + 1));
    w.canonicalize();
    m.W[u] = std::clamp(w, Half(), Two());
  }
  return m;
}

int64_t BalancedReward(int64_t subsidy, int algo, int64_t n, types::AlgoMask enabled,
                       const AlgoCountArray& c) {
  if (subsidy <= 0 || !types::ValidAlgo(algo) || !enabled.Has(algo)) return 0;
  const Multipliers m = BalanceMultipliers(n, enabled, c);
  BigRat sum;
  for (int i = 0; i < types::NumAlgos; ++i)
    sum += m.S[static_cast<size_t>(i)] * m.W[static_cast<size_t>(i)];
  if (sgn(sum) <= 0) return 0;
  const BigRat r = BigRat(BigFromI64(subsidy)) * m.W[static_cast<size_t>(algo)] / sum;
  BigInt q;
  mpz_fdiv_q(q.get_mpz_t(), r.get_num_mpz_t(), r.get_den_mpz_t());
  // Only absurd windows could exceed the range; the money limit caps it anyway.
  return BigFitsI64(q) ? BigToI64(q) : INT64_MAX;
}

int64_t EmissionEnvelope(const BlockIndex* parent, int64_t reward, const Params& params) {
  if (parent == nullptr || params.LaunchTime < 1 || params.TargetSpacing < 1) return reward;
  const int64_t elapsed =
      std::max<int64_t>(0, static_cast<int64_t>(parent->Header.Time) - params.LaunchTime);
  const int64_t allowed = elapsed * 5 / (4 * params.TargetSpacing) + 20;
  const int64_t cap = params.MaxMoney / std::max<int64_t>(1, params.BaseSubsidy) >= allowed
                          ? params.BaseSubsidy * allowed
                          : params.MaxMoney;
  if (cap - parent->Supply < reward) reward = std::max<int64_t>(0, cap - parent->Supply);
  return reward;
}

int64_t BlockReward(const BlockIndex* parent, int algo, const Params& params) {
  if (parent == nullptr) return 0;
  const int64_t h = parent->Height + 1;
  const int64_t subsidy = BaseSubsidyAt(h, params);
  if (subsidy <= 0) return 0;
  const AlgoCounts counts = algoCounts(parent, params);
  int64_t r = BalancedReward(subsidy, algo, counts.n, params.EnabledAlgos(h), counts.c);
  const int64_t room = params.MaxMoney - parent->Supply;
  if (r > room) r = std::max<int64_t>(room, 0);
  return EmissionEnvelope(parent, r, params);
}

}  // namespace quarlex::consensus
