/*
 * Builds and walks a tree of headers whose nodes sit in an arena and are found by hash through a
 * table of node numbers. A new node derives its height, skip pointer and per-algorithm table from
 * its parent, so the parent must be complete first; ancestor, fork and same-algorithm queries then
 * follow those pointers. Constructing a node does not set its Weight, add it to the parent's
 * children or enter it in the hash table, so the caller does these. Weights stay in two words
 * until they are negative or reach 2^127.
 */
#include "consensus/block_index.h"

#include <algorithm>

#include "core/types/salted_hash.h"

namespace quarlex::consensus {

namespace {

int64_t invertLowestOne(int64_t n) { return n & (n - 1); }

// The first node at or above n (walking to the parents) of algorithm algo.
BlockIndex* walkToAlgo(BlockIndex* n, int algo) {
  while (n != nullptr && n->Algo != algo) n = n->Parent;
  return n;
}

}  // namespace

// --- WeightInt ---

namespace {

constexpr uint64_t kTopBit = uint64_t{1} << 63;

BigInt FromParts(uint64_t hi, uint64_t lo) {
  BigInt v = BigFromU64(hi);
  v <<= 64;
  v += BigFromU64(lo);
  return v;
}

}  // namespace

WeightInt::WeightInt(const BigInt& v) {
  if (sgn(v) >= 0 && BitLen(v) <= 127) {
    lo_ = BigLow64(v);
    hi_ = BigLow64(BigInt(v >> 64));
  } else {
    setBig(v);
  }
}

WeightInt::WeightInt(const WeightInt& o) : lo_(o.lo_), hi_(o.hi_) {
  if (o.Large()) {
    // The initialisers copied o's heap address; setBig replaces it with a copy of its own, so the
    // two destructors free different objects.
    hi_ = 0;
    setBig(*o.big());
  }
}

WeightInt& WeightInt::operator=(const WeightInt& o) {
  // Without this test, release() below would clear the very words about to be copied.
  if (this == &o) return *this;
  if (o.Large()) {
    BigInt copy = *o.big();
    release();
    setBig(std::move(copy));
  } else {
    release();
    lo_ = o.lo_;
    hi_ = o.hi_;
  }
  return *this;
}

WeightInt& WeightInt::operator=(WeightInt&& o) noexcept {
  if (this == &o) return *this;
  release();
  lo_ = o.lo_;
  hi_ = o.hi_;
  // Clearing o ends its claim on the heap value, which would otherwise be deleted twice.
  o.lo_ = o.hi_ = 0;
  return *this;
}

// Overwrites both words without freeing, so a heap value held before must be released first.
void WeightInt::setBig(BigInt v) {
  auto* p = new BigInt(std::move(v));
  lo_ = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  hi_ = kLarge;
}

void WeightInt::release() {
  if (Large()) delete big();
  lo_ = hi_ = 0;
}

BigInt WeightInt::Big() const { return Large() ? *big() : FromParts(hi_, lo_); }

WeightInt operator+(const WeightInt& a, const WeightInt& b) {
  if (a.Large() || b.Large()) return WeightInt(a.Big() + b.Big());
  // Both below 2^127: the sum is below 2^128 and exact in two words.
  // Worked out in locals: the two words may read as the large form.
  const uint64_t lo = a.lo_ + b.lo_;
  // lo < a.lo_ detects the carry. For 2^127 - 1 added to itself, hi becomes all ones, the same as
  // kLarge, though lo is no address.
  const uint64_t hi = a.hi_ + b.hi_ + (lo < a.lo_ ? 1 : 0);
  if ((hi & kTopBit) != 0) return WeightInt(FromParts(hi, lo));
  WeightInt r;
  r.lo_ = lo;
  r.hi_ = hi;
  return r;
}

WeightInt operator-(const WeightInt& a, const WeightInt& b) {
  if (a.Large() || b.Large() || cmp(a, b) < 0) return WeightInt(a.Big() - b.Big());
  const uint64_t lo = a.lo_ - b.lo_;
  // Borrows when the low word wraps: 2^64 - 1 gives lo all ones and hi = 1 - 0 - 1 = 0.
  const uint64_t hi = a.hi_ - b.hi_ - (a.lo_ < b.lo_ ? 1 : 0);
  WeightInt r;
  r.lo_ = lo;
  r.hi_ = hi;
  return r;
}

int cmp(const WeightInt& a, const WeightInt& b) {
  if (a.Large() || b.Large()) return cmp(a.Big(), b.Big());
  if (a.hi_ != b.hi_) return a.hi_ < b.hi_ ? -1 : 1;
  if (a.lo_ != b.lo_) return a.lo_ < b.lo_ ? -1 : 1;
  return 0;
}

// --- The arena and its map ---

BlockIndexArena::~BlockIndexArena() {
  // The chunks are raw bytes, so freeing them runs no node destructor; without this loop heap
  // weights and parent fields would leak.
  for (size_t i = size_; i > 0; --i) At(i - 1)->~BlockIndex();
}

BlockIndex* BlockIndexArena::New(const types::Header& header, BlockIndex* parent) {
  if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::unique_ptr<Chunk>(new Chunk));
  void* at = reinterpret_cast<BlockIndex*>(chunks_[size_ / kChunk].get()) + size_ % kChunk;
  auto* n = new (at) BlockIndex(header, parent);
  // Counted after construction, so a constructor that throws leaves the slot free for the next
  // call.
  ++size_;
  return n;
}

