#pragma once
// Finality: a block is final once it is deep enough and enough hardware
// families have built on top of it.

#include <cstdint>

#include "consensus/block_index.h"
#include "consensus/params.h"

namespace quarlex::consensus {

// The final height of the chain ending at tip; negative when nothing is final.
int64_t finalHeight(const BlockIndex* tip, const Params& params);

// The tip's ancestor at finalHeight; nullptr when that height is negative.
const BlockIndex* LastFinal(const BlockIndex* tip, const Params& params);

}  // namespace quarlex::consensus
