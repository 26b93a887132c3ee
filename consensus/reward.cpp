#include "consensus/reward.h"

#include <algorithm>
#include <climits>

#include "consensus/arith_reference.h"
#include "consensus/fixed_uint.h"

namespace quarlex::consensus {

namespace {

using u128 = unsigned __int128;

using BalanceFn = int64_t (*)(int64_t, int, int64_t, types::AlgoMask, const AlgoCountArray&);

int64_t blockRewardWith(const BlockIndex* parent, int algo, const Params& params,
                        BalanceFn balance) {
  if (parent == nullptr) return 0;
  const int64_t h = parent->Height + 1;
  const int64_t subsidy = BaseSubsidyAt(h, params);
  if (subsidy <= 0) return 0;
  const AlgoCounts counts = algoCounts(parent, params);
  int64_t r = balance(subsidy, algo, counts.n, params.EnabledAlgos(h), counts.c);
  const int64_t room = params.MaxMoney - parent->Supply;
  if (r > room) r = std::max<int64_t>(room, 0);
  return EmissionEnvelope(parent, r, params);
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

// The exact fractions of the multipliers, brought to one denominator. With
// T = n + k and a = c + 1 for each counted algorithm, W = T / (k a) clamped
// to [1/2, 2], S = a / T, so S W is 1/k unclamped, a / (2T) at the lower
// bound and 2a / T at the upper one. Over the denominator 2kT the sum of the
// S W is
//   num = 2T U + k L + 4k H
// (U the unclamped count, L and H the sums of a at the lower and upper
// bound), and subsidy W / sum is subsidy k T / num, subsidy 4k T / num or
// subsidy 2T^2 / (a num). T and a are below 2^63 and k at most 8, so num is
// below 2^73 and every numerator below 2^192: 256 bits hold all of it.
int64_t BalancedReward(int64_t subsidy, int algo, int64_t n, types::AlgoMask enabled,
                       const AlgoCountArray& c) {
  if (ReferenceArithmetic()) return BalancedRewardReference(subsidy, algo, n, enabled, c);
  if (subsidy <= 0 || !types::ValidAlgo(algo) || !enabled.Has(algo)) return 0;
  const int64_t k = enabled.Count();
  if (n > INT64_MAX - k) return 0;
  const int64_t total = n + k;
  if (total <= 0) return 0;
  const u128 T = static_cast<u128>(total);
  const u128 K = static_cast<u128>(k);

  enum class Clamp { none, low, high, absent };
  auto classify = [&](size_t u) {
    if (c[u] < 0 || c[u] == INT64_MAX) return Clamp::absent;
    const u128 ka = K * static_cast<u128>(c[u] + 1);
    if (2 * T < ka) return Clamp::low;    // T / (k a) < 1/2
    if (T > 2 * ka) return Clamp::high;   // T / (k a) > 2
    return Clamp::none;
  };
  u128 unclamped = 0, low = 0, high = 0;
  for (int i = 0; i < types::NumAlgos; ++i) {
    if (!enabled.Has(i)) continue;
    const size_t u = static_cast<size_t>(i);
    const u128 a = static_cast<u128>(c[u]) + 1;
    switch (classify(u)) {
      case Clamp::none: ++unclamped; break;
      case Clamp::low: low += a; break;
      case Clamp::high: high += a; break;
      case Clamp::absent: break;
    }
  }
  const size_t ua = static_cast<size_t>(algo);
  const Clamp mine = classify(ua);
  if (mine == Clamp::absent) return 0;
  const U256 num = U256::FromU128(2 * T * unclamped + K * low + 4 * K * high);

  U256 top(static_cast<uint64_t>(subsidy));
  U256 den = num;
  switch (mine) {
    case Clamp::low: top = Mul<4>(top, U256::FromU128(K * T)); break;
    case Clamp::high: top = Mul<4>(top, U256::FromU128(4 * K * T)); break;
    default:
      top = Mul<4>(Mul<4>(top, U256::FromU128(2 * T)), U256::FromU128(T));
      den = Mul<4>(num, U256::FromU128(static_cast<u128>(c[ua]) + 1));
      break;
  }
  const U256 q = Div(top, den);
  if (q.Size() > 1 || q.Low64() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(q.Low64());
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
  return blockRewardWith(parent, algo, params, &BalancedReward);
}

int64_t BlockRewardReference(const BlockIndex* parent, int algo, const Params& params) {
  return blockRewardWith(parent, algo, params, &BalancedRewardReference);
}

}  // namespace quarlex::consensus
