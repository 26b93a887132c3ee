/*
 * Computes next difficulty, block work, block weight and balanced reward on big integers and exact
 * fractions, rounding only at the end of a calculation. The weight builds on the other two header
 * computations: it takes the work of the block's own bits and of the bits each other enabled
 * algorithm would need on the same parent. The reward takes its shares and multipliers from
 * BalanceMultipliers. A process-wide flag, stored here, records whether callers should use these
 * forms.
 */
#include "consensus/arith_reference.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "consensus/compact.h"
#include "consensus/weight.h"

namespace quarlex::consensus {

namespace {

// Relaxed access is enough, as the flag publishes no other data.
std::atomic<bool> useReference{false};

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

void UseReferenceArithmetic(bool on) { useReference.store(on, std::memory_order_relaxed); }
bool ReferenceArithmetic() { return useReference.load(std::memory_order_relaxed); }

// Scales the average target of the last n blocks of algo by their weighted solve time over the
// expected one. An unknown algorithm gives 0; too little history, or a result out of range, gives
// the algorithm's limit.
uint32_t NextBitsReference(const BlockIndex* parent, int algo, const Params& params) {
  if (!types::ValidAlgo(algo)) return 0;
  const size_t a = static_cast<size_t>(algo);
  const uint32_t limit = params.PowLimitBits[a];
  int64_t n = params.LWMAWindow;
  if (parent == nullptr || n <= 0) return limit;
  const int64_t h = parent->Height + 1;
  if (!params.AlgoEnabled(algo, h)) return limit;

  std::vector<const BlockIndex*> blocks;
  blocks.reserve(static_cast<size_t>(std::min<int64_t>(n + 1, 64)));
  // Collects newest first. n solve times need n + 1 blocks.
  for (const BlockIndex* b = parent->LastOfAlgo(algo);
       b != nullptr && static_cast<int64_t>(blocks.size()) < n + 1; b = b->prevSameAlgo()) {
    blocks.push_back(b);
  }
  const int64_t found = static_cast<int64_t>(blocks.size());
  // With fast start a short history shrinks the window: 4 blocks give n = 3, while 3 blocks still
  // give the limit.
  if (found < n + 1) {
    if (!params.FastStartLWMA || found < 4) return limit;
    n = found - 1;
  }

  const int64_t t = params.TargetSpacingAlgo(h);
  // The weighted sum when every solve takes exactly t: for n = 3 and t = 60 it is (1 + 2 + 3) * 60
  // = 360.
  const int64_t k = (n * (n + 1) / 2) * t;
  if (k <= 0) return limit;
  int64_t weighted = 0;
  BigInt targetSum, target;
  for (int64_t j = 1; j <= n; ++j) {
    // j = 1 is the oldest pair and j = n the newest, so recent solve times weigh most.
    const BlockIndex* newer = blocks[static_cast<size_t>(n - j)];
    const BlockIndex* older = blocks[static_cast<size_t>(n - j + 1)];
    int64_t solve =
        static_cast<int64_t>(newer->Header.Time) - static_cast<int64_t>(older->Header.Time);
    // Timestamps may run backwards, so a solve time can be negative. With t = 60 each one is held
    // within -360 and 360.
    solve = std::clamp(solve, -6 * t, 6 * t);
    weighted += j * solve;
    CompactToBigInto(newer->Header.Bits, target);
    targetSum += target;
  }
  // Keeps a run of fast or backward timestamps from pushing the target below about a tenth of the
  // average.
  if (weighted < k / 10) weighted = k / 10;

  BigInt next = targetSum * BigFromI64(weighted);
  const BigInt denom = BigFromI64(n) * BigFromI64(k);
  // When weighted equals k this is the plain average of the targets, rounded down.
  mpz_fdiv_q(next.get_mpz_t(), next.get_mpz_t(), denom.get_mpz_t());
  if (sgn(next) > 0 && next <= params.PowLimit[a]) return BigToCompact(next);
  return limit;
}

// Bits that give no target count as zero work, which also makes a whole BlockWeightReference
// product zero.
BigInt WorkReference(uint32_t bits) {
  auto t = TargetFromBits(bits);
  if (!t) return BigInt(0);
  return workFromTarget(*t);
}

// Takes the k-th root of the product of k works, a geometric mean: works of 4 and 9 give 6.
BigInt BlockWeightReference(const BlockIndex* parent, const types::Header& header,
                            const Params& params) {
  const int64_t h = parent == nullptr ? 0 : parent->Height + 1;
  const int own = header.Algo();
  uint16_t set = params.EnabledAlgos(h).Bits;
  // The block's own algorithm counts even where the height does not enable it.
  if (types::ValidAlgo(own)) set |= static_cast<uint16_t>(1u << own);
  BigInt product(1);
  int k = 0;
  for (int j = 0; j < types::NumAlgos; ++j) {
    if (((set >> j) & 1) == 0) continue;
    product *= j == own ? WorkReference(header.Bits)
                        : WorkReference(NextBitsReference(parent, j, params));
    ++k;
  }
  if (k == 0) return BigInt(0);
  return IntRoot(product, k);
}

// S is an algorithm's smoothed share of the window and W its multiplier, held between 1/2 and 2.
// With n = 8, two algorithms and counts 7 and 1, S is 4/5 and 1/5, and W is 5/8 and 2 (cut from
// 5/2). Skipped algorithms keep zero in both.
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

int64_t BalancedRewardReference(int64_t subsidy, int algo, int64_t n, types::AlgoMask enabled,
                                const AlgoCountArray& c) {
  if (subsidy <= 0 || !types::ValidAlgo(algo) || !enabled.Has(algo)) return 0;
  const Multipliers m = BalanceMultipliers(n, enabled, c);
  BigRat sum;
  for (int i = 0; i < types::NumAlgos; ++i)
    sum += m.S[static_cast<size_t>(i)] * m.W[static_cast<size_t>(i)];
  if (sgn(sum) <= 0) return 0;
  // Dividing by the sum keeps the share-weighted mean at the subsidy. In the example above the sum
  // is 9/10, so a subsidy of 90 pays 62 (62.5 rounded down) or 200.
  const BigRat r = BigRat(BigFromI64(subsidy)) * m.W[static_cast<size_t>(algo)] / sum;
  BigInt q;
  mpz_fdiv_q(q.get_mpz_t(), r.get_num_mpz_t(), r.get_den_mpz_t());
  // Only absurd windows could exceed the range; the money limit caps it anyway.
  return BigFitsI64(q) ? BigToI64(q) : INT64_MAX;
}

}  // namespace quarlex::consensus
