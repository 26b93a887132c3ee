#include "consensus/headertree_parent.h"

namespace quarlex::consensus {

// The parent-format readers (ParentInfo and the Monero proof split) are not in
// this tree yet; until they are, a proof reports no parent, as a format
// without a verifier does.
ProofParent ReadProofParent(const types::AuxPow* proof, int algo) {
  (void)proof;
  (void)algo;
  return {};
}

}  // namespace quarlex::consensus
