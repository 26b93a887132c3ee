#include "pow/randomx/service.h"

#include <algorithm>
#include <thread>

#include "pow/randomx/jit.h"

namespace quarlex::pow::randomx {
namespace {

bool sameKey(const std::vector<uint8_t>& a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

Service& processService() {
  static Service s;
  return s;
}

}  // namespace

int vmPoolSizeFor(int processors) { return std::clamp(processors, 1, Service::kMaxVMs); }

Service::Service(Options opts)
    : maxCaches_(std::max(1, opts.maxCaches)),
      vmPoolSize_(std::clamp(opts.vmPoolSize, 1, kMaxVMs)),
      build_(opts.build ? std::move(opts.build) : Builder(newCache)),
      vmSlots_(vmPoolSize_) {}

int Service::lookupLocked(std::span<const uint8_t> key) const {
  for (size_t i = 0; i < caches_.size(); ++i) {
    if (sameKey(caches_[i]->key, key)) return static_cast<int>(i);
  }
  return -1;
}

std::shared_ptr<const cache> Service::promoteLocked(int i) {
  std::shared_ptr<const cache> c = caches_[i];
  caches_.erase(caches_.begin() + i);
  caches_.insert(caches_.begin(), c);
  return c;
}

std::shared_ptr<const cache> Service::getCache(std::span<const uint8_t> key) {
  {
    std::lock_guard lock(cacheMu_);
    if (const int i = lookupLocked(key); i >= 0) return promoteLocked(i);
  }
  std::lock_guard build(buildMu_);
  std::vector<std::shared_ptr<const cache>> dropped;
  {
    std::lock_guard lock(cacheMu_);
    // Another thread may have built it while this one waited for buildMu_.
    if (const int i = lookupLocked(key); i >= 0) return promoteLocked(i);
    while (static_cast<int>(caches_.size()) >= maxCaches_) {
      dropped.push_back(std::move(caches_.back()));
      caches_.pop_back();
    }
  }
  // Release the dropped caches before allocating the next 256 MiB; one that a
  // running hash still holds lives until that hash ends.
  dropped.clear();
  std::shared_ptr<const cache> c = build_(key);
  cacheBuilds_.fetch_add(1);
  std::lock_guard lock(cacheMu_);
  caches_.insert(caches_.begin(), c);
  return c;
}

bool Service::HasCache(std::span<const uint8_t> key) const {
  std::lock_guard lock(cacheMu_);
  return lookupLocked(key) >= 0;
}

std::vector<std::vector<uint8_t>> Service::cacheKeys() const {
  std::lock_guard lock(cacheMu_);
  std::vector<std::vector<uint8_t>> keys;
  for (const auto& c : caches_) keys.push_back(c->key);
  return keys;
}

std::unique_ptr<vmState> Service::getVM() {
  vmSlots_.acquire();
  std::lock_guard lock(vmMu_);
  if (!freeVMs_.empty()) {
    std::unique_ptr<vmState> vm = std::move(freeVMs_.back());
    freeVMs_.pop_back();
    return vm;
  }
  ++vmCreated_;
  return std::make_unique<vmState>();
}

void Service::putVM(std::unique_ptr<vmState> vm) {
  {
    std::lock_guard lock(vmMu_);
    freeVMs_.push_back(std::move(vm));
  }
  vmSlots_.release();
}

int Service::vmCount() const {
  std::lock_guard lock(vmMu_);
  return vmCreated_;
}

std::array<uint8_t, 32> Service::Hash(std::span<const uint8_t> key,
                                      std::span<const uint8_t> input) {
  // The cache first, so that a thread waiting for a build holds no machine.
  const std::shared_ptr<const cache> c = getCache(key);
  struct lease {
    Service& s;
    std::unique_ptr<vmState> vm;
    ~lease() { s.putVM(std::move(vm)); }
  } l{*this, getVM()};
  // Machine code where this machine, the cache and the code memory allow it;
  // the interpreter otherwise. Both give the same hash.
  if (auto h = hashCompiled(*l.vm, *c, input)) return *h;
  return hash(*l.vm, *c, input);
}

std::array<uint8_t, 32> Hash(std::span<const uint8_t> key, std::span<const uint8_t> input) {
  return processService().Hash(key, input);
}

bool HasCache(std::span<const uint8_t> key) { return processService().HasCache(key); }

int64_t CacheBuilds() { return processService().CacheBuilds(); }

}  // namespace quarlex::pow::randomx
