#pragma once
// The block store's records in memory: one flat array of fixed records (the
// hash, header, height, status and the two payload places) and an
// open-addressing index of 4-byte record numbers over it, keyed by each
// record's own hash. A header's previous-block hash is kept as the number of
// the record that has it when there is one (the usual case: a block's parent
// is stored before it), else in a side array; the parent-chain fields live in
// a side array that only merge-mined blocks use.
//
// Records sit in fixed chunks that never move, so growing never copies them
// and the slack is at most one chunk. An erased record stays in the array,
// unreachable by hash, so that the records that name it as their previous
// block still read its hash; only recovery erases. The index probes linearly
// under the process's salted hash, keeps its load between 3/8 and 3/4 and
// closes gaps on erase by shifting entries back (no tombstones).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/types/hash.h"
#include "core/types/header.h"
#include "node/store/block_store.h"

namespace quarlex::store {

class MetaTable {
 public:
  MetaTable() = default;
  MetaTable(const MetaTable&) = delete;
  MetaTable& operator=(const MetaTable&) = delete;

  size_t Size() const { return size_; }
  bool Contains(const types::Hash& hash) const { return find(hash) != kNone; }
  // A copy of the record of hash.
  std::optional<BlockMeta> Get(const types::Hash& hash) const;
  // The status byte of the record of hash; nullopt without a record.
  std::optional<uint8_t> Status(const types::Hash& hash) const;
  // Adds m, or replaces the record of its hash in place.
  void Put(const BlockMeta& m);
  // Removes the record of hash; false when there is none.
  bool Erase(const types::Hash& hash);
  // Calls f(const BlockMeta&) for every record, in record order. f must not
  // add or erase records.
  template <class F>
  void ForEach(F&& f) const {
    for (uint32_t i = 0; i < used_; ++i) {
      if (!rec(i).erased) f(load(i));
    }
  }

 private:
  static constexpr uint32_t kNone = ~uint32_t{0};
  static constexpr size_t kChunk = 512;
  // Rec::prev: a record number, or kPrevSide | a number in prevs_, or
  // kPrevZero for an all-zero hash.
  static constexpr uint32_t kPrevSide = 0x80000000;
  static constexpr uint32_t kPrevZero = ~uint32_t{0};

  struct Rec {
    types::Hash hash;
    // The header less PrevBlock.
    int32_t version;
    types::Hash merkleRoot;
    uint32_t time;
    uint32_t bits;
    uint32_t nonce;
    uint32_t prev;
    int64_t height;
    Pos data;
    Pos undo;
    uint32_t parent;  // number in parents_, kNone: all parent fields at their defaults
    uint8_t status;
    bool erased;
  };
  struct ParentRec {
    std::array<uint8_t, 8> tag;
    types::Hash hash;
    types::Hash prev;
    int64_t height;
  };

  Rec& rec(uint32_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const Rec& rec(uint32_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  BlockMeta load(uint32_t i) const;
  void store(Rec& r, const BlockMeta& m);
  // The record number of hash, kNone when absent.
  uint32_t find(const types::Hash& hash) const;
  // The index slot holding record number i.
  size_t slotOf(uint32_t i) const;
  size_t home(const types::Hash& hash) const;
  void grow();

  std::vector<std::unique_ptr<Rec[]>> chunks_;
  uint32_t used_ = 0;  // records in the array, erased ones included
  uint32_t size_ = 0;  // live records
  std::vector<ParentRec> parents_;
  std::vector<types::Hash> prevs_;
  std::vector<uint32_t> slots_;
};

}  // namespace quarlex::store
