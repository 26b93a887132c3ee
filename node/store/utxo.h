#pragma once
// The in-memory set of unspent outputs of the applied main chain, with the
// undo record each applied block yields and the snapshot file that carries
// the set across restarts.

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/types/block.h"
#include "core/types/hash.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "node/store/coin.h"

namespace quarlex::store {

struct UtxoEntry {
  int64_t Value = 0;   // base units
  base::Bytes Script;  // the output's locking script (the set's own copy)
  int64_t Height = 0;  // height of the block that created the output
  bool Coinbase = false;

  friend bool operator==(const UtxoEntry&, const UtxoEntry&) = default;
};

struct SpentOutput {
  types::OutPoint Prev;
  UtxoEntry Entry;  // what the outpoint held before it was spent

  friend bool operator==(const SpentOutput&, const SpentOutput&) = default;
};

// The outputs one block spent, in spending order: transactions in block
// order (a coinbase contributes nothing), each transaction's inputs in order.
struct Undo {
  std::vector<SpentOutput> Spent;

  base::Bytes Bytes() const;

  friend bool operator==(const Undo&, const Undo&) = default;
};

// Most spent outputs an undo record may announce.
inline constexpr uint64_t MaxUndoCount = 16777216;

base::Result<Undo> DecodeUndo(base::ByteView data);

// The outpoint (36 bytes) and entry (17 fixed bytes, then the script as
// var-bytes) encodings shared by undo records and the snapshot file.
void WriteOutPoint(base::Writer& w, const types::OutPoint& o);
base::Result<types::OutPoint> ReadOutPoint(base::Reader& r);
void WriteEntry(base::Writer& w, const UtxoEntry& e);
void WriteEntry(base::Writer& w, const Coin& c);
UtxoEntry ToEntry(const Coin& c);
base::Result<UtxoEntry> ReadEntry(base::Reader& r);
// The fewest bytes one encoded outpoint and entry can take.
inline constexpr size_t MinEncodedUtxo = 36 + 17 + 1;

class UtxoSet {
 public:
  UtxoSet() = default;
  UtxoSet(const UtxoSet&) = delete;
  UtxoSet& operator=(const UtxoSet&) = delete;

  // The last applied block and its height; zero hash and -1 when empty.
  std::pair<types::Hash, int64_t> Tip() const;
  std::optional<UtxoEntry> Get(const types::OutPoint& o) const;
  size_t Len() const;
  // Calls fn for every entry, in no particular order, with the read lock held:
  // fn must not call back into the set.
  void ForEach(const std::function<void(const types::OutPoint&, const UtxoEntry&)>& fn) const;

  // Spends the block's inputs and adds its outputs. On failure every change
  // is undone and the set is exactly as before.
  base::Result<Undo> ApplyBlock(const types::Block& block, int64_t height);
  // Takes the tip block back out with its undo record.
  base::Status UndoBlock(const types::Block& block, const Undo& undo);
  void Reset();

  // Writes <dir>/utxo.snap through utxo.snap.tmp, a flush and a rename.
  base::Status SaveSnapshot(const std::string& dir) const;
  // Replaces the set with a verified <dir>/utxo.snap; on any error the set is
  // left as it was.
  base::Status LoadSnapshot(const std::string& dir);

 private:
  mutable std::shared_mutex mu_;
  CoinTable m_;
  types::Hash tip_{};
  int64_t height_ = -1;
};

}  // namespace quarlex::store
