#include "pow/kawpow_epoch.h"

#include <bit>
#include <cstring>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "internal/base/format.h"
#include "pow/kawpow_item.h"
#include "pow/keccakf/keccakf.h"

namespace quarlex::pow {
namespace {

using kawpowitem::fastMod;
using kawpowitem::fastModReciprocal;
using kawpowitem::fnv1;
using kawpowitem::kDatasetParents;

static_assert(std::endian::native == std::endian::little,
              "epoch data is kept as little-endian words in place");

constexpr uint32_t kLightCacheInitItems = 262144;    // 16 MiB of 64-byte items
constexpr uint32_t kLightCacheGrowthItems = 2048;    // 128 KiB per epoch
constexpr uint32_t kFullDatasetInitItems = 8388608;  // 1 GiB of 128-byte items
constexpr uint32_t kFullDatasetGrowthItems = 65536;  // 8 MiB per epoch
constexpr int kLightCacheRounds = 3;

// Legacy Keccak-512 of one 64-byte block held as 16 words, in place: the
// block fits in one rate (72 bytes), so it is one permutation.
inline void keccak512Words(uint32_t w[16]) {
  uint64_t st[25] = {};
  std::memcpy(st, w, 64);
  st[8] = 0x8000000000000001ULL;  // 0x01 after the data, 0x80 at the end of the rate
  keccakf::KeccakF1600(st);
  std::memcpy(w, st, 64);
}

}  // namespace

uint32_t findLargestPrime(uint32_t bound) {
  if (bound < 2) return 0;
  if (bound == 2) return 2;
  uint32_t n = bound % 2 == 0 ? bound - 1 : bound;
  for (;; n -= 2) {
    bool prime = true;
    for (uint64_t d = 3; d * d <= n; d += 2) {
      if (n % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) return n;
  }
}

uint32_t lightCacheNumItems(int epoch) {
  return findLargestPrime(kLightCacheInitItems +
                          kLightCacheGrowthItems * static_cast<uint32_t>(epoch));
}

uint32_t fullDatasetNumItems(int epoch) {
  return findLargestPrime(kFullDatasetInitItems +
                          kFullDatasetGrowthItems * static_cast<uint32_t>(epoch));
}

base::Digest32 epochSeed(int epoch) {
  base::Digest32 seed{};
  for (int i = 0; i < epoch; ++i) keccakf::Keccak256(seed, seed);
  return seed;
}

template <class T>
T* HugePageAllocator<T>::allocate(size_t n) {
  const size_t bytes = (n * sizeof(T) + kAlign - 1) / kAlign * kAlign;
  void* p = ::operator new (bytes, std::align_val_t{kAlign});
#ifdef __linux__
  madvise(p, bytes, MADV_HUGEPAGE);  // advisory: failure only costs speed
#endif
  return static_cast<T*>(p);
}
template struct HugePageAllocator<uint32_t>;

lightCacheWords buildLightCache(uint32_t n, const base::Digest32& seed) {
  lightCacheWords cache(static_cast<size_t>(n) * 16);
  if (n == 0) return cache;
  std::array<uint8_t, 64> first;
  keccakf::Keccak512(seed, first);
  std::memcpy(cache.data(), first.data(), 64);
  for (uint32_t i = 1; i < n; ++i) {
    uint32_t* item = &cache[static_cast<size_t>(i) * 16];
    std::memcpy(item, item - 16, 64);
    keccak512Words(item);
  }
  for (int round = 0; round < kLightCacheRounds; ++round) {
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t* item = &cache[static_cast<size_t>(i) * 16];
      const uint32_t* v = &cache[static_cast<size_t>(item[0] % n) * 16];
      const uint32_t* w = &cache[static_cast<size_t>((n + i - 1) % n) * 16];
      uint32_t x[16];
      for (int m = 0; m < 16; ++m) x[m] = v[m] ^ w[m];
      keccak512Words(x);
      std::memcpy(item, x, 64);
    }
  }
  return cache;
}

namespace kawpowitem {

// Each parent's index depends on the mix left by the previous parent, so
// every 512-bit item is a chain of 512 dependent random reads into the light
// cache, bound by memory latency. Three things shorten it:
//  - the four 512-bit items are computed side by side, so their reads
//    overlap;
//  - the one mix word that picks the next parent is computed first, from
//    the line just read, and the next parent is prefetched at once, before
//    the other fifteen words are folded in;
//  - the reduction modulo the cache size is a multiply by a precomputed
//    reciprocal instead of a division on that path.
void mixParentsPortable(const uint32_t* cache, uint32_t n, const uint32_t x[4],
                        uint32_t mix[4][16]) {
  const uint64_t reciprocal = fastModReciprocal(n);
  const uint32_t* parent[4];
  for (int k = 0; k < 4; ++k) {
    parent[k] = cache + size_t{fastMod(fnv1(x[k], mix[k][0]), reciprocal, n)} * 16;
  }
  static_assert(kDatasetParents % 16 == 0);
  for (uint32_t j0 = 0; j0 < kDatasetParents; j0 += 16) {
    // Unrolled by the mix width so that every word index is a constant.
#pragma GCC unroll 16
    for (uint32_t jj = 0; jj < 16; ++jj) {
      const uint32_t j = j0 + jj;
      const uint32_t pick = (jj + 1) % 16;  // the word that picks parent j + 1
      const uint32_t* next[4];
      for (int k = 0; k < 4; ++k) {
        const uint32_t word = fnv1(mix[k][pick], parent[k][pick]);
        // After the last parent this points at an unused but valid item.
        next[k] = cache + size_t{fastMod(fnv1(x[k] ^ (j + 1), word), reciprocal, n)} * 16;
        __builtin_prefetch(next[k]);
      }
      for (int k = 0; k < 4; ++k) {
        for (int m = 0; m < 16; ++m) mix[k][m] = fnv1(mix[k][m], parent[k][m]);
        parent[k] = next[k];
      }
    }
  }
}

ParentMixer avx2Mixer() {
  static const ParentMixer mixer = [] {
    __builtin_cpu_init();  // safe even when first called from a static constructor
    return __builtin_cpu_supports("avx2") ? &mixParentsAvx2 : nullptr;
  }();
  return mixer;
}

DatasetItem2048 datasetItem2048With(const epochContext& ctx, uint32_t index, ParentMixer mixer) {
  const uint32_t n = ctx.numItems;
  const uint32_t* cache = ctx.cache.data();
  uint32_t x[4];
  uint32_t mix[4][16];
  for (uint32_t k = 0; k < 4; ++k) {
    // The item index is wider than 32 bits: its full value picks the first
    // cache item, its low 32 bits seed the mix and the parent choice.
    const uint64_t wide = uint64_t{index} * 4 + k;
    x[k] = static_cast<uint32_t>(wide);
    std::memcpy(mix[k], cache + (wide % n) * 16, 64);
    mix[k][0] ^= x[k];
    keccak512Words(mix[k]);
  }
  mixer(cache, n, x, mix);
  DatasetItem2048 out;
  for (int k = 0; k < 4; ++k) {
    keccak512Words(mix[k]);
    std::memcpy(&out[static_cast<size_t>(k) * 16], mix[k], 64);
  }
  return out;
}

}  // namespace kawpowitem

DatasetItem2048 datasetItem2048(const epochContext& ctx, uint32_t index) {
  static const kawpowitem::ParentMixer best = kawpowitem::avx2Mixer() != nullptr
                                                  ? kawpowitem::avx2Mixer()
                                                  : &kawpowitem::mixParentsPortable;
  return kawpowitem::datasetItem2048With(ctx, index, best);
}

std::shared_ptr<const epochContext> newEpochContext(int epoch) {
  auto ctx = std::make_shared<epochContext>();
  ctx->epoch = epoch;
  ctx->numItems = lightCacheNumItems(epoch);
  ctx->fullItems = fullDatasetNumItems(epoch);
  ctx->cache = buildLightCache(ctx->numItems, epochSeed(epoch));
  for (uint32_t i = 0; i < 64; ++i) {
    const DatasetItem2048 item = datasetItem2048(*ctx, i);
    std::memcpy(&ctx->l1[static_cast<size_t>(i) * 64], item.data(), sizeof(item));
  }
  return ctx;
}

EpochContextCache::EpochContextCache(Builder build, size_t capacity)
    : build_(std::move(build)), capacity_(capacity) {}

base::Result<std::shared_ptr<const epochContext>> EpochContextCache::Get(int epoch) {
  if (epoch < 0 || epoch > MaxKawPowEpoch) {
    return base::Fail(
        base::Errorf("pow: kawpow epoch %d out of range [0,%d]", epoch, MaxKawPowEpoch));
  }
  std::shared_ptr<ctxEntry> entry;
  {
    std::lock_guard lock(epochMu_);
    auto it = byEpoch_.find(epoch);
    if (it != byEpoch_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      entry = *it->second;
    } else {
      entry = std::make_shared<ctxEntry>();
      entry->epoch = epoch;
      lru_.push_front(entry);
      byEpoch_[epoch] = lru_.begin();
      while (lru_.size() > capacity_) {
        byEpoch_.erase(lru_.back()->epoch);
        lru_.pop_back();
      }
    }
  }
  std::call_once(entry->built, [&] { entry->ctx = build_(epoch); });
  return entry->ctx;
}

std::vector<int> EpochContextCache::Epochs() const {
  std::lock_guard lock(epochMu_);
  std::vector<int> out;
  for (const auto& e : lru_) out.push_back(e->epoch);
  return out;
}

EpochContextCache& epochLRU() {
  static EpochContextCache cache;
  return cache;
}

base::Result<std::shared_ptr<const epochContext>> getEpochContext(int epoch) {
  return epochLRU().Get(epoch);
}

}  // namespace quarlex::pow
