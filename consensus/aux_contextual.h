#pragma once
// The merged-mining rule that needs the chain: how far a KawPow parent's
// epoch may move, and the RandomX seed rule.

#include "consensus/block_index.h"
#include "core/types/auxpow.h"
#include "core/types/block.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

// Succeeds for every block that is not a merge-mined kawpow or randomx block
// with a proof and a parent. Those two rules are not built yet, so such
// blocks are refused with ErrAuxFormatUnsupported (their proofs cannot pass
// the header check either).
base::Status CheckAuxContextual(const types::Block& block, const types::AuxPow* proof,
                                const BlockIndex* parent);

}  // namespace quarlex::consensus
