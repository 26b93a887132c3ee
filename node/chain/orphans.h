#pragma once
// The pool of blocks whose parent is not yet known, bounded in count and
// bytes; the oldest is evicted first. Not synchronised: the chain manager's
// write lock guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/types/block.h"
#include "core/types/hash.h"
#include "core/types/salted_hash.h"

namespace quarlex::chain {

inline constexpr size_t MaxOrphanBlocks = 256;
inline constexpr int64_t MaxOrphanBytes = 33'554'432;
// A block larger than this is never pooled.
inline constexpr size_t MaxOrphanBlockSize = 2'000'000;
// The arrival list is compacted once it holds more hashes than this.
inline constexpr size_t MaxOrphanFIFO = 1024;

class orphanPool {
 public:
  // Evicts the oldest blocks until this one fits, then pools it.
  void Add(types::Block block, int64_t size);
  // Takes the block out of the pool; none when it is not pooled.
  std::optional<types::Block> Remove(const types::Hash& hash);
  bool Has(const types::Hash& hash) const { return orphans_.contains(hash); }
  // The hashes waiting for parent, in arrival order (a copy).
  std::vector<types::Hash> Waiting(const types::Hash& parent) const;

  size_t Count() const { return orphans_.size(); }
  int64_t Bytes() const { return bytes_; }
  size_t FIFOLen() const { return fifo_.size(); }

 private:
  struct entry {
    types::Block b;
    int64_t size = 0;
  };
  std::unordered_map<types::Hash, entry, types::SaltedHash> orphans_;
  std::unordered_map<types::Hash, std::vector<types::Hash>, types::SaltedHash> byPrev_;
  std::deque<types::Hash> fifo_;  // arrival order; may hold hashes already removed
  int64_t bytes_ = 0;
};

}  // namespace quarlex::chain
