/*
 * Holds blocks by hash, with a second index from parent to waiting children and an arrival queue
 * for eviction. Add and Remove keep the hash map, parent index and byte total in step, while the
 * queue is cleaned lazily.
 */
#include "node/chain/orphans.h"

#include <algorithm>
#include <utility>

namespace quarlex::chain {

void orphanPool::Add(types::Block block, int64_t size) {
  while (!fifo_.empty() && (orphans_.size() >= MaxOrphanBlocks || size + bytes_ > MaxOrphanBytes)) {
    // The front may name a block already taken out; Remove then does nothing and the loop tries
    // the next.
    const types::Hash oldest = fifo_.front();
    fifo_.pop_front();
    Remove(oldest);
  }
  // Both hashes are read before the block is moved into the map.
  const types::Hash hash = block.Hash();
  const types::Hash prev = block.Header.PrevBlock;
  auto [it, fresh] = orphans_.try_emplace(hash, entry{std::move(block), size});
  if (!fresh) return;  // already pooled: the caller refuses these first
  bytes_ += size;
  byPrev_[prev].push_back(hash);
  fifo_.push_back(hash);
  if (fifo_.size() > MaxOrphanFIFO) {
    std::erase_if(fifo_, [&](const types::Hash& h) { return !orphans_.contains(h); });
  }
}

std::optional<types::Block> orphanPool::Remove(const types::Hash& hash) {
  auto it = orphans_.find(hash);
  if (it == orphans_.end()) return std::nullopt;
  types::Block b = std::move(it->second.b);
  bytes_ -= it->second.size;
  orphans_.erase(it);
  auto w = byPrev_.find(b.Header.PrevBlock);
  if (w != byPrev_.end()) {
    auto& list = w->second;
    auto pos = std::find(list.begin(), list.end(), hash);
    if (pos != list.end()) list.erase(pos);
    // Dropping empty lists keeps byPrev_ from growing with parents nobody waits for.
    if (list.empty()) byPrev_.erase(w);
  }
  return b;
}

std::vector<types::Hash> orphanPool::Waiting(const types::Hash& parent) const {
  auto it = byPrev_.find(parent);
  if (it == byPrev_.end()) return {};
  return it->second;
}

}  // namespace quarlex::chain
