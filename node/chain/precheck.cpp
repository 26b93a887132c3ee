// Proof-of-work checks of incoming blocks ahead of the chain's lock.

#include "consensus/pow_precheck.h"
#include "node/chain/chain.h"

namespace quarlex::chain {

base::Result<bool> Chain::PrecheckProof(const types::Block& block) const {
  return consensus::PrecheckBlockPow(block, p_);
}

}  // namespace quarlex::chain