BlockIndex* BlockIndexMap::Find(const types::Hash& hash) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  // The mask works because the slot count is a power of two. An empty slot ends the search, which
  // holds as long as entries are never removed, and the load limit ensures there is one.
  for (size_t i = types::SaltedHash{}(hash)&mask;; i = (i + 1) & mask) {
    const uint32_t id = slots_[i];
    if (id == kEmpty) return nullptr;
    BlockIndex* n = arena_.At(id);
    if (n->Hash == hash) return n;
  }
}

void BlockIndexMap::Insert(uint32_t id) {
  // With 16 slots, 12 entries fit (48 > 48 is false) and the 13th doubles the table. An empty
  // table grows to 16 here first.
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  place(id);
  ++size_;
}

void BlockIndexMap::place(uint32_t id) {
  const size_t mask = slots_.size() - 1;
  size_t i = types::SaltedHash{}(arena_.At(id)->Hash) & mask;
  while (slots_[i] != kEmpty) i = (i + 1) & mask;
  slots_[i] = id;
}

void BlockIndexMap::grow() {
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, kEmpty);
  // A new size means a new mask, so the ids are placed afresh; size_ does not change.
  for (uint32_t id : old) {
    if (id != kEmpty) place(id);
  }
}

// --- Nodes ---

int64_t skipHeight(int64_t h) {
  if (h < 2) return 0;
  // Even heights drop their lowest set bit (12 gives 8). Odd ones drop two from h - 1 and add one:
  // 15 goes 14, 12, 8, then 9.
  return (h & 1) != 0 ? invertLowestOne(invertLowestOne(h - 1)) + 1 : invertLowestOne(h);
}

BlockIndex::BlockIndex(const types::Header& header, BlockIndex* parent)
    : Hash(header.Hash()),
      Header(header),
      Parent(parent),
      Algo(header.Algo()),
      HasAuxPow(header.IsAuxPow()),
      linked(true) {
  if (parent == nullptr) {
    Height = 0;
  } else {
    Height = parent->Height + 1;
    skip = parent->Ancestor(skipHeight(Height));
    // A parent's table is trusted only while linked is set; otherwise each entry is found by
    // walking up from the parent.
    if (parent->linked) {
      lastAlgo = parent->lastAlgo;
    } else {
      for (int i = 0; i < types::NumAlgos; ++i) {
        lastAlgo[static_cast<size_t>(i)] = walkToAlgo(parent, i);
      }
    }
  }
  // Must follow the copy above, which would overwrite it. The header can carry an id beyond the
  // table, hence the range test.
  if (types::ValidAlgo(Algo)) lastAlgo[static_cast<size_t>(Algo)] = this;
}

