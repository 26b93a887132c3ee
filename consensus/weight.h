#pragma once
// Block weight: the geometric mean of the work of every enabled algorithm.

#include "consensus/bigint.h"
#include "consensus/block_index.h"
#include "consensus/fixed_uint.h"
#include "consensus/params.h"
#include "core/types/header.h"

namespace quarlex::consensus {

// The weight of header on top of parent (nullptr: none): the integer k-th root
// of the product of the header's own work and, for every other algorithm
// enabled at its height, the work of NextBits for that algorithm.
BigInt BlockWeight(const BlockIndex* parent, const types::Header& header, const Params& params);

// floor(x^(1/k)); 0 when x <= 0 or k < 1.
BigInt IntRoot(const BigInt& x, int k);
// IntRoot on a product of at most eight 256-bit works (the weight's bound).
UInt<32> IntRootFixed(const UInt<32>& x, int k);

}  // namespace quarlex::consensus
