#pragma once
// Proof of work checked ahead of the chain: blocks from peers can have their
// header hash and merged-mining proof checked on any thread before they are
// submitted, with every pass remembered in the proof memo, so that the
// chain's own checks under its lock find them there instead of hashing.

#include "consensus/params.h"
#include "core/types/block.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

// The checks of CheckHeaderPow on block's header and proof, passes
// remembered. true: checked and passed; false: not checked, because the
// block is merge-mined on a RandomX parent whose seed has no cache (whether
// one is built is for the chain's admission policy to decide); an error:
// the check failed. The outcome is advisory: the block still goes to the
// chain, whose processing reports a failure exactly as without a pre-check.
// Safe on any thread, holding no lock of the chain.
base::Result<bool> PrecheckBlockPow(const types::Block& block, const Params& params);

}  // namespace quarlex::consensus
