#pragma once
// A node of the header tree: a header, its place in the tree and the values
// consensus derives from it. Nodes never move and are never freed while their
// arena lives; other components keep plain pointers to them.

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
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

// A non-negative weight, exact at any size: values below 2^127 are held in
// the object itself (no allocation), larger or negative ones in a BigInt on
// the heap. Every operation gives the same answer as on BigInt.
class WeightInt {
 public:
  WeightInt() = default;
  WeightInt(const BigInt& v);  // NOLINT: implicit, as a BigInt is a weight
  WeightInt(const WeightInt& o);
  WeightInt(WeightInt&& o) noexcept : lo_(o.lo_), hi_(o.hi_) { o.lo_ = o.hi_ = 0; }
  WeightInt& operator=(const WeightInt& o);
  WeightInt& operator=(WeightInt&& o) noexcept;
  ~WeightInt() { release(); }

  BigInt Big() const;
  operator BigInt() const { return Big(); }  // NOLINT: implicit
  // Held on the heap (at least 2^127, or negative).
  bool Large() const { return hi_ == kLarge; }

  friend WeightInt operator+(const WeightInt& a, const WeightInt& b);
  friend WeightInt operator-(const WeightInt& a, const WeightInt& b);
  friend int cmp(const WeightInt& a, const WeightInt& b);
  friend bool operator==(const WeightInt& a, const WeightInt& b) { return cmp(a, b) == 0; }
  friend auto operator<=>(const WeightInt& a, const WeightInt& b) { return cmp(a, b) <=> 0; }
  friend std::ostream& operator<<(std::ostream& os, const WeightInt& w) { return os << w.Big(); }

 private:
  // hi_ == kLarge: lo_ holds the address of a heap BigInt. Otherwise the
  // value is hi_ * 2^64 + lo_ with the top bit of hi_ clear.
  static constexpr uint64_t kLarge = ~uint64_t{0};
  BigInt* big() const { return reinterpret_cast<BigInt*>(static_cast<uintptr_t>(lo_)); }
  void setBig(BigInt v);
  void release();

  uint64_t lo_ = 0;
  uint64_t hi_ = 0;
};

struct BlockIndex;

// The children of a node in the order they were added, linked through their
// nextSibling fields into a ring (no allocation of its own): the list holds
// the last child, whose nextSibling is the first.
class ChildList {
 public:
  class iterator {
   public:
    using value_type = BlockIndex*;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(BlockIndex* n, BlockIndex* last) : n_(n), last_(last) {}
    BlockIndex* operator*() const { return n_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.n_ == b.n_; }

   private:
    BlockIndex* n_ = nullptr;
    BlockIndex* last_ = nullptr;
  };

  // child must not be in any list yet.
  void push_back(BlockIndex* child);
  iterator begin() const;
  iterator end() const { return iterator(); }
  bool empty() const { return last_ == nullptr; }
  size_t size() const;

 private:
  BlockIndex* last_ = nullptr;
};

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
  WeightInt Weight;  // cumulative: parent's Weight + OwnWeight()
  int Algo = 0;      // 0..15 as read from the header
  bool HasAuxPow = false;
  bool linked = false;  // lastAlgo is valid
  uint8_t status = 0;
  int64_t Supply = 0;
  BlockIndex* skip = nullptr;
  std::array<BlockIndex*, types::NumAlgos> lastAlgo{};
  ChildList children;
  BlockIndex* nextSibling = nullptr;  // the next child of Parent (ChildList's ring)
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

  // The parent-chain fields of a merge-mined block: held apart, and only by
  // blocks whose fields differ from the defaults (zero, ParentHeight -1).
  const std::array<uint8_t, 8>& ParentTag() const { return parentOrDefault().Tag; }
  const types::Hash& ParentHash() const { return parentOrDefault().Hash; }
  int64_t ParentHeight() const { return parentOrDefault().Height; }
  const types::Hash& ParentSeed() const { return parentOrDefault().Seed; }
  // BlockWeight of this block: Weight less the parent's (all of it at
  // genesis), exact as Weight is their sum.
  WeightInt OwnWeight() const { return Parent == nullptr ? Weight : Weight - Parent->Weight; }
  // Replaces the four parent-chain fields.
  void SetParentFields(const std::array<uint8_t, 8>& tag, const types::Hash& hash, int64_t height,
                       const types::Hash& seed);

  bool HaveData() const { return (status & StatusHaveData) != 0; }
  bool IsInvalid() const { return (status & StatusInvalid) != 0; }

 private:
  struct ParentFields {
    std::array<uint8_t, 8> Tag{};
    types::Hash Hash{};
    int64_t Height = -1;
    types::Hash Seed{};
  };
  const ParentFields& parentOrDefault() const;

  std::unique_ptr<ParentFields> parentFields_;
};

