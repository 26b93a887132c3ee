#include "consensus/difficulty.h"

#include <algorithm>
#include <vector>

#include "consensus/compact.h"

namespace quarlex::consensus {

uint32_t NextBits(const BlockIndex* parent, int algo, const Params& params) {
  if (!types::ValidAlgo(algo)) return 0;
  const size_t a = static_cast<size_t>(algo);
  const uint32_t limit = params.PowLimitBits[a];
  int64_t n = params.LWMAWindow;
  if (parent == nullptr || n <= 0) return limit;
  const int64_t h = parent->Height + 1;
  if (!params.AlgoEnabled(algo, h)) return limit;

  // B0 (newest) .. BN (oldest), all of this algorithm. The list grows with
  // the blocks found, never with the window alone.
  std::vector<const BlockIndex*> blocks;
  blocks.reserve(static_cast<size_t>(std::min<int64_t>(n + 1, 64)));
  for (const BlockIndex* b = parent->LastOfAlgo(algo);
       b != nullptr && static_cast<int64_t>(blocks.size()) < n + 1; b = b->prevSameAlgo()) {
    blocks.push_back(b);
  }
  const int64_t found = static_cast<int64_t>(blocks.size());
  if (found < n + 1) {
    if (!params.FastStartLWMA || found < 4) return limit;
    n = found - 1;
  }

  const int64_t t = params.TargetSpacingAlgo(h);
  const int64_t k = (n * (n + 1) / 2) * t;
  // Degenerate parameters (no spacing) leave nothing to average against.
  if (k <= 0) return limit;
  int64_t weighted = 0;
  BigInt targetSum, target;
  for (int64_t j = 1; j <= n; ++j) {
    const BlockIndex* newer = blocks[static_cast<size_t>(n - j)];
    const BlockIndex* older = blocks[static_cast<size_t>(n - j + 1)];
    int64_t solve =
        static_cast<int64_t>(newer->Header.Time) - static_cast<int64_t>(older->Header.Time);
    solve = std::clamp(solve, -6 * t, 6 * t);
    weighted += j * solve;
    CompactToBigInto(newer->Header.Bits, target);
    targetSum += target;
  }
  if (weighted < k / 10) weighted = k / 10;

  BigInt next = targetSum * BigFromI64(weighted);
  const BigInt denom = BigFromI64(n) * BigFromI64(k);
  mpz_fdiv_q(next.get_mpz_t(), next.get_mpz_t(), denom.get_mpz_t());
  if (sgn(next) > 0 && next <= params.PowLimit[a]) return BigToCompact(next);
  return limit;
}

}  // namespace quarlex::consensus
