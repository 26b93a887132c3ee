#pragma once
// The RandomX cache of one seed key (256 MiB of Argon2d memory plus the eight
// SuperscalarHash programs) and the dataset items computed from it on demand.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pow/randomx/superscalar.h"

namespace quarlex::pow::randomx {

inline constexpr int kCacheAccesses = 8;
inline constexpr uint64_t kCacheWords = 33554432;     // 256 MiB of 64-bit words
inline constexpr uint64_t kCacheLineMask = 0x3FFFFF;  // 64-byte lines in the cache
inline constexpr uint64_t kDatasetItemCount = 34078719;

class itemCode;

struct cache {
  struct freeDeleter {
    void operator()(uint64_t* p) const;
  };

  std::vector<uint8_t> key;
  std::unique_ptr<uint64_t[], freeDeleter> mem;  // kCacheWords words
  std::array<ssProgram, kCacheAccesses> progs;
  // The programs as machine code, when this machine can run it (else null).
  std::shared_ptr<const itemCode> items;
};

// Builds the cache of a key (any length). Takes seconds and 256 MiB.
std::shared_ptr<const cache> newCache(std::span<const uint8_t> key);

// Writes dataset item itemNumber (8 words) computed from the cache.
void initDatasetItem(const cache& c, uint64_t out[8], uint64_t itemNumber);

}  // namespace quarlex::pow::randomx
