#pragma once
// The arbitrary-precision forms of the per-header computations. NextBits,
// BlockWeight, Work and BlockReward run on fixed-width integers; these are
// the same rules written on GMP integers and exact fractions, kept as the
// reference that the fixed-width forms are compared with in tests, and as
// the path taken for inputs outside the fixed-width bounds (compact values
// that are negative or wider than 256 bits, windows longer than the stack
// buffers).

#include <cstdint>

#include "consensus/bigint.h"
#include "consensus/block_index.h"
#include "consensus/params.h"
#include "consensus/reward.h"
#include "core/types/algo.h"
#include "core/types/header.h"

namespace quarlex::consensus {

uint32_t NextBitsReference(const BlockIndex* parent, int algo, const Params& params);
BigInt WorkReference(uint32_t bits);
BigInt BlockWeightReference(const BlockIndex* parent, const types::Header& header,
                            const Params& params);
int64_t BalancedRewardReference(int64_t subsidy, int algo, int64_t n, types::AlgoMask enabled,
                                const AlgoCountArray& c);
int64_t BlockRewardReference(const BlockIndex* parent, int algo, const Params& params);

// Process-wide: when set, NextBits, BlockWeight and BlockReward take the
// reference forms. Results are the same either way; benchmarks set it to
// measure the two paths side by side.
void UseReferenceArithmetic(bool on);
bool ReferenceArithmetic();

}  // namespace quarlex::consensus
