#pragma once
// What a block's merged-mining proof says about the parent-chain block that
// carries it: the fields the header tree records in the block's index and the
// registry records per parent chain.

#include <array>
#include <cstdint>

#include "core/types/auxpow.h"
#include "core/types/hash.h"

namespace quarlex::consensus {

// The 8-byte name of a parent chain that a merged-mining proof carries.
using ParentTag = std::array<uint8_t, 8>;

struct ProofParent {
  types::Hash Hash{};  // zero when the parent data cannot be read
  types::Hash Prev{};
  int64_t Height = -1;  // -1 when the parent format gives none
  types::Hash Seed{};   // RandomX seed of a randomx proof, else zero
};

// The parent of proof (nullptr: none) for a block of algo, as the verifier of
// the algorithm's parent format reads it.
ProofParent ReadProofParent(const types::AuxPow* proof, int algo);

}  // namespace quarlex::consensus
