#pragma once
// The memo of expensive parent proof-of-work results: that a proof passed its
// Equihash check, or the RandomX hash that came out of it. The same proof
// arrives with its header, its block, during admission and after
// reorganisations; the memo does the work once per proof. Entries depend on
// the proof alone, never on a target.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/types/auxpow.h"
#include "core/types/hash.h"
#include "core/types/salted_hash.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

// SHA-256 of the algorithm id (4 bytes little-endian) and the whole
// serialized proof.
types::Hash powMemoKey(const types::AuxPow& proof, int algo);

// A fixed-capacity table with first-in-first-out eviction. Its lock is held
// only for the table operations, never while a check or hash runs, so two
// threads may compute the same entry at once; the first store wins.
class PowMemo {
 public:
  static constexpr size_t DefaultCapacity = 4096;

  explicit PowMemo(size_t capacity = DefaultCapacity);

  std::optional<types::Hash> get(const types::Hash& key) const;
  // Stores the pair unless the key is present (the stored value is kept).
  // Evicts the oldest keys first; a hit does not refresh a key.
  void put(const types::Hash& key, const types::Hash& value);
  size_t size() const;

  // Runs check unless the proof passed before; remembers only a pass.
  base::Status cachedPow(const types::AuxPow& proof, int algo,
                         const std::function<base::Status()>& check);
  // Returns the remembered hash of the proof, else computes and remembers it
  // (an error is returned and nothing remembered).
  base::Result<types::Hash> cachedHash(const types::AuxPow& proof, int algo,
                                       const std::function<base::Result<types::Hash>()>& compute);

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  // Keys derive from peers' data, so buckets are salted per process.
  std::unordered_map<types::Hash, types::Hash, types::SaltedHash> entries_;
  std::deque<types::Hash> order_;  // oldest first
};

// The process-wide memo.
PowMemo& powMemo();

// cachedPow and cachedHash of the process-wide memo.
base::Status cachedPow(const types::AuxPow& proof, int algo,
                       const std::function<base::Status()>& check);
base::Result<types::Hash> cachedHash(const types::AuxPow& proof, int algo,
                                     const std::function<base::Result<types::Hash>()>& compute);

}  // namespace quarlex::consensus
