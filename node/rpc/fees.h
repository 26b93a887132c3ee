#pragma once
// The fee estimate of the node: one unit above the fee rate of the best pool
// entry that would not fit into the next target blocks.

#include <cstdint>

#include "node/mempool/mempool.h"

namespace quarlex::rpc {

// Base units per 1000 bytes answered without a pool, and the pool's floor
// as the answers report it.
inline constexpr int64_t FallbackFeeRate = 1000;
// Transaction bytes of one block (the template builder's selection size).
inline constexpr int64_t FeeBlockBudget = 1'980'000;

// Base units per 1000 bytes for confirmation within target blocks.
int64_t estimateFeeRate(const mempool::Mempool* pool, int64_t target);

}  // namespace quarlex::rpc
