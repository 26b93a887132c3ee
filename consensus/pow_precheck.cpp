#include "consensus/pow_precheck.h"

#include "consensus/monero_parent.h"
#include "consensus/pow_check.h"
#include "consensus/randomx_backend.h"

namespace quarlex::consensus {

base::Result<bool> PrecheckBlockPow(const types::Block& block, const Params& params) {
  const types::Header& header = block.Header;
  if (header.IsAuxPow() && header.Algo() == types::AlgoRandomx) {
    auto seed = MoneroSeedKey(block);
    // A proof that does not split is left to the chain's own checks.
    if (!seed || !RandomXHasCache(*seed)) return false;
  }
  PowPrecheckScope record;
  const types::AuxPow* proof = block.AuxPow ? &*block.AuxPow : nullptr;
  if (auto s = CheckHeaderPow(header, proof, params); !s) return base::Fail(s.error());
  return true;
}

}  // namespace quarlex::consensus
