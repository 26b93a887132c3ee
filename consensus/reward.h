#pragma once
// Block reward: the halved subsidy, balanced per algorithm by its recent share
// of blocks, capped by the money limit and the emission envelope.

#include <array>
#include <cstdint>

#include "consensus/bigint.h"
#include "consensus/block_index.h"
#include "consensus/params.h"
#include "core/types/algo.h"

namespace quarlex::consensus {

using AlgoCountArray = std::array<int64_t, types::NumAlgos>;

// The subsidy the next block of algo may claim on top of parent (nullptr:
// none gives 0); fees come on top. Never negative.
int64_t BlockReward(const BlockIndex* parent, int algo, const Params& params);

// The subsidy at a height after halvings; 0 from 63 halvings on.
int64_t BaseSubsidyAt(int64_t height, const Params& params);

struct AlgoCounts {
  int64_t n = 0;       // blocks walked
  AlgoCountArray c{};  // of them, per algorithm
};
// Counts the algorithms of parent and its ancestors, at most BalanceWindow
// blocks, genesis included.
AlgoCounts algoCounts(const BlockIndex* parent, const Params& params);

// Caps reward so that the supply stays within the emission envelope (mainnet
// only: LaunchTime and TargetSpacing at least 1).
int64_t EmissionEnvelope(const BlockIndex* parent, int64_t reward, const Params& params);

struct Multipliers {
  std::array<BigRat, types::NumAlgos> W;  // reward multipliers, within [1/2, 2]
  std::array<BigRat, types::NumAlgos> S;  // shares of the window
};
Multipliers BalanceMultipliers(int64_t n, types::AlgoMask enabled, const AlgoCountArray& c);

// floor(subsidy x W[algo] / sum of S[i] x W[i]); 0 for a non-positive
// subsidy or an algorithm that is not enabled.
int64_t BalancedReward(int64_t subsidy, int algo, int64_t n, types::AlgoMask enabled,
                       const AlgoCountArray& c);

}  // namespace quarlex::consensus
