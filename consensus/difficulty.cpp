#include "consensus/difficulty.h"

#include <algorithm>
#include <array>

#include "consensus/arith_reference.h"
#include "consensus/compact.h"
#include "consensus/fixed_uint.h"

namespace quarlex::consensus {

namespace {

// Longest window the fixed-width path walks on the stack; longer windows
// (no network has one) take the reference path.
constexpr int64_t kMaxFixedWindow = 63;

// prevSameAlgo of a block of algorithm algo, with the per-algorithm pointers
// read in place.
inline const BlockIndex* previousOfAlgo(const BlockIndex* b, int algo) {
  const BlockIndex* p = b->Parent;
  if (p == nullptr) return nullptr;
  return p->linked ? p->lastAlgo[static_cast<size_t>(algo)] : p->LastOfAlgo(algo);
}

}  // namespace

// Bounds of the fixed-width form: every target is below 2^256 (others go to
// the reference), a sum of at most 63 of them below 2^262, its product with
// the weighted sum (below 2^63) below 2^325, so 6 limbs hold it; the divisor
// N k is below 2^127.
uint32_t NextBits(const BlockIndex* parent, int algo, const Params& params) {
  if (ReferenceArithmetic()) return NextBitsReference(parent, algo, params);
  if (!types::ValidAlgo(algo)) return 0;
  const size_t a = static_cast<size_t>(algo);
  const uint32_t limit = params.PowLimitBits[a];
  int64_t n = params.LWMAWindow;
  if (parent == nullptr || n <= 0) return limit;
  if (n > kMaxFixedWindow) return NextBitsReference(parent, algo, params);
  const int64_t h = parent->Height + 1;
  if (!params.AlgoEnabled(algo, h)) return limit;

  // B0 (newest) .. BN (oldest), all of this algorithm.
  std::array<const BlockIndex*, kMaxFixedWindow + 1> blocks;
  int64_t found = 0;
  // Every block LastOfAlgo finds is of this algorithm, so its previous block
  // of the same algorithm is its parent's latest one of algo.
  for (const BlockIndex* b = parent->LastOfAlgo(algo); b != nullptr && found < n + 1;
       b = previousOfAlgo(b, algo)) {
    blocks[static_cast<size_t>(found++)] = b;
  }
  if (found < n + 1) {
    if (!params.FastStartLWMA || found < 4) return limit;
    n = found - 1;
  }

  const int64_t t = params.TargetSpacingAlgo(h);
  const int64_t k = (n * (n + 1) / 2) * t;
  if (k <= 0) return limit;
  int64_t weighted = 0;
  UInt<6> targetSum;
  for (int64_t j = 1; j <= n; ++j) {
    const BlockIndex* newer = blocks[static_cast<size_t>(n - j)];
    const BlockIndex* older = blocks[static_cast<size_t>(n - j + 1)];
    int64_t solve =
        static_cast<int64_t>(newer->Header.Time) - static_cast<int64_t>(older->Header.Time);
    solve = std::clamp(solve, -6 * t, 6 * t);
    weighted += j * solve;
    if (!AddCompact(targetSum, newer->Header.Bits)) return NextBitsReference(parent, algo, params);
  }
  if (weighted < k / 10) weighted = k / 10;
  // k > 0, so the floor k / 10 leaves the weighted sum non-negative.
  targetSum.MulSmall(static_cast<uint64_t>(weighted));
  const auto denom = UInt<2>::FromU128(static_cast<unsigned __int128>(n) *
                                       static_cast<unsigned __int128>(k));
  const UInt<6> next = Div(targetSum, denom);
  if (!next.IsZero() && CompareBig(next, params.PowLimit[a]) <= 0) return FixedToCompact(next);
  return limit;
}

}  // namespace quarlex::consensus
