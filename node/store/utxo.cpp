/*
 * Keeps the unspent outputs in step with the chain tip. ApplyBlock spends a block's inputs, adds
 * its outputs and returns the spent entries as an undo record; UndoBlock needs that same record to
 * take the block out again, tip first. The record is encoded and decoded with the outpoint and
 * entry functions here. One shared mutex guards table, tip and height: readers share it, changes
 * hold it alone, and Get hands out a copy, not a pointer into the table.
 */
#include "node/store/utxo.h"

#include <mutex>

#include "core/types/varint.h"
#include "internal/base/format.h"

namespace quarlex::store {

void WriteOutPoint(base::Writer& w, const types::OutPoint& o) {
  w.WriteBytes(o.TxID);
  w.WriteU32(o.Index);
}

base::Result<types::OutPoint> ReadOutPoint(base::Reader& r) {
  types::OutPoint o;
  if (auto st = r.ReadInto(o.TxID); !st) return base::Fail(st.error());
  auto index = r.ReadU32();
  if (!index) return base::Fail(index.error());
  o.Index = *index;
  return o;
}

namespace {

// Both WriteEntry overloads go through here, so a stored coin and a copied entry encode alike and
// ReadEntry can read either.
void WriteEntryFields(base::Writer& w, int64_t value, int64_t height, bool coinbase,
                      base::ByteView script) {
  w.WriteI64(value);
  w.WriteI64(height);
  w.WriteU8(coinbase ? 1 : 0);
  types::WriteVarBytes(w, script);
}

}  // namespace

UtxoEntry ToEntry(const Coin& c) {
  base::ByteView s = c.Script();
  return UtxoEntry{c.Value(), base::Bytes(s.begin(), s.end()), c.Height(), c.Coinbase()};
}

void WriteEntry(base::Writer& w, const UtxoEntry& e) {
  WriteEntryFields(w, e.Value, e.Height, e.Coinbase, e.Script);
}

void WriteEntry(base::Writer& w, const Coin& c) {
  WriteEntryFields(w, c.Value(), c.Height(), c.Coinbase(), c.Script());
}

base::Result<UtxoEntry> ReadEntry(base::Reader& r) {
  UtxoEntry e;
  auto value = r.ReadI64();
  if (!value) return base::Fail(value.error());
  e.Value = *value;
  auto height = r.ReadI64();
  if (!height) return base::Fail(height.error());
  e.Height = *height;
  auto cb = r.ReadU8();
  if (!cb) return base::Fail(cb.error());
  e.Coinbase = *cb == 1;
  auto script = types::ReadVarBytes(r);
  if (!script) return base::Fail(script.error());
  e.Script = std::move(*script);
  return e;
}

base::Bytes Undo::Bytes() const {
  base::Writer w;
  types::WriteVarInt(w, static_cast<int64_t>(Spent.size()));
  for (const SpentOutput& s : Spent) {
    WriteOutPoint(w, s.Prev);
    WriteEntry(w, s.Entry);
  }
  return w.Take();
}

base::Result<Undo> DecodeUndo(base::ByteView data) {
  base::Reader r(data);
  auto n = types::ReadCount(r, MaxUndoCount, "undo: bad count");
  if (!n) return base::Fail(n.error());
  // A count of 1,000,000 with 540 bytes left reserves 540 / 54 = 10 elements; the loop then fails
  // when the data runs out.
  Undo u;
  // Room for what the data can actually hold, not for what the count claims.
  u.Spent.reserve(std::min<uint64_t>(*n, r.Remaining() / MinEncodedUtxo));
  for (uint64_t i = 0; i < *n; ++i) {
    auto prev = ReadOutPoint(r);
    if (!prev) return base::Fail(prev.error());
    auto entry = ReadEntry(r);
    if (!entry) return base::Fail(entry.error());
    u.Spent.push_back(SpentOutput{*prev, std::move(*entry)});
  }
  if (!r.Empty()) return base::Fail("undo: trailing data");
  return u;
}

std::pair<types::Hash, int64_t> UtxoSet::Tip() const {
  std::shared_lock lock(mu_);
  return {tip_, height_};
}

std::optional<UtxoEntry> UtxoSet::Get(const types::OutPoint& o) const {
  std::shared_lock lock(mu_);
  const Coin* c = m_.Find(o);
  if (c == nullptr) return std::nullopt;
  return ToEntry(*c);
}

size_t UtxoSet::Len() const {
  std::shared_lock lock(mu_);
  return m_.Size();
}

void UtxoSet::ForEach(
    const std::function<void(const types::OutPoint&, const UtxoEntry&)>& fn) const {
  std::shared_lock lock(mu_);
  m_.ForEach([&](const Coin& c) { fn(c.Prev(), ToEntry(c)); });
}

base::Result<Undo> UtxoSet::ApplyBlock(const types::Block& block, int64_t height) {
  std::unique_lock lock(mu_);
  // At height -1 there is no tip and a block with any parent is accepted. Otherwise height should
  // be the tip's plus one, because UndoBlock steps back by exactly one.
  if (height_ >= 0 && block.Header.PrevBlock != tip_) {
    return base::Fail("utxo: block does not extend tip");
  }
  Undo undo;
  // Every change in order, for the rollback: an index into undo.Spent for a
  // spent entry, or ~index into `added` for an inserted output.
  std::vector<types::OutPoint> added;
  std::vector<int64_t> journal;
  // Goes backwards because a block may spend its own outputs. Creating an output and then spending
  // it leaves the journal -1, 0; in reverse the output is put back, then erased, whereas forward
  // order would leave it in the set.
  auto rollback = [&] {
    for (size_t j = journal.size(); j-- > 0;) {
      int64_t k = journal[j];
      if (k >= 0) {
        SpentOutput& s = undo.Spent[static_cast<size_t>(k)];
        m_.InsertOrAssign(s.Prev, s.Entry.Value, s.Entry.Script, s.Entry.Height,
                          s.Entry.Coinbase);
      } else {
        m_.Erase(added[static_cast<size_t>(~k)]);
      }
    }
  };

  for (const types::Tx& tx : block.Txs) {
    const bool coinbase = tx.IsCoinbase();
    if (!coinbase) {
      for (const types::TxIn& in : tx.Inputs) {
        // Looks in the live table, so outputs of earlier transactions in the block can be spent,
        // while an input used twice is missing the second time.
        const Coin* c = m_.Find(in.Prev);
        if (c == nullptr) {
          rollback();
          return base::Fail(
              base::Sprintf("utxo: missing or spent input %s:%d", in.Prev.TxID, in.Prev.Index));
        }
        journal.push_back(static_cast<int64_t>(undo.Spent.size()));
        // The copy must come before the erase, since c points into the table.
        undo.Spent.push_back(SpentOutput{in.Prev, ToEntry(*c)});
        m_.Erase(in.Prev);
      }
    }
    const types::Hash txid = tx.TxID();
    for (uint32_t k = 0; k < tx.Outputs.size(); ++k) {
      types::OutPoint o{txid, k};
      const types::TxOut& out = tx.Outputs[k];
      // Insert refuses an outpoint that is still unspent. Overwriting it would lose the old entry,
      // which the undo record has no place for.
      if (!m_.Insert(o, out.Value, out.ScriptPubKey, height, coinbase)) {
        rollback();
        return base::Fail(base::Sprintf("utxo: output %s:%d already exists", txid, k));
      }
      journal.push_back(~static_cast<int64_t>(added.size()));
      added.push_back(o);
    }
  }
  tip_ = block.Hash();
  height_ = height;
  return undo;
}

base::Status UtxoSet::UndoBlock(const types::Block& block, const Undo& undo) {
  std::unique_lock lock(mu_);
  if (block.Hash() != tip_) return base::Fail("utxo: block is not the tip");
  size_t inputs = 0;
  for (const types::Tx& tx : block.Txs) {
    if (!tx.IsCoinbase()) inputs += tx.Inputs.size();
  }
  // Checked before anything changes, so the walk below cannot run past the record: a coinbase and
  // transactions with 2 and 3 inputs need exactly 5 entries.
  if (inputs != undo.Spent.size()) return base::Fail("utxo: undo data does not match block");
  size_t c = undo.Spent.size();
  // Retraces ApplyBlock from the end: with those 5 entries the last transaction takes 4, 3, 2 and
  // the one before it 1, 0. An output created and spent within the block is first restored by its
  // spender, then erased with its creator.
  for (size_t t = block.Txs.size(); t-- > 0;) {
    const types::Tx& tx = block.Txs[t];
    const types::Hash txid = tx.TxID();
    for (uint32_t k = 0; k < tx.Outputs.size(); ++k) m_.Erase(types::OutPoint{txid, k});
    if (tx.IsCoinbase()) continue;
    for (size_t i = tx.Inputs.size(); i-- > 0;) {
      const SpentOutput& s = undo.Spent[--c];
      m_.InsertOrAssign(s.Prev, s.Entry.Value, s.Entry.Script, s.Entry.Height, s.Entry.Coinbase);
    }
  }
  tip_ = block.Header.PrevBlock;
  --height_;
  return base::Ok();
}

void UtxoSet::Reset() {
  std::unique_lock lock(mu_);
  // The old table leaves with the temporary at the end of this statement, still under the lock.
  CoinTable().swap(m_);
  tip_ = types::Hash{};
  height_ = -1;
}

}  // namespace quarlex::store
