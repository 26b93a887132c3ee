#pragma once
// Per-algorithm difficulty: a linearly weighted moving average over the last
// blocks of one algorithm.

#include <cstdint>

#include "consensus/block_index.h"
#include "consensus/params.h"

namespace quarlex::consensus {

// The compact target the next block of algo must carry on top of parent
// (nullptr: none). Where no average can be formed it is the algorithm's limit;
// for an id outside 0..7 it is 0, which no header can carry.
uint32_t NextBits(const BlockIndex* parent, int algo, const Params& params);

}  // namespace quarlex::consensus