const BlockIndex* BlockIndex::Ancestor(int64_t h) const {
  if (h < 0 || h > Height) return nullptr;
  const BlockIndex* walk = this;
  int64_t hw = Height;
  while (hw > h) {
    const int64_t s = skipHeight(hw);
    const int64_t sPrev = skipHeight(hw - 1);
    // Takes the skip unless it overshoots h or the parent's skip gets clearly closer. From 12 to
    // 1, the skip leads to 8, but the parent 11 skips straight to 1, so the walk goes 12, 11, 1.
    if (walk->skip != nullptr && (s == h || (s > h && !(sPrev < s - 2 && sPrev >= h)))) {
      walk = walk->skip;
      hw = s;
    } else {
      walk = walk->Parent;
      hw--;
    }
  }
  return walk;
}

BlockIndex* BlockIndex::Ancestor(int64_t h) {
  return const_cast<BlockIndex*>(static_cast<const BlockIndex*>(this)->Ancestor(h));
}

int64_t BlockIndex::MedianTimePast() const {
  std::array<int64_t, 11> times;
  size_t n = 0;
  for (const BlockIndex* b = this; b != nullptr && n < times.size(); b = b->Parent) {
    times[n++] = b->Header.Time;
  }
  std::sort(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n));
  // With an even count this is the upper of the two middle values.
  return times[n / 2];
}

BlockIndex* BlockIndex::LastOfAlgo(int algo) const {
  if (!types::ValidAlgo(algo)) return nullptr;
  if (linked) return lastAlgo[static_cast<size_t>(algo)];
  return walkToAlgo(const_cast<BlockIndex*>(this), algo);
}

const BlockIndex::ParentFields& BlockIndex::parentOrDefault() const {
  static const ParentFields none;
  return parentFields_ ? *parentFields_ : none;
}

void BlockIndex::SetParentFields(const std::array<uint8_t, 8>& tag, const types::Hash& hash,
                                 int64_t height, const types::Hash& seed) {
  const types::Hash zero{};
  // Default values are stored as no allocation at all. The reset invalidates references handed out
  // earlier by ParentTag, ParentHash and ParentSeed.
  if (tag == std::array<uint8_t, 8>{} && hash == zero && height == -1 && seed == zero) {
    parentFields_.reset();
    return;
  }
  if (!parentFields_) parentFields_ = std::make_unique<ParentFields>();
  *parentFields_ = ParentFields{tag, hash, height, seed};
}

BlockIndex* BlockIndex::prevSameAlgo() const {
  if (Parent == nullptr || !types::ValidAlgo(Algo)) return nullptr;
  // Starting at the parent keeps this node itself out of the answer.
  return Parent->LastOfAlgo(Algo);
}

const BlockIndex* findFork(const BlockIndex* a, const BlockIndex* b) {
  if (a == nullptr || b == nullptr) return nullptr;
  if (a->Height > b->Height) {
    a = a->Ancestor(b->Height);
  } else if (b->Height > a->Height) {
    b = b->Ancestor(a->Height);
  }
  // Both sides are level now, so they meet at the fork or, in separate trees, run out together.
  // The cost grows with the distance to the fork.
  while (a != nullptr && b != nullptr && a != b) {
    a = a->Parent;
    b = b->Parent;
  }
  return a != nullptr && a == b ? a : nullptr;
}

BlockIndex* findFork(BlockIndex* a, BlockIndex* b) {
  // The casts select the const overload; without them this function would call itself.
  return const_cast<BlockIndex*>(
      findFork(static_cast<const BlockIndex*>(a), static_cast<const BlockIndex*>(b)));
}

}  // namespace quarlex::consensus
