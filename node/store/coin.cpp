/*
 * Keeps coins in a hash table whose index holds record numbers rather than the coins themselves. A
 * lookup hashes the outpoint to a home slot, probes forward and compares the records found there.
 * Insertion grows the index, picks the slot and only then takes a record, while erasing frees the
 * record and repairs the probe run. A coin's address survives index growth, but a later insert may
 * refill an erased record.
 */
#include "node/store/coin.h"

#include <bit>
#include <new>

#include "core/types/salted_hash.h"
#include "internal/base/error.h"

namespace quarlex::store {

// The record must be free on entry: a heap script still held here would be lost, as nothing
// releases it.
void Coin::Set(const types::OutPoint& o, int64_t value, base::ByteView script, int64_t height,
               bool coinbase) {
  value_ = value;
  height_ = height;
  txid_ = o.TxID;
  index_ = o.Index;
  coinbase_ = coinbase ? 1 : 0;
  if (script.size() <= kInline) {
    len_ = static_cast<uint8_t>(script.size());
    if (!script.empty()) std::memcpy(bytes_, script.data(), script.size());
    return;
  }
  auto* p = new uint8_t[script.size()];
  std::memcpy(p, script.data(), script.size());
  const auto n = static_cast<uint32_t>(script.size());
  // The pointer and length are copied bytewise because bytes_ starts at offset 54, which is not
  // aligned for a pointer.
  std::memcpy(bytes_, &p, sizeof p);
  std::memcpy(bytes_ + sizeof p, &n, sizeof n);
  len_ = kOnHeap;
}

void Coin::Release() {
  if (len_ == kOnHeap) delete[] HeapPtr();
  len_ = kFree;
}

size_t CoinTable::Home(const types::OutPoint& o) const { return types::SaltedHash{}(o) & mask_; }

// The probe ends because GrowFor keeps some slots empty. The index must exist, so callers check
// size_ or grow first.
size_t CoinTable::Slot(const types::OutPoint& o) const {
  size_t i = Home(o);
  while (index_[i] != kEmpty && !At(index_[i]).Is(o)) i = (i + 1) & mask_;
  return i;
}

const Coin* CoinTable::Find(const types::OutPoint& o) const {
  if (size_ == 0) return nullptr;
  const size_t i = Slot(o);
  return index_[i] == kEmpty ? nullptr : &At(index_[i]);
}

uint32_t CoinTable::NewRecord() {
  if (free_ != kEmpty) {
    const uint32_t r = free_;
    free_ = At(r).index_;
    return r;
  }
  // Stops before a record number could equal kEmpty, which would read as an empty slot.
  if (used_ == kEmpty - 1) base::Panic("utxo: too many entries");
  if ((used_ & (kChunk - 1)) == 0 && (used_ >> kChunkBits) == chunks_.size()) {
    auto* chunk = static_cast<Coin*>(std::malloc(sizeof(Coin) * kChunk));
    if (chunk == nullptr) throw std::bad_alloc();
    chunks_.emplace_back(chunk);
  }
  // Chunk memory arrives uninitialised; the mark keeps Rehash and ForEach off the record until Set
  // fills it.
  At(used_).len_ = Coin::kFree;
  return used_++;
}

void CoinTable::Rehash(size_t slots) {
  auto next = std::make_unique<uint32_t[]>(slots);
  std::fill_n(next.get(), slots, kEmpty);
  index_ = std::move(next);
  mask_ = slots - 1;
  for (uint32_t r = 0; r < used_; ++r) {
    const Coin& c = At(r);
    if (c.len_ == Coin::kFree) continue;
    size_t i = Home(c.Prev());
    while (index_[i] != kEmpty) i = (i + 1) & mask_;
    index_[i] = r;
  }
}

void CoinTable::GrowFor(size_t n) {
  // At most 3/4 full; a doubling leaves it at least 3/8 full.
  const size_t slots = index_ ? mask_ + 1 : 0;
  if (n * 4 <= slots * 3) return;
  // With 16 slots, 12 entries fit (48 <= 48); the 13th asks for (52 + 2) / 3 = 18, rounded up to
  // 32.
  size_t want = std::bit_ceil(std::max<size_t>(16, (n * 4 + 2) / 3));
  Rehash(want);
}

void CoinTable::Reserve(size_t n) { GrowFor(n); }

bool CoinTable::Insert(const types::OutPoint& o, int64_t value, base::ByteView script,
                       int64_t height, bool coinbase) {
  if (Find(o) != nullptr) return false;
  GrowFor(size_ + 1);
  // Looked up after growing, since a rehash moves the slots.
  const size_t i = Slot(o);
  const uint32_t r = NewRecord();
  At(r).Set(o, value, script, height, coinbase);
  index_[i] = r;
  ++size_;
  return true;
}

void CoinTable::InsertOrAssign(const types::OutPoint& o, int64_t value, base::ByteView script,
                               int64_t height, bool coinbase) {
  if (size_ != 0) {
    const size_t i = Slot(o);
    if (index_[i] != kEmpty) {
      Coin& c = At(index_[i]);
      // The new script may be the old one's own bytes: copy before freeing.
      base::Bytes keep(script.begin(), script.end());
      c.Release();
      c.Set(o, value, keep, height, coinbase);
      return;
    }
  }
  Insert(o, value, script, height, coinbase);
}

bool CoinTable::Erase(const types::OutPoint& o) {
  if (size_ == 0) return false;
  size_t hole = Slot(o);
  if (index_[hole] == kEmpty) return false;
  const uint32_t r = index_[hole];
  Coin& c = At(r);
  c.Release();
  c.index_ = free_;
  free_ = r;
  --size_;
  // Backward shift: pull later entries of the run into the hole when their
  // home slot does not lie cyclically between the hole and where they sit.
  index_[hole] = kEmpty;
  for (size_t j = (hole + 1) & mask_; index_[j] != kEmpty; j = (j + 1) & mask_) {
    const size_t home = Home(At(index_[j]).Prev());
    // With 16 slots, a hole at 14 and an entry at 1, home 15 stays but home 14 moves into the
    // hole; otherwise a probe from 14 would stop at the gap and miss it.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    index_[hole] = index_[j];
    index_[j] = kEmpty;
    hole = j;
  }
  return true;
}

void CoinTable::Clear() {
  // Long scripts go first, because freeing a chunk does not free what its records point to.
  for (uint32_t r = 0; r < used_; ++r) {
    Coin& c = At(r);
    if (c.len_ == Coin::kOnHeap) c.Release();
  }
  chunks_.clear();
  index_.reset();
  mask_ = 0;
  size_ = 0;
  used_ = 0;
  free_ = kEmpty;
}

void CoinTable::swap(CoinTable& o) noexcept {
  std::swap(chunks_, o.chunks_);
  std::swap(index_, o.index_);
  std::swap(mask_, o.mask_);
  std::swap(size_, o.size_);
  std::swap(used_, o.used_);
  std::swap(free_, o.free_);
}

}  // namespace quarlex::store
