#pragma once
// The one path of all RandomX hashing in the consensus code: a backend behind
// a process-wide holder. The node runs the real backend over the RandomX
// hashing service; the holder exists so that tests can count or fake hashes.

#include <cstdint>
#include <memory>

#include "core/types/hash.h"
#include "internal/base/bytes.h"

namespace quarlex::consensus {

class RandomXBackend {
 public:
  virtual ~RandomXBackend() = default;
  // RandomX caches built since start.
  virtual int64_t CacheBuilds() const = 0;
  // Whether the cache of the seed key is built; never builds it.
  virtual bool HasCache(base::ByteView seed) const = 0;
  // The RandomX hash of input under the seed key; may build the key's 256 MiB
  // cache on the calling thread first.
  virtual types::Hash Hash(base::ByteView seed, base::ByteView input) const = 0;
};

// The backend over the process-wide RandomX hashing service.
std::shared_ptr<const RandomXBackend> realRandomX();

// The current backend. The holder's lock is held only to copy the pointer,
// never while the backend hashes.
std::shared_ptr<const RandomXBackend> randomXBackend();

// Installs a backend and returns the one it replaces. Nothing in the node
// calls it; tests do. A null backend restores the real one.
std::shared_ptr<const RandomXBackend> SetRandomXBackend(
    std::shared_ptr<const RandomXBackend> backend);

// HasCache and CacheBuilds of the current backend.
bool RandomXHasCache(const types::Hash& seed);
int64_t RandomXCacheBuilds();

}  // namespace quarlex::consensus
