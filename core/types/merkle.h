#pragma once
// Bitcoin-style merkle trees over double SHA-256.

#include <cstdint>
#include <span>

#include "core/types/hash.h"

namespace quarlex::types {

// Root of the tree over the hashes: zero for none, the hash itself for one; an
// odd level repeats its last hash. The caller's list is not changed.
Hash MerkleRoot(std::span<const Hash> hashes);

// Folds a branch onto a leaf: where the index's low bit is 1 the branch hash
// goes on the left, else on the right; the index then shifts right by one.
Hash MerkleBranchRoot(const Hash& leaf, std::span<const Hash> branch, uint32_t index);

}  // namespace quarlex::types
