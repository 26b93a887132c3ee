/*
 * Reduces a list of hashes to one root, or climbs from one leaf to a root along its branch. Both
 * go through HashPair, where the order of left and right changes the result.
 */
#include "core/types/merkle.h"

#include <cstring>
#include <vector>

namespace quarlex::types {

namespace {
Hash HashPair(const Hash& left, const Hash& right) {
  uint8_t buf[64];
  std::memcpy(buf, left.data(), 32);
  std::memcpy(buf + 32, right.data(), 32);
  return DoubleSHA256(buf);
}
}  // namespace

Hash MerkleRoot(std::span<const Hash> hashes) {
  if (hashes.empty()) return Hash{};
  if (hashes.size() == 1) return hashes[0];
  std::vector<Hash> level(hashes.begin(), hashes.end());
  while (level.size() > 1) {
    // Three hashes a, b, c become a, b, c, c and give two parents.
    if (level.size() % 2 == 1) level.push_back(level.back());
    for (size_t i = 0; i < level.size() / 2; ++i) {
      // Slot i is written after slots 2i and 2i+1 are read, and no later pair needs it, so one
      // vector serves all levels.
      level[i] = HashPair(level[2 * i], level[2 * i + 1]);
    }
    level.resize(level.size() / 2);
  }
  return level[0];
}

Hash MerkleBranchRoot(const Hash& leaf, std::span<const Hash> branch, uint32_t index) {
  Hash cur = leaf;
  for (const Hash& h : branch) {
    cur = (index & 1) ? HashPair(h, cur) : HashPair(cur, h);
    index >>= 1;
  }
  return cur;
}

}  // namespace quarlex::types