// Skip target of a height (the Bitcoin rule).
int64_t skipHeight(int64_t h);

// Last common ancestor; nullptr when either is nullptr or none exists.
const BlockIndex* findFork(const BlockIndex* a, const BlockIndex* b);
BlockIndex* findFork(BlockIndex* a, BlockIndex* b);

inline ChildList::iterator& ChildList::iterator::operator++() {
  n_ = n_ == last_ ? nullptr : n_->nextSibling;
  return *this;
}

inline ChildList::iterator ChildList::begin() const {
  return last_ == nullptr ? iterator() : iterator(last_->nextSibling, last_);
}

inline void ChildList::push_back(BlockIndex* child) {
  if (last_ == nullptr) {
    child->nextSibling = child;
  } else {
    child->nextSibling = last_->nextSibling;
    last_->nextSibling = child;
  }
  last_ = child;
}

inline size_t ChildList::size() const {
  size_t n = 0;
  for (auto it = begin(); it != end(); ++it) ++n;
  return n;
}

// Owner of nodes with stable addresses, numbered 0, 1, ... in the order they
// were made. Nodes live in fixed chunks that never move, so growing never
// copies a node and the slack is at most one chunk. Not synchronised: its
// owner (the header tree) serialises additions.
class BlockIndexArena {
 public:
  BlockIndexArena() = default;
  BlockIndexArena(const BlockIndexArena&) = delete;
  BlockIndexArena& operator=(const BlockIndexArena&) = delete;
  ~BlockIndexArena();

  BlockIndex* New(const types::Header& header, BlockIndex* parent);
  size_t Size() const { return size_; }
  // The node numbered id (below Size()).
  BlockIndex* At(size_t id) const {
    return reinterpret_cast<BlockIndex*>(chunks_[id / kChunk].get()) + id % kChunk;
  }

 private:
  static constexpr size_t kChunk = 128;
  struct Chunk {
    alignas(BlockIndex) unsigned char bytes[kChunk * sizeof(BlockIndex)];
  };
  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t size_ = 0;
};

// The nodes of an arena by hash: an open-addressing table of 4-byte node
// numbers, keyed by each node's own Hash (no second copy of the key, no
// allocation per entry). Linear probing under the process's salted hash; the
// load stays between 3/8 and 3/4. Entries are never removed.
class BlockIndexMap {
 public:
  explicit BlockIndexMap(const BlockIndexArena& arena) : arena_(arena) {}
  BlockIndexMap(const BlockIndexMap&) = delete;
  BlockIndexMap& operator=(const BlockIndexMap&) = delete;

  BlockIndex* Find(const types::Hash& hash) const;
  // Adds the arena's node numbered id, whose hash is not in the table.
  void Insert(uint32_t id);
  size_t Size() const { return size_; }

 private:
  static constexpr uint32_t kEmpty = ~uint32_t{0};
  void grow();
  void place(uint32_t id);

  const BlockIndexArena& arena_;
  std::vector<uint32_t> slots_;
  size_t size_ = 0;
};

// A new node in arena for header on top of parent (nullptr for genesis).
inline BlockIndex* NewBlockIndex(BlockIndexArena& arena, const types::Header& header,
                                 BlockIndex* parent) {
  return arena.New(header, parent);
}

}  // namespace quarlex::consensus
