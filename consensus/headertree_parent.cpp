#include "consensus/headertree_parent.h"

#include "consensus/auxpow.h"

namespace quarlex::consensus {

ProofParent ReadProofParent(const types::AuxPow* proof, int algo) {
  const ParentData d = ParentInfo(proof, algo);
  ProofParent p;
  p.Hash = d.Hash;
  p.Prev = d.PrevHash;
  p.Height = d.Height;
  // The RandomX seed comes with the Monero proof reader; until it exists no
  // randomx proof passes the header checks, so no node needs one.
  return p;
}

}  // namespace quarlex::consensus
