#pragma once
// The RandomX hashing service of the node: a short most-recently-used list of
// caches (one build at a time) and a bounded pool of virtual machines behind
// Hash, HasCache and CacheBuilds.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <vector>

#include "internal/platform/platform.h"
#include "pow/randomx/cache.h"
#include "pow/randomx/vm.h"

namespace quarlex::pow::randomx {

// Machines in the pool for that many processors: clamped to 1 ... 8.
int vmPoolSizeFor(int processors);

class Service {
 public:
  using Builder = std::function<std::shared_ptr<const cache>(std::span<const uint8_t>)>;
  static constexpr int kMaxVMs = 8;

  struct Options {
    int maxCaches = 2;
    int vmPoolSize = vmPoolSizeFor(platform::UsableProcessors());
    Builder build = newCache;
  };

  Service() : Service(Options{}) {}
  explicit Service(Options opts);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The RandomX hash of input under key. Blocks while the key's cache is
  // built and while every machine is busy.
  std::array<uint8_t, 32> Hash(std::span<const uint8_t> key, std::span<const uint8_t> input);
  // Whether the key's cache is in the list; neither builds nor reorders.
  bool HasCache(std::span<const uint8_t> key) const;
  // Caches built since the service started.
  int64_t CacheBuilds() const { return cacheBuilds_.load(); }

  // The key's cache, moved to the front of the list or built.
  std::shared_ptr<const cache> getCache(std::span<const uint8_t> key);
  std::unique_ptr<vmState> getVM();
  void putVM(std::unique_ptr<vmState> vm);

  // The keys of the list, most recently used first.
  std::vector<std::vector<uint8_t>> cacheKeys() const;
  // Machines created so far (never more than the pool size).
  int vmCount() const;
  int vmPoolSize() const { return vmPoolSize_; }

 private:
  // Index of the key in caches_, or -1; cacheMu_ held.
  int lookupLocked(std::span<const uint8_t> key) const;
  // Moves entry i to the front and returns it; cacheMu_ held.
  std::shared_ptr<const cache> promoteLocked(int i);

  const int maxCaches_;
  const int vmPoolSize_;
  const Builder build_;

  mutable std::mutex cacheMu_;
  std::mutex buildMu_;
  std::vector<std::shared_ptr<const cache>> caches_;
  std::atomic<int64_t> cacheBuilds_{0};

  std::counting_semaphore<kMaxVMs> vmSlots_;
  mutable std::mutex vmMu_;
  std::vector<std::unique_ptr<vmState>> freeVMs_;
  int vmCreated_ = 0;
};

// The process-wide service used by the node.
std::array<uint8_t, 32> Hash(std::span<const uint8_t> key, std::span<const uint8_t> input);
bool HasCache(std::span<const uint8_t> key);
int64_t CacheBuilds();

}  // namespace quarlex::pow::randomx
