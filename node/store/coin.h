#pragma once
// The unspent-output table: one flat array of 80-byte records (the outpoint,
// value, height, coinbase flag and, up to 26 bytes, the locking script
// itself) and an open-addressing index of 4-byte record numbers over it.
//
// Records live in fixed chunks that never move, so growing the table never
// copies them and never holds twice the memory; a spent record goes on a free
// list and is the next one filled. The index keeps its load between 3/8 and
// 3/4, probes linearly and closes gaps on erase by shifting entries back (no
// tombstones). A P2PKH output (25-byte script) then costs 80 bytes of record
// and 5 to 11 bytes of index; a longer script adds one heap block of its own.
// The index hashes outpoints with the process's salted SipHash, so peers
// cannot grind outpoints that pile up in one run of slots.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/types/hash.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"

namespace quarlex::store {

// One unspent output as the table stores it.
class Coin {
 public:
  int64_t Value() const { return value_; }
  int64_t Height() const { return height_; }
  bool Coinbase() const { return coinbase_ != 0; }
  types::OutPoint Prev() const { return types::OutPoint{txid_, index_}; }
  bool Is(const types::OutPoint& o) const { return index_ == o.Index && txid_ == o.TxID; }
  base::ByteView Script() const {
    if (len_ != kOnHeap) return {bytes_, len_};
    return {HeapPtr(), HeapSize()};
  }

 private:
  friend class CoinTable;
  static constexpr size_t kInline = 26;
  static constexpr uint8_t kOnHeap = 0xFF;
  static constexpr uint8_t kFree = 0xFE;

  uint8_t* HeapPtr() const {
    uint8_t* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  uint32_t HeapSize() const {
    uint32_t n;
    std::memcpy(&n, bytes_ + sizeof(uint8_t*), sizeof n);
    return n;
  }
  // Fills a free record; the script is copied (to the heap when long).
  void Set(const types::OutPoint& o, int64_t value, base::ByteView script, int64_t height,
           bool coinbase);
  // Frees the record's heap script, if any, and marks it free.
  void Release();

  int64_t value_;
  int64_t height_;
  types::Hash txid_;
  uint32_t index_;  // the output index; in a free record, the next free record
  uint8_t len_;     // inline script length, kOnHeap or kFree
  uint8_t coinbase_;
  uint8_t bytes_[kInline];
};

static_assert(sizeof(Coin) == 80);

class CoinTable {
 public:
  CoinTable() = default;
  CoinTable(const CoinTable&) = delete;
  CoinTable& operator=(const CoinTable&) = delete;
  CoinTable(CoinTable&& o) noexcept { swap(o); }
  CoinTable& operator=(CoinTable&& o) noexcept {
    if (this != &o) {
      CoinTable gone;
      gone.swap(o);
      swap(gone);
    }
    return *this;
  }
  ~CoinTable() { Clear(); }

  size_t Size() const { return size_; }
  const Coin* Find(const types::OutPoint& o) const;
  // Adds the output; false (and no change) when the outpoint is present.
  bool Insert(const types::OutPoint& o, int64_t value, base::ByteView script, int64_t height,
              bool coinbase);
  // Adds the output or replaces what the outpoint held.
  void InsertOrAssign(const types::OutPoint& o, int64_t value, base::ByteView script,
                      int64_t height, bool coinbase);
  // Removes the outpoint; false when it is absent.
  bool Erase(const types::OutPoint& o);
  // Makes room for n entries without growing the index again.
  void Reserve(size_t n);
  // Frees everything.
  void Clear();
  void swap(CoinTable& o) noexcept;

  // Calls fn(const Coin&) for every entry, in record order.
  template <class F>
  void ForEach(F&& fn) const {
    for (uint32_t i = 0; i < used_; ++i) {
      const Coin& c = At(i);
      if (c.len_ != Coin::kFree) fn(c);
    }
  }

 private:
  static constexpr uint32_t kChunkBits = 12;  // 4,096 records, 320 KiB a chunk
  static constexpr uint32_t kChunk = 1u << kChunkBits;
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;

  struct ChunkFree {
    void operator()(Coin* p) const { std::free(p); }
  };

  Coin& At(uint32_t i) { return chunks_[i >> kChunkBits].get()[i & (kChunk - 1)]; }
  const Coin& At(uint32_t i) const { return chunks_[i >> kChunkBits].get()[i & (kChunk - 1)]; }
  size_t Home(const types::OutPoint& o) const;
  // The index slot holding the outpoint, or the empty slot where it would go.
  size_t Slot(const types::OutPoint& o) const;
  uint32_t NewRecord();
  void Rehash(size_t slots);
  void GrowFor(size_t n);

  std::vector<std::unique_ptr<Coin, ChunkFree>> chunks_;
  std::unique_ptr<uint32_t[]> index_;
  size_t mask_ = 0;  // index size - 1; the index is empty when index_ is null
  size_t size_ = 0;
  uint32_t used_ = 0;  // records handed out so far (live or free)
  uint32_t free_ = kEmpty;
};

}  // namespace quarlex::store
