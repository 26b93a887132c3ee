/*
 * Packs each block record into a fixed entry of a chunked array and rebuilds it on lookup,
 * swapping the previous block's hash for a record number where it can. A lookup hashes to a slot
 * and probes forward until it meets the record or an empty slot. Entries in slots_ and Rec::prev
 * are plain record numbers, so a record must keep its number for good. Nothing here locks.
 */
#include "node/store/block_store_table.h"

#include "core/types/salted_hash.h"

namespace quarlex::store {

namespace {

// A ParentHeight of 0 is not the default, so such a block still gets a side record.
bool DefaultParent(const BlockMeta& m) {
  const types::Hash zero{};
  return m.ParentTag == std::array<uint8_t, 8>{} && m.ParentHash == zero && m.ParentPrev == zero &&
         m.ParentHeight == -1;
}

}  // namespace

BlockMeta MetaTable::load(uint32_t i) const {
  const Rec& r = rec(i);
  BlockMeta m;
  m.Hash = r.hash;
  m.Header.Version = r.version;
  m.Header.MerkleRoot = r.merkleRoot;
  m.Header.Time = r.time;
  m.Header.Bits = r.bits;
  m.Header.Nonce = r.nonce;
  // Must be tested before the side bit: kPrevZero has all bits set, so it would pass that test
  // too.
  if (r.prev == kPrevZero) {
    m.Header.PrevBlock = types::Hash{};
  } else if ((r.prev & kPrevSide) != 0) {
    m.Header.PrevBlock = prevs_[r.prev & ~kPrevSide];
  } else {
    m.Header.PrevBlock = rec(r.prev).hash;
  }
  m.Height = r.height;
  m.Status = r.status;
  m.Data = r.data;
  m.Undo = r.undo;
  if (r.parent != kNone) {
    const ParentRec& p = parents_[r.parent];
    m.ParentTag = p.tag;
    m.ParentHash = p.hash;
    m.ParentPrev = p.prev;
    m.ParentHeight = p.height;
  }
  return m;
}

void MetaTable::store(Rec& r, const BlockMeta& m) {
  r.hash = m.Hash;
  r.version = m.Header.Version;
  r.merkleRoot = m.Header.MerkleRoot;
  r.time = m.Header.Time;
  r.bits = m.Header.Bits;
  r.nonce = m.Header.Nonce;
  // The previous block by its record when it has one; a side entry the
  // record had is reused rather than a new one taken.
  const uint32_t side = r.prev != kPrevZero && (r.prev & kPrevSide) != 0 ? r.prev : kPrevZero;
  const uint32_t at = find(m.Header.PrevBlock);
  if (m.Header.PrevBlock == types::Hash{}) {
    r.prev = kPrevZero;
  } else if (at != kNone && at < kPrevSide) {
    r.prev = at;
  } else if (side != kPrevZero) {
    prevs_[side & ~kPrevSide] = m.Header.PrevBlock;
    r.prev = side;
  } else {
    // The number is the size before the push; the third side entry gets 0x80000002.
    r.prev = kPrevSide | static_cast<uint32_t>(prevs_.size());
    prevs_.push_back(m.Header.PrevBlock);
  }
  r.height = m.Height;
  r.status = m.Status;
  r.data = m.Data;
  r.undo = m.Undo;
  if (DefaultParent(m)) {
    // A side record the block had stays its own, at the defaults, so that
    // the side array never grows by rewriting one block.
    if (r.parent != kNone) parents_[r.parent] = ParentRec{{}, {}, {}, -1};
    return;
  }
  if (r.parent == kNone) {
    r.parent = static_cast<uint32_t>(parents_.size());
    parents_.push_back({});
  }
  parents_[r.parent] = ParentRec{m.ParentTag, m.ParentHash, m.ParentPrev, m.ParentHeight};
}

size_t MetaTable::home(const types::Hash& hash) const {
  // The mask works as a modulo because the slot count is a power of two: 16, then doubled.
  return types::SaltedHash{}(hash) & (slots_.size() - 1);
}

uint32_t MetaTable::find(const types::Hash& hash) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  // Ends even for an absent hash, since Put keeps at least a quarter of the slots empty.
  for (size_t s = home(hash);; s = (s + 1) & mask) {
    const uint32_t i = slots_[s];
    if (i == kNone || rec(i).hash == hash) return i;
  }
}

// Record i must be in the index, as only finding it ends the loop.
size_t MetaTable::slotOf(uint32_t i) const {
  const size_t mask = slots_.size() - 1;
  size_t s = home(rec(i).hash);
  while (slots_[s] != i) s = (s + 1) & mask;
  return s;
}

std::optional<BlockMeta> MetaTable::Get(const types::Hash& hash) const {
  const uint32_t i = find(hash);
  if (i == kNone) return std::nullopt;
  return load(i);
}

std::optional<uint8_t> MetaTable::Status(const types::Hash& hash) const {
  const uint32_t i = find(hash);
  if (i == kNone) return std::nullopt;
  return rec(i).status;
}

void MetaTable::grow() {
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, kNone);
  const size_t mask = slots_.size() - 1;
  for (uint32_t i : old) {
    if (i == kNone) continue;
    // Slots depend on the table size, so each number is placed afresh; hashes are distinct, so
    // none need comparing.
    size_t s = home(rec(i).hash);
    while (slots_[s] != kNone) s = (s + 1) & mask;
    slots_[s] = i;
  }
}

void MetaTable::Put(const BlockMeta& m) {
  if (const uint32_t i = find(m.Hash); i != kNone) {
    store(rec(i), m);
    return;
  }
  // With 16 slots the twelfth record fits (48 > 48 is false) and the thirteenth doubles the table
  // (52 > 48). An empty table grows here first.
  if ((static_cast<size_t>(size_) + 1) * 4 > slots_.size() * 3) grow();
  if (used_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique<Rec[]>(kChunk));
  const uint32_t i = used_++;
  ++size_;
  Rec& r = rec(i);
  // store() reads parent and prev to reuse side entries, so both must say "none" first; a zeroed
  // parent would name entry 0.
  r.parent = kNone;
  r.prev = kPrevZero;
  r.erased = false;
  store(r, m);
  const size_t mask = slots_.size() - 1;
  size_t s = home(m.Hash);
  while (slots_[s] != kNone) s = (s + 1) & mask;
  slots_[s] = i;
}

bool MetaTable::Erase(const types::Hash& hash) {
  const uint32_t i = find(hash);
  if (i == kNone) return false;
  // Empty the record's slot and shift the entries after it back so that no
  // lookup meets a gap before its entry.
  const size_t mask = slots_.size() - 1;
  size_t gap = slotOf(i);
  slots_[gap] = kNone;
  for (size_t s = (gap + 1) & mask; slots_[s] != kNone; s = (s + 1) & mask) {
    // Example with 16 slots, gap 14 and s 1: an entry with home 15 stays, as probing from 15 never
    // crosses the gap; one with home 13 moves to 14.
    const size_t h = home(rec(slots_[s]).hash);
    // The entry may fill the gap when its home does not lie in (gap, s].
    const bool between = gap < s ? (h > gap && h <= s) : (h > gap || h <= s);
    if (!between) {
      slots_[gap] = slots_[s];
      slots_[s] = kNone;
      gap = s;
    }
  }
  // The number is not reused: putting this hash again appends a new record.
  rec(i).erased = true;
  --size_;
  return true;
}

}  // namespace quarlex::store
