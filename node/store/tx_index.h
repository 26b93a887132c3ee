#pragma once
// The transaction index: txid -> the block holding the transaction and the
// transaction's offset and length inside the block's serialized payload, kept
// in the append-only file txindex.dat of 77-byte records. For a txid the last
// record wins; entries are never removed when a block is disconnected.
//
// In memory the index holds only a table of 12-byte slots, each the txid's
// salted 64-bit hash and the number of its live record in the file; a lookup
// reads that record back and confirms the whole txid on it, so two txids
// whose hashes collide are still told apart.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/types/block.h"
#include "core/types/hash.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "node/store/file.h"
#include "core/types/salted_hash.h"

namespace quarlex::store {

inline constexpr size_t TxRecordSize = 77;
inline constexpr uint8_t TxRecordKind = 0x54;
// txindex.tip: the last block fully indexed (32 bytes), the length of
// txindex.dat that holds its records (8 bytes) and the CRC-32 of both.
inline constexpr size_t TxTipSize = 44;

// Where a transaction lies: its block and its place in the serialized block.
struct TxLocation {
  types::Hash Block{};
  uint32_t Off = 0;
  uint32_t Len = 0;

  friend bool operator==(const TxLocation&, const TxLocation&) = default;
};

// The (offset, length) of every transaction of a block whose serialization is
// `total` bytes long: the transactions are its last bytes, back to back.
std::vector<std::pair<uint32_t, uint32_t>> TxOffsets(const types::Block& block, uint32_t total);

class TxIndex {
 public:
  TxIndex(const TxIndex&) = delete;
  TxIndex& operator=(const TxIndex&) = delete;
  ~TxIndex();

  void SetNoSync(bool noSync);
  // Indexes every transaction of the block (whose serialization is `bytes`)
  // with one write and no flush.
  base::Status AddBlock(const types::Block& block, base::ByteView bytes);
  std::optional<TxLocation> Get(const types::Hash& txid) const;
  size_t Len() const;
  // Flushes the file to disk unless the index runs without flushes, then
  // records the index's tip next to it.
  base::Status Flush();
  // The last block added (or passed over with SetTip): the index holds
  // every block of the chain up to it. At opening, the tip recorded by the
  // last flush, when the file still holds everything written before it;
  // none otherwise.
  std::optional<types::Hash> Tip() const;
  // Moves the tip to a block that is not to be indexed (its data is gone).
  void SetTip(const types::Hash& block);
  // More than 4,096 records and fewer than half of them live.
  bool NeedsCompaction() const;
  // Rewrites the file with the entries whose block `keep` accepts; keep is
  // asked once per block, with the index lock held.
  base::Status Compact(const std::function<bool(const types::Hash&)>& keep);
  // Flushes (always) and closes; a second Close succeeds.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<TxIndex>> OpenTxIndex(const std::string& dir);
  // Open addressing over the live records: each slot holds a txid's salted
  // hash (split in two halves to keep the slot 12 bytes) and its record's
  // number; entries are only ever added or replaced, never removed.
  struct Slot {
    uint32_t lo, hi, rec;
  };
  static constexpr uint32_t kNoRecord = 0xFFFFFFFF;
  class Table {
   public:
    size_t Size() const { return size_; }
    // Calls same(rec) for each record whose hash matches, until it answers
    // true: then that slot takes `rec` in place. Otherwise `rec` is added.
    template <class Same>
    void Put(uint64_t hash, uint32_t rec, Same&& same);
    // Calls match(rec) for each record whose hash matches, until it answers
    // true; returns that record or kNoRecord.
    template <class Match>
    uint32_t Find(uint64_t hash, Match&& match) const;
    template <class F>
    void ForEach(F&& fn) const {
      for (size_t i = 0; slots_ && i <= mask_; ++i) {
        if (slots_[i].rec != kNoRecord) fn(slots_[i].rec);
      }
    }

   private:
    void Grow();
    std::unique_ptr<Slot[]> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
  };

  explicit TxIndex(std::string path) : path_(std::move(path)) {}
  std::string tipPath() const;
  base::Status writeTipLocked(bool sync);
  // Reads record `rec` back from the file; false when it cannot be read.
  bool readRecord(uint32_t rec, uint8_t (&out)[TxRecordSize]) const;

  mutable std::shared_mutex mu_;
  std::string path_;
  File f_;
  uint64_t end_ = 0;  // the file's length; the next record goes here
  bool noSync_ = false;
  Table t_;
  uint64_t nrec_ = 0;  // records in the file, live or replaced
  std::optional<types::Hash> tip_;
};

// Opens (creating when missing) <dir>/txindex.dat, dropping a torn or corrupt
// tail and everything after it.
base::Result<std::unique_ptr<TxIndex>> OpenTxIndex(const std::string& dir);

}  // namespace quarlex::store
