#pragma once
// The merged-mining rules that need the chain: how far a KawPoW parent's
// epoch may move from the one last recorded on this branch, and the RandomX
// seed rule.

#include "consensus/block_index.h"
#include "core/types/auxpow.h"
#include "core/types/block.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

// Most epochs a KawPoW parent may lie before or after the epoch of the most
// recent merge-mined kawpow block below it.
inline constexpr int64_t MaxKawPowEpochStep = 2;

// Succeeds for blocks without the flag, a proof or a parent. A kawpow
// parent's epoch must be in range and within MaxKawPowEpochStep of the last
// recorded one; randomx blocks go to the seed rule; other algorithms pass.
// The caller holds the lock that guards the nodes.
base::Status CheckAuxContextual(const types::Block& block, const types::AuxPow* proof,
                                const BlockIndex* parent);

// The seed rule of randomx blocks (with the Monero parents).
base::Status checkRandomXContext(const types::Block& block, const types::AuxPow& proof,
                                 const BlockIndex& parent);

}  // namespace quarlex::consensus
