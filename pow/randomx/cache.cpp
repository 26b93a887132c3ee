/*
 * Builds the cache of a key and derives dataset items from it. The key drives both the Argon2
 * memory and, through one generator, the eight programs; an item then alternates between running a
 * program and XORing in a cache line chosen by the registers.
 */
#include "pow/randomx/cache.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(_WIN32)
#include <malloc.h>
#endif

#include <cstdlib>
#include <cstring>

#include "internal/base/error.h"
#include "pow/randomx/argon2.h"
#include "pow/randomx/blake.h"
#include "pow/randomx/jit.h"

namespace quarlex::pow::randomx {
namespace {

constexpr size_t kCacheBytes = kCacheWords * sizeof(uint64_t);
// Also the alignment of the allocation; aligned_alloc wants a size that is a multiple of it, and
// 256 MiB is.
constexpr size_t kHugePage = 2 * 1024 * 1024;

// Constants that give every register of an item a distinct start value.
constexpr uint64_t kItemMul = 6364136223846793005ULL;
constexpr uint64_t kItemXor[7] = {9298411001130361340ULL,  12065312585734608966ULL,
                                  9306329213124626780ULL,  5281919268842080866ULL,
                                  10536153434571861004ULL, 3398623926847679864ULL,
                                  9549104520008361294ULL};

void* allocateCacheMemory() {
#if defined(_WIN32)
  return _aligned_malloc(kCacheBytes, kHugePage);
#else
  void* p = std::aligned_alloc(kHugePage, kCacheBytes);
#if defined(__linux__)
  // Huge pages where the kernel offers them: the cache is read at random
  // 64-byte lines, so fewer TLB misses matter.
  if (p != nullptr) madvise(p, kCacheBytes, MADV_HUGEPAGE);
#endif
  return p;
#endif
}

}  // namespace

// Must mirror allocateCacheMemory: memory from _aligned_malloc cannot go to free.
void cache::freeDeleter::operator()(uint64_t* p) const {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

std::shared_ptr<const cache> newCache(std::span<const uint8_t> key) {
  auto c = std::make_shared<cache>();
  c->key.assign(key.begin(), key.end());
  void* p = allocateCacheMemory();
  if (p == nullptr) base::Panic("randomx: cannot allocate the 256 MiB cache");
  c->mem.reset(static_cast<uint64_t*>(p));
  argon2dFill(key, c->mem.get());
  blakeGenerator gen(key);
  // The programs share one generator, each continuing where the last stopped, so their order
  // matters.
  for (auto& prog : c->progs) prog = generateSuperscalar(gen);
  // Runs last because it is given the cache with its memory and programs in place.
  c->items = compileItems(*c);
  return c;
}

void initDatasetItem(const cache& c, uint64_t out[8], uint64_t itemNumber) {
  uint64_t r[8];
  r[0] = (itemNumber + 1) * kItemMul;
  for (int k = 1; k < 8; ++k) r[k] = r[0] ^ kItemXor[k - 1];
  uint64_t registerValue = itemNumber;
  for (int i = 0; i < kCacheAccesses; ++i) {
    const uint64_t* mix = c.mem.get() + 8 * (registerValue & kCacheLineMask);
    __builtin_prefetch(mix);
    c.progs[i].execute(r);
    for (int k = 0; k < 8; ++k) r[k] ^= mix[k];
    // The next line depends on this result, so the accesses cannot be done in parallel.
    registerValue = r[c.progs[i].addressReg];
  }
  std::memcpy(out, r, sizeof r);
}

}  // namespace quarlex::pow::randomx
