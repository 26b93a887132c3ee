/*
 * Sends RandomX calls to whichever backend the process-wide holder has, at first the real one. A
 * caller copies the shared pointer under a shared lock and calls through the copy, so a backend
 * replaced meanwhile lives until that call ends. Replacing takes the lock exclusively.
 */
#include "consensus/randomx_backend.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pow/randomx/service.h"

namespace quarlex::consensus {

namespace {

class RealRandomX final : public RandomXBackend {
 public:
  int64_t CacheBuilds() const override { return pow::randomx::CacheBuilds(); }
  bool HasCache(base::ByteView seed) const override { return pow::randomx::HasCache(seed); }
  types::Hash Hash(base::ByteView seed, base::ByteView input) const override {
    return types::Hash{pow::randomx::Hash(seed, input)};
  }
};

struct Holder {
  std::shared_mutex mu;
  std::shared_ptr<const RandomXBackend> backend = realRandomX();
};

Holder& holder() {
  static Holder h;
  return h;
}

}  // namespace

std::shared_ptr<const RandomXBackend> realRandomX() {
  static const std::shared_ptr<const RandomXBackend> real = std::make_shared<RealRandomX>();
  return real;
}

std::shared_ptr<const RandomXBackend> randomXBackend() {
  Holder& h = holder();
  std::shared_lock lock(h.mu);
  return h.backend;
}

std::shared_ptr<const RandomXBackend> SetRandomXBackend(
    std::shared_ptr<const RandomXBackend> backend) {
  // Replacing null here keeps the holder's pointer non-null, which RandomXHasCache and
  // RandomXCacheBuilds need, as they call through it unchecked.
  if (!backend) backend = realRandomX();
  Holder& h = holder();
  std::unique_lock lock(h.mu);
  std::swap(h.backend, backend);
  return backend;
}

bool RandomXHasCache(const types::Hash& seed) { return randomXBackend()->HasCache(seed); }

int64_t RandomXCacheBuilds() { return randomXBackend()->CacheBuilds(); }

}  // namespace quarlex::consensus
