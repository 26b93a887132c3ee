#pragma once
// Epoch data of KawPoW in light mode: the ethash light cache of an epoch, the
// first 16 KiB of the dataset (L1) and dataset items computed on demand, with
// a small process-wide cache of built epochs. The full dataset is never built.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sha256.h"

namespace quarlex::pow {

// The highest epoch for which a context is built.
inline constexpr int MaxKawPowEpoch = 1200;
inline constexpr uint32_t kKawPowEpochLength = 7500;
inline constexpr int kEpochCacheEntries = 2;

// Allocates in 2 MiB aligned blocks and asks the kernel to back them with
// huge pages where it can: dataset items read the light cache at random, and
// with small pages nearly every read also misses the TLB.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr size_t kAlign = size_t{2} << 20;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n);
  void deallocate(T* p, size_t) { ::operator delete (p, std::align_val_t{kAlign}); }
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }
};

using lightCacheWords = std::vector<uint32_t, HugePageAllocator<uint32_t>>;

struct epochContext {
  int epoch = 0;
  uint32_t numItems = 0;   // 64-byte light-cache items
  lightCacheWords cache;   // numItems * 16 words
  uint32_t fullItems = 0;  // 128-byte items of the full dataset
  std::array<uint32_t, 4096> l1{};
};

using DatasetItem2048 = std::array<uint32_t, 64>;

// The largest prime not above `bound` (0 for bounds below 2).
uint32_t findLargestPrime(uint32_t bound);
uint32_t lightCacheNumItems(int epoch);
uint32_t fullDatasetNumItems(int epoch);

// Keccak-256 applied `epoch` times to 32 zero bytes.
base::Digest32 epochSeed(int epoch);

// The light cache of n 64-byte items (n * 16 words) from the epoch seed.
lightCacheWords buildLightCache(uint32_t numItems, const base::Digest32& seed);

// The 2048-bit dataset item `index`: the 512-bit ethash items 4*index + k for
// k = 0..3, concatenated.
DatasetItem2048 datasetItem2048(const epochContext& ctx, uint32_t index);

// Builds the whole context of an in-range epoch (seconds of work).
std::shared_ptr<const epochContext> newEpochContext(int epoch);

// The most recently used epoch contexts, at most `capacity` after any
// request. Concurrent requests for the same unbuilt epoch share one build;
// the lock is never held while building. An evicted context stays alive for
// the threads that still hold it.
class EpochContextCache {
 public:
  using Builder = std::function<std::shared_ptr<const epochContext>(int epoch)>;

  explicit EpochContextCache(Builder build = newEpochContext, size_t capacity = kEpochCacheEntries);

  // Fails for epochs outside 0..MaxKawPowEpoch without touching the cache.
  base::Result<std::shared_ptr<const epochContext>> Get(int epoch);

  // The cached epochs, most recently requested first.
  std::vector<int> Epochs() const;

 private:
  struct ctxEntry {
    int epoch = 0;
    std::once_flag built;
    std::shared_ptr<const epochContext> ctx;
  };

  Builder build_;
  size_t capacity_;
  mutable std::mutex epochMu_;
  std::list<std::shared_ptr<ctxEntry>> lru_;
  std::unordered_map<int, std::list<std::shared_ptr<ctxEntry>>::iterator> byEpoch_;
};

// The process-wide cache used by the KawPoW hash.
EpochContextCache& epochLRU();

// The context of `epoch` from the process-wide cache, building it when needed.
base::Result<std::shared_ptr<const epochContext>> getEpochContext(int epoch);

}  // namespace quarlex::pow
