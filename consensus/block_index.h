#pragma once
// A node of the header tree: a header, its place in the tree and the values
// consensus derives from it. Nodes never move and are never freed while their
// arena lives; other components keep plain pointers to them.

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "consensus/bigint.h"
#include "core/types/algo.h"
#include "core/types/hash.h"
#include "core/types/header.h"

namespace quarlex::consensus {

// Status bits (the block store keeps the same byte in its block records).
inline constexpr uint8_t StatusHaveData = 1;   // the block's transactions are stored
inline constexpr uint8_t StatusDataChain = 2;  // it and all ancestors have their data
inline constexpr uint8_t StatusInvalid = 4;    // it or an ancestor is invalid

struct BlockIndex {
  // The constructor's rule (NewBlockIndex): identity fields from the header,
  // height, skip pointer and the latest block of each algorithm.
  BlockIndex(const types::Header& header, BlockIndex* parent);
  BlockIndex(const BlockIndex&) = delete;
  BlockIndex& operator=(const BlockIndex&) = delete;

  types::Hash Hash{};
  types::Header Header;
  int64_t Height = 0;
  BlockIndex* Parent = nullptr;
  BigInt Weight;  // cumulative: parent's Weight + OwnWeight
  int Algo = 0;   // 0..15 as read from the header
  bool HasAuxPow = false;
  std::array<uint8_t, 8> ParentTag{};
  types::Hash ParentHash{};
  int64_t ParentHeight = -1;
  types::Hash ParentSeed{};
  BigInt OwnWeight;
  int64_t Supply = 0;
  BlockIndex* skip = nullptr;
  std::array<BlockIndex*, types::NumAlgos> lastAlgo{};
  bool linked = false;  // lastAlgo is valid
  uint8_t status = 0;
  std::vector<BlockIndex*> children;
  uint64_t seq = 0;

  // The ancestor at height h (this node at its own height); nullptr when h is
  // negative or above this node. Logarithmic through the skip pointers.
  BlockIndex* Ancestor(int64_t h);
  const BlockIndex* Ancestor(int64_t h) const;
  // Median Time of this node and its up to 10 nearest ancestors.
  int64_t MedianTimePast() const;
  // The latest node of algorithm algo at or below this one; nullptr for an id
  // outside 0..7 or when none exists.
  BlockIndex* LastOfAlgo(int algo) const;
  // The previous node of this node's algorithm strictly below it.
  BlockIndex* prevSameAlgo() const;

  bool HaveData() const { return (status & StatusHaveData) != 0; }
  bool IsInvalid() const { return (status & StatusInvalid) != 0; }
};

// Skip target of a height (the Bitcoin rule).
int64_t skipHeight(int64_t h);

// Last common ancestor; nullptr when either is nullptr or none exists.
const BlockIndex* findFork(const BlockIndex* a, const BlockIndex* b);
BlockIndex* findFork(BlockIndex* a, BlockIndex* b);

// Owner of nodes with stable addresses. Not synchronised: its owner (the
// header tree) serialises additions.
class BlockIndexArena {
 public:
  BlockIndex* New(const types::Header& header, BlockIndex* parent) {
    return &nodes_.emplace_back(header, parent);
  }
  size_t Size() const { return nodes_.size(); }

 private:
  std::deque<BlockIndex> nodes_;
};

// A new node in arena for header on top of parent (nullptr for genesis).
inline BlockIndex* NewBlockIndex(BlockIndexArena& arena, const types::Header& header,
                                 BlockIndex* parent) {
  return arena.New(header, parent);
}

}  // namespace quarlex::consensus
