// The pool's public entry points on top of the admission rules: Accept and
// ProcessTx with the orphan pool, expiry, and the chain events.

#include <algorithm>
#include <deque>
#include <utility>

#include "node/mempool/mempool.h"

namespace quarlex::mempool {

base::Result<TxDesc> Mempool::Accept(const types::Tx& tx) {
  auto desc = accept(tx);
  if (!desc) return desc;
  if (OnAccept) OnAccept(tx);
  resolveOrphans(desc->ID);
  return desc;
}

ProcessResult Mempool::ProcessTx(const types::Tx& tx, uint64_t peer) {
  ProcessResult r;
  auto desc = Accept(tx);
  if (desc) return r;
  if (desc.error().Is(ErrMissingInputs)) {
    std::vector<types::Hash> missing = missingParents(tx);
    if (!missing.empty() && AddOrphan(tx, peer)) {
      r.Missing = std::move(missing);
      r.Status = base::Fail(ErrOrphanTx);
      return r;
    }
  }
  r.Status = base::Fail(desc.error());
  return r;
}

std::vector<types::Hash> Mempool::missingParents(const types::Tx& tx) const {
  const store::UtxoSet& utxo = chain_.Utxo();
  std::vector<types::Hash> out;
  for (const types::TxIn& in : tx.Inputs) {
    const types::Hash& prev = in.Prev.TxID;
    if (std::find(out.begin(), out.end(), prev) != out.end()) continue;
    if (Has(prev) || utxo.Get(in.Prev)) continue;
    out.push_back(prev);
  }
  return out;
}

bool Mempool::AddOrphan(const types::Tx& tx, uint64_t peer) {
  if (static_cast<int64_t>(tx.SerializeSize()) > MaxStandardTxSize) return false;
  if (tx.IsCoinbase()) return false;
  const types::Hash id = tx.TxID();
  const auto now = clock_().Mono;
  std::lock_guard lock(omu_);
  if (orphans_.contains(id)) return false;
  expireOrphansLocked(now);
  const auto limit = static_cast<size_t>(std::max<int64_t>(MaxOrphans, 1));
  while (orphans_.size() >= limit) {
    auto first = std::min_element(
        orphans_.begin(), orphans_.end(),
        [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    removeOrphanLocked(types::Hash(first->first));
  }
  for (const types::TxIn& in : tx.Inputs) orphByPrev_[in.Prev.TxID].insert(id);
  orphans_.emplace(id, orphan{tx, peer, now + OrphanLifetime});
  return true;
}

int64_t Mempool::expireOrphansLocked(std::chrono::steady_clock::time_point now) {
  std::vector<types::Hash> old;
  for (const auto& [id, o] : orphans_) {
    if (o.expires < now) old.push_back(id);
  }
  for (const types::Hash& id : old) removeOrphanLocked(id);
  return static_cast<int64_t>(old.size());
}

void Mempool::removeOrphanLocked(const types::Hash& id) {
  auto it = orphans_.find(id);
  if (it == orphans_.end()) return;
  const types::Tx tx = std::move(it->second.tx);
  orphans_.erase(it);
  for (const types::TxIn& in : tx.Inputs) {
    auto set = orphByPrev_.find(in.Prev.TxID);
    if (set == orphByPrev_.end()) continue;
    set->second.erase(id);
    if (set->second.empty()) orphByPrev_.erase(set);
  }
}

bool Mempool::HaveOrphan(const types::Hash& id) const {
  std::lock_guard lock(omu_);
  return orphans_.contains(id);
}

size_t Mempool::OrphanCount() const {
  std::lock_guard lock(omu_);
  return orphans_.size();
}

void Mempool::RemoveOrphansFrom(uint64_t peer) {
  std::lock_guard lock(omu_);
  std::vector<types::Hash> ids;
  for (const auto& [id, o] : orphans_) {
    if (o.peer == peer) ids.push_back(id);
  }
  for (const types::Hash& id : ids) removeOrphanLocked(id);
}

void Mempool::resolveOrphans(const types::Hash& id) {
  std::deque<types::Hash> queue{id};
  while (!queue.empty()) {
    const types::Hash p = queue.front();
    queue.pop_front();
    std::vector<orphan> released;
    {
      std::lock_guard lock(omu_);
      auto set = orphByPrev_.find(p);
      if (set == orphByPrev_.end()) continue;
      const std::vector<types::Hash> ids(set->second.begin(), set->second.end());
      for (const types::Hash& oid : ids) {
        auto it = orphans_.find(oid);
        if (it == orphans_.end()) continue;
        released.push_back(it->second);
        removeOrphanLocked(oid);
      }
    }
    for (const orphan& o : released) {
      auto desc = accept(o.tx);
      if (desc) {
        if (OnAccept) OnAccept(o.tx);
        queue.push_back(desc->ID);
      } else if (desc.error().Is(ErrMissingInputs)) {
        AddOrphan(o.tx, o.peer);
      }
    }
  }
}

bool Mempool::hasOrphansOf(const types::Hash& prev) const {
  std::lock_guard lock(omu_);
  return orphByPrev_.contains(prev);
}

int64_t Mempool::Expire() {
  // A reorganisation whose end the events could not show is settled here at
  // the latest.
  settleReorg();
  const Instant now = clock_();
  std::unique_lock lock(mu_);
  std::vector<types::Hash> old;
  for (const auto& [id, e] : pool_) {
    if (now.Mono - e.desc.Added.Mono > Expiry) old.push_back(id);
  }
  int64_t n = 0;
  for (const types::Hash& id : old) {
    if (!pool_.contains(id)) continue;  // went with an older ancestor
    removeLocked(id, true);
    ++n;
  }
  std::lock_guard olock(omu_);
  return n + expireOrphansLocked(now.Mono);
}

void Mempool::BlockConnected(const types::Block& block, const consensus::BlockIndex*) {
  settleReorg();
  std::vector<types::Hash> ids;
  ids.reserve(block.Txs.size());
  for (const types::Tx& tx : block.Txs) ids.push_back(tx.TxID());
  blockConnected(block, ids);
  for (const types::Hash& id : ids) {
    if (hasOrphansOf(id)) resolveOrphans(id);
  }
}

void Mempool::blockConnected(const types::Block& block, const std::vector<types::Hash>& ids) {
  std::unique_lock lock(mu_);
  bool confirmed = false;
  for (size_t i = 0; i < block.Txs.size(); ++i) {
    const types::Tx& tx = block.Txs[i];
    if (pool_.contains(ids[i])) {
      removeLocked(ids[i], false);
      confirmed = true;
    }
    if (tx.IsCoinbase()) continue;
    for (const types::TxIn& in : tx.Inputs) {
      // The block spent this output first: the pool's spender conflicts.
      if (auto s = spends_.find(in.Prev); s != spends_.end()) {
        removeLocked(types::Hash(s->second), true);
      }
    }
  }
  // Only a confirmed entry leaves its children behind; the lists of the
  // others stay true.
  if (!confirmed) return;
  for (auto& [id, e] : pool_) {
    std::erase_if(e.parents, [&](const types::Hash& p) { return !pool_.contains(p); });
  }
}

void Mempool::BlockDisconnected(const types::Block& block, const consensus::BlockIndex*) {
  std::lock_guard lock(rmu_);
  // The disconnections of one reorganisation come tip first, each block the
  // child of the one after it; a block outside that run starts a new one.
  if (!disconnected_.empty() && disconnected_.back().Header.PrevBlock != block.Hash()) {
    settleLocked();
  }
  disconnected_.push_back(block);
  // Nothing more is coming off the chain when the applied tip is already
  // this block's parent.
  if (block.Header.PrevBlock == chain_.Utxo().Tip().first) settleLocked();
}

void Mempool::settleReorg() {
  std::lock_guard lock(rmu_);
  settleLocked();
}

void Mempool::settleLocked() {
  if (disconnected_.empty()) return;
  const std::vector<types::Block> run = std::move(disconnected_);
  disconnected_.clear();
  // Lowest block first, so that a parent is back before its children are
  // offered. Refusals are dropped silently; OnAccept is not called.
  std::vector<types::Tx> missing;
  for (auto b = run.rbegin(); b != run.rend(); ++b) {
    for (size_t i = 1; i < b->Txs.size(); ++i) {
      auto r = accept(b->Txs[i]);
      if (!r && r.error().Is(ErrMissingInputs)) missing.push_back(b->Txs[i]);
    }
  }
  // The previous run sat above this one; its transactions that lacked inputs
  // get their second and last offer.
  for (const types::Tx& tx : std::exchange(offerAgain_, std::move(missing))) (void)accept(tx);
  const consensus::Params& params = chain_.Params();
  const int64_t h = chain_.Tip()->Height;
  const store::UtxoSet& utxo = chain_.Utxo();
  std::unique_lock lock(mu_);
  dropUnbackedLocked(h, params, utxo);
}

void Mempool::dropUnbackedLocked(int64_t height, const consensus::Params& params,
                                 const store::UtxoSet& utxo) {
  std::vector<types::Hash> todo;
  todo.reserve(pool_.size());
  for (const auto& [id, e] : pool_) todo.push_back(id);
  while (!todo.empty()) {
    const types::Hash id = todo.back();
    todo.pop_back();
    auto it = pool_.find(id);
    if (it == pool_.end()) continue;
    const std::shared_ptr<const types::Tx> tx = it->second.desc.Tx;
    const bool backed =
        std::all_of(tx->Inputs.begin(), tx->Inputs.end(), [&](const types::TxIn& in) {
          // A pool parent is the very transaction checked at admission;
          // should it go later in this walk, its children are checked again.
          if (pool_.contains(in.Prev.TxID)) return true;
          auto coin = utxo.Get(in.Prev);
          return coin && !(coin->Coinbase && height - coin->Height + 1 < params.CoinbaseMaturity);
        });
    if (backed) continue;
    // It leaves alone and its children are checked again: a child of an entry
    // that the new chain confirmed spends outputs that are unspent there and
    // stays, while a child of a conflict finds nothing and follows it.
    for (uint32_t k = 0; k < tx->Outputs.size(); ++k) {
      if (auto s = spends_.find(types::OutPoint{id, k}); s != spends_.end()) {
        todo.push_back(s->second);
      }
    }
    removeLocked(id, false);
  }
  // Transactions taken back from the chain may be parents of older entries.
  for (auto& [id, e] : pool_) {
    e.parents.clear();
    for (const types::TxIn& in : e.desc.Tx->Inputs) {
      if (pool_.contains(in.Prev.TxID)) e.parents.push_back(in.Prev.TxID);
    }
  }
}

}  // namespace quarlex::mempool
