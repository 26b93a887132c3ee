/*
 * Wraps a caller's costly check or hash in a bounded table, so that a repeat of the same algorithm
 * and proof is answered without running it. Each wrapper builds a key, looks it up, runs the
 * caller's function on a miss and stores only a success. Passes and hashes share one capacity and
 * one eviction order, so many of one kind push out the other.
 */
#include "consensus/pow_memo.h"

#include <algorithm>

#include "internal/base/bytes.h"
#include "internal/base/sha256.h"

namespace quarlex::consensus {

namespace {

// Keys of the two kinds of entry differ in bit 7 of their first byte, so a
// pass and a hash of the same proof never share a slot.
types::Hash HashEntryKey(const types::AuxPow& proof, int algo) {
  types::Hash k = powMemoKey(proof, algo);
  k[0] ^= 0x80;
  return k;
}

}  // namespace

types::Hash powMemoKey(const types::AuxPow& proof, int algo) {
  base::Writer w;
  w.WriteU32(static_cast<uint32_t>(algo));
  proof.Serialize(w);
  const base::Digest32 d = base::Sha256(w.Data());
  types::Hash k;
  std::copy(d.begin(), d.end(), k.begin());
  return k;
}

// A capacity of 0 becomes 1: with 0 the eviction loop in put would call front() on an empty queue.
PowMemo::PowMemo(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

std::optional<types::Hash> PowMemo::get(const types::Hash& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void PowMemo::put(const types::Hash& key, const types::Hash& value) {
  std::lock_guard lock(mu_);
  if (entries_.contains(key)) return;
  // entries_ and order_ hold the same keys; the early return above keeps a key from being queued
  // twice.
  while (entries_.size() >= capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_.emplace(key, value);
  order_.push_back(key);
}

size_t PowMemo::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

base::Status PowMemo::cachedPow(const types::AuxPow& proof, int algo,
                                const std::function<base::Status()>& check) {
  const types::Hash key = powMemoKey(proof, algo);
  if (get(key)) return base::Ok();
  if (auto s = check(); !s) return s;
  // The key's presence is the pass; cachedPow never looks at the stored value.
  put(key, types::Hash{});
  return base::Ok();
}

base::Result<types::Hash> PowMemo::cachedHash(
    const types::AuxPow& proof, int algo,
    const std::function<base::Result<types::Hash>()>& compute) {
  const types::Hash key = HashEntryKey(proof, algo);
  if (auto hit = get(key)) return *hit;
  auto h = compute();
  if (!h) return h;
  put(key, *h);
  return h;
}

PowMemo& powMemo() {
  static PowMemo memo;
  return memo;
}

base::Status cachedPow(const types::AuxPow& proof, int algo,
                       const std::function<base::Status()>& check) {
  return powMemo().cachedPow(proof, algo, check);
}

base::Result<types::Hash> cachedHash(const types::AuxPow& proof, int algo,
                                     const std::function<base::Result<types::Hash>()>& compute) {
  return powMemo().cachedHash(proof, algo, compute);
}

}  // namespace quarlex::consensus
