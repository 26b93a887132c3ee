/*
 * Merges two readings of one proof: ParentInfo gives hashes and height, MoneroAuxParts the seed.
 */
#include "consensus/headertree_parent.h"

#include "consensus/auxpow.h"
#include "consensus/monero_parent.h"

namespace quarlex::consensus {

ProofParent ReadProofParent(const types::AuxPow* proof, int algo) {
  const ParentData d = ParentInfo(proof, algo);
  ProofParent p;
  p.Hash = d.Hash;
  p.Prev = d.PrevHash;
  p.Height = d.Height;
  if (algo == types::AlgoRandomx) {
    // When this yields nothing, Seed stays zero and the fields above are kept.
    if (auto parts = MoneroAuxParts(proof)) p.Seed = parts->Seed;
  }
  return p;
}

}  // namespace quarlex::consensus
