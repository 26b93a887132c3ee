#pragma once
// The index's in-memory tables: one flat array of slots per table with
// linear probing and deletion by backward shift, so a table is one
// allocation however many entries it holds and a lookup mostly one cache
// line. The hash of every key is salted once per
// process: ids that a node chose to collide in an unsalted table spread out
// here like any others.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

namespace quarlex::explorer {
// 32 bytes spelled by 64 hex digits, in the order written (not reversed).
using HashKey = std::array<uint8_t, 32>;
}  // namespace quarlex::explorer

namespace quarlex::explorer::flat {

// Memory for a table's slots: large arrays are asked to be backed by huge
// pages, since their lookups land anywhere and would otherwise miss the TLB
// nearly every time.
void* AllocSlots(size_t bytes);
void FreeSlots(void* p);

// A random 64-bit value fixed for the life of the process.
uint64_t ProcessSalt();

inline uint64_t mum(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t load64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

constexpr uint64_t kP0 = 0xa0761d6478bd642full, kP1 = 0xe7037ed1a0b428dbull,
                   kP2 = 0x8ebc6af09c88c6e3ull, kP3 = 0x589965cc75374cc3ull;

// All 32 bytes of a hash key and an extra word (an output index), salted.
inline uint64_t HashKey32(const HashKey& k, uint64_t extra, uint64_t salt) {
  const uint8_t* p = k.data();
  uint64_t a = mum(load64(p) ^ salt ^ kP0, load64(p + 8) ^ kP1);
  uint64_t b = mum(load64(p + 16) ^ salt ^ kP2, load64(p + 24) ^ kP3);
  return mum(a ^ (extra * kP1), b ^ kP0 ^ salt);
}

// A text of any length, salted.
inline uint64_t HashText(std::string_view s, uint64_t salt) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size();
  uint64_t h = salt ^ (n * kP0);
  while (n >= 16) {
    h = mum(load64(p) ^ kP1 ^ h, load64(p + 8) ^ kP2);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load64(p);
    uint8_t tail[8] = {};
    std::memcpy(tail, p + 8, n - 8);
    b = load64(tail);
  } else {
    uint8_t tail[8] = {};
    // An empty text may have no data pointer at all; memcpy must not see it.
    if (n != 0) std::memcpy(tail, p, n);
    a = load64(tail);
  }
  return mum(mum(a ^ kP1 ^ h, b ^ kP3), kP0 ^ s.size());
}

// Slots of type S, which tells a used slot from a free one (`used()`; a
// value-initialised S is free), so a probe touches one array. The caller
// supplies the hash of a lookup and an equality test, and `rehash` (the hash
// of a stored slot) for growth and deletion.
template <class S>
class Table {
  static_assert(std::is_trivially_copyable_v<S> && std::is_trivially_destructible_v<S>);

 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() { FreeSlots(slots_); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void clear() {
    FreeSlots(slots_);
    slots_ = nullptr;
    cap_ = 0;
    size_ = 0;
    mask_ = 0;
  }

  template <class Rehash>
  void reserve(size_t n, Rehash&& rehash) {
    size_t cap = 16;
    while (cap * 7 / 10 < n) cap <<= 1;
    if (cap > cap_) grow(cap, rehash);
  }

  // Starts loading the home slot of a hash, so that several lookups can wait
  // on memory at once.
  void prefetch(uint64_t h) const {
    if (cap_ != 0) __builtin_prefetch(&slots_[h & mask_]);
  }

  template <class Eq>
  S* find(uint64_t h, Eq&& eq) {
    if (size_ == 0) return nullptr;
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      S& s = slots_[i];
      if (!s.used()) return nullptr;
      if (eq(s)) return &s;
    }
  }
  template <class Eq>
  const S* find(uint64_t h, Eq&& eq) const {
    return const_cast<Table*>(this)->find(h, eq);
  }

  // The slot equal under `eq`, or a new one built by `make` (true).
  template <class Eq, class Make, class Rehash>
  std::pair<S*, bool> insert(uint64_t h, Eq&& eq, Make&& make, Rehash&& rehash) {
    if ((size_ + 1) * 10 > cap_ * 7) grow(cap_ == 0 ? 16 : cap_ * 2, rehash);
    size_t i = h & mask_;
    for (;; i = (i + 1) & mask_) {
      S& s = slots_[i];
      if (!s.used()) break;
      if (eq(s)) return {&s, false};
    }
    slots_[i] = make();
    ++size_;
    return {&slots_[i], true};
  }

  template <class Eq, class Rehash>
  bool erase(uint64_t h, Eq&& eq, Rehash&& rehash) {
    S* s = find(h, eq);
    if (s == nullptr) return false;
    eraseAt(static_cast<size_t>(s - slots_), rehash);
    return true;
  }

  template <class F>
  void forEach(F&& f) const {
    for (size_t i = 0; i < cap_; ++i)
      if (slots_[i].used()) f(slots_[i]);
  }

 private:
  template <class Rehash>
  void grow(size_t cap, Rehash& rehash) {
    S* old = slots_;
    size_t oldCap = cap_;
    slots_ = static_cast<S*>(AllocSlots(cap * sizeof(S)));
    std::uninitialized_fill_n(slots_, cap, S{});
    cap_ = cap;
    mask_ = cap - 1;
    for (size_t j = 0; j < oldCap; ++j) {
      if (!old[j].used()) continue;
      size_t i = rehash(old[j]) & mask_;
      while (slots_[i].used()) i = (i + 1) & mask_;
      slots_[i] = old[j];
    }
    FreeSlots(old);
  }

  // Backward shift: every later slot of the probe run that may move into
  // the hole does, so lookups never meet a stale gap.
  template <class Rehash>
  void eraseAt(size_t hole, Rehash& rehash) {
    for (size_t i = (hole + 1) & mask_;; i = (i + 1) & mask_) {
      if (!slots_[i].used()) break;
      size_t home = rehash(slots_[i]) & mask_;
      // The slot at i may fill the hole when its home does not lie in the
      // cyclic range (hole, i].
      bool inRange = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
      if (inRange) continue;
      slots_[hole] = slots_[i];
      hole = i;
    }
    slots_[hole] = S{};
    --size_;
  }

  S* slots_ = nullptr;
  size_t cap_ = 0;
  size_t size_ = 0;
  size_t mask_ = 0;
};

// A slot holding a 32-bit id and a fingerprint of its key's hash, for
// tables whose keys live elsewhere.
struct IdSlot {
  uint32_t id = UINT32_MAX;
  uint32_t fp = 0;
  bool used() const { return id != UINT32_MAX; }
};
inline uint32_t Fingerprint(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

}  // namespace quarlex::explorer::flat
