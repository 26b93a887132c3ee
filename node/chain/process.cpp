// The road of a block: refusals, the orphan pool, header, sanity and
// contextual rules, storage, activation, and the follow-up work done under
// the same lock (waiting orphans, deferred RandomX blocks, snapshots and
// pruning) before the events are delivered.

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>

#include "consensus/aux_contextual.h"
#include "consensus/auxpow.h"
#include "consensus/headertree_parent.h"
#include "consensus/validation.h"
#include "internal/base/format.h"
#include "node/chain/chain.h"

namespace quarlex::chain {

// The result is the verdict on the submitted block alone: trouble with orphans, deferred blocks,
// snapshots or pruning is not reported through it. The follow-up work and the flush also run after
// a refusal, because a refused block may already have been stored. Orphans are processed before
// the flush so that one flush covers their writes too.
base::Status Chain::ProcessBlock(const types::Block& block, Durability durability) {
  // Tested before the lock is requested, so a call made during event delivery fails at once
  // instead of waiting.
  if (eventDelivery::Delivering()) return base::Fail(ErrReentrant);
  std::unique_lock<consensus::RWMutex> lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  base::Status res = processBlock(block);
  if (res) processOrphans(block.Hash());
  retryDeferredLocked();
  maybeSnapshot();
  if (durability == Durability::Flushed) {
    if (auto s = flushStore(); !s) {
      Log->Printf("chain: FATAL flush error: %v", s.error());
      // Only a success is replaced by the flush error; an earlier refusal keeps its own reason.
      if (res) res = base::Fail(base::Errorf("store flush: %w", s.error()));
    }
  } else {
    groupWrote();
  }
  finishSubmission(lock);
  return res;
}

// Lets several submissions share one flush, due when GroupFlushBlocks calls have left unflushed
// writes or GroupFlushInterval has passed since the first of them. No timer runs here: the
// interval is noticed only on the next call. A failed flush leaves the count standing, so the next
// call tries again.
void Chain::groupWrote() {
  if (!st_->Unflushed()) return;
  const auto now = std::chrono::steady_clock::now();
  if (groupBlocks_++ == 0) groupSince_ = now;
  if (groupBlocks_ < GroupFlushBlocks && now - groupSince_ < GroupFlushInterval) return;
  if (auto s = flushStore(); !s) Log->Printf("chain: FATAL flush error: %v", s.error());
}

base::Status Chain::flushStore() {
  if (!st_->Unflushed()) {
    groupBlocks_ = 0;
    return base::Ok();
  }
  if (auto s = st_->Flush(); !s) return s;
  groupBlocks_ = 0;
  return base::Ok();
}

// Expects the lock held and returns with it released. The batch is taken under the lock, but
// listeners run without it, and they work from a copied list so that listenMu_ is not held during
// their calls either.
void Chain::finishSubmission(std::unique_lock<consensus::RWMutex>& lock) {
  eventBatch batch = delivery_.Take(pending_);
  lock.unlock();
  if (batch.events.empty()) return;
  std::vector<Listener*> listeners;
  {
    std::lock_guard<std::mutex> g(listenMu_);
    listeners = listeners_;
  }
  delivery_.Deliver(std::move(batch), listeners);
}

// Needs mu_ held for writing. Success means the block is stored, not that it is on the main chain:
// a side-branch block also returns Ok. Checks that need only lookups come first, and nothing is
// written to the store until the header, sanity and contextual rules have passed.
base::Status Chain::processBlock(const types::Block& block) {
  const types::Hash hash = block.Hash();
  if (const BlockIndex* known = cc_->Get(hash); known != nullptr) {
    if (known->IsInvalid()) return base::Fail(ErrKnownInvalid);
    // A block set aside after a local fault goes the whole road again: it
    // is stored again when its bytes are damaged and tried once more.
    if (known->HaveData() && !cc_->IsFailed(known)) return base::Fail(ErrDuplicateBlock);
  }
  if (orphans_.Has(hash)) return base::Fail(ErrOrphanBlock);

  const BlockIndex* parent = cc_->Get(block.Header.PrevBlock);
  if (parent == nullptr) {
    // Without a parent, the contextual rules cannot be checked, so the size is bounded before the
    // block takes up room in the pool.
    const size_t size = consensus::blockSerializeSize(block);
    if (size > MaxOrphanBlockSize) {
      return base::Fail(RuleError(
          base::Errorf("block %s: %w (%d bytes)", hash, consensus::ErrBlockTooLarge, size), 100));
    }
    orphans_.Add(block, static_cast<int64_t>(size));
    return base::Fail(ErrOrphanBlock);
  }
  if (parent->IsInvalid()) {
    return base::Fail(RuleError(base::Errorf("block %s builds on an invalid block", hash), 100));
  }

  const int64_t now = now_();
  // The flag is kept because, when it is set, a later ErrParentPow is reported through
  // randomXPowError instead of as an ordinary rule failure.
  auto admit = randomXAdmit(block, parent, now);
  if (!admit) return base::Fail(admit.error());
  const bool built = *admit;
  const types::AuxPow* proof = block.AuxPow ? &*block.AuxPow : nullptr;

  consensus::HeaderResult hr = cc_->AcceptHeader(block.Header, proof, now);
  if (!hr.ok()) {
    const base::Error& e = hr.Err.error();
    if (e.Is(consensus::ErrTimeTooFar)) {
      // Score 0 and no invalid mark: the verdict depends on the clock, and the same block can pass
      // later.
      return base::Fail(RuleError(base::Errorf("block %s: %w", hash, e), 0));
    }
    if (e.Is(consensus::ErrInvalidAncestor)) return base::Fail(ErrKnownInvalid);
    if (built && e.Is(consensus::ErrParentPow)) return base::Fail(randomXPowError(e, hash));
    return base::Fail(RuleError(base::Errorf("block %s header rejected: %w", hash, e), 100));
  }
  const BlockIndex* idx = hr.Node;

  // Nothing is marked here: the body, not the header, may be at fault.
  if (auto s = consensus::CheckBlockSanity(block, p_); !s) {
    const base::Error& e = s.error();
    if (built && e.Is(consensus::ErrParentPow)) return base::Fail(randomXPowError(e, hash));
    return base::Fail(RuleError(base::Errorf("block %s failed sanity checks: %w", hash, e), 100));
  }

  if (auto s = consensus::CheckContextual(block, parent, p_, now); !s) {
    const base::Error& e = s.error();
    if (e.Is(consensus::ErrTimeTooFar)) {
      return base::Fail(RuleError(base::Errorf("block %s: %w", hash, e), 0));
    }
    // The merged-mining proof is not covered by the block hash: a block
    // whose proof breaks the merged-mining context is refused, but another
    // copy with a sound proof must still be accepted.
    const bool proofFault = consensus::CheckHeaderContextual(block, parent, p_, now) &&
                            !consensus::CheckAuxContextual(block, proof, parent);
    // When the header's own rules fail as well, the fault lies in bytes the hash covers, so every
    // copy shares it and the block is marked.
    if (!proofFault) {
      if (auto iv = invalidate(idx); !iv) Log->Printf("chain: invalidate: %v", iv.error());
    }
    return base::Fail(
        RuleError(base::Errorf("block %s failed contextual checks: %w", hash, e), 100));
  }

  store::BlockMeta tmpl;
  tmpl.Height = idx->Height;
  tmpl.ParentTag = idx->ParentTag();
  tmpl.ParentHash = idx->ParentHash();
  tmpl.ParentHeight = idx->ParentHeight();
  if (idx->HasAuxPow && proof != nullptr) {
    tmpl.ParentPrev = consensus::ReadProofParent(proof, block.Header.Algo()).Prev;
  }
  if (auto s = st_->PutBlock(block, tmpl); !s) {
    return base::Fail(base::Errorf("store block: %w", s.error()));
  }

  // An error in change is held back until the tree has been applied. The old size and tip must be
  // read before applyToTree, which changes main_.
  consensus::ChainChange change = cc_->Connect(idx);
  const size_t mainBefore = main_.size();
  const BlockIndex* tipBefore = main_.back();
  applyResult ar = applyToTree();
  if (!ar.ok()) {
    // No block is to blame here, so none is marked invalid and the error carries no ban score.
    if (ar.bad == nullptr) {
      Log->Printf("chain: FATAL apply error: %v", *ar.err);
      return base::Fail(*ar.err);
    }
    Log->Printf("chain: block %s failed validation: %v", ar.bad->Hash, *ar.err);
    const types::Hash bad = ar.bad->Hash;
    // True when the failing block is the submitted one or its ancestor. With idx at height 105 and
    // a failure at 103, the sender is blamed only if idx descends from that very block; a failure
    // on another branch leaves this submission a success.
    const bool ours = idx->Ancestor(ar.bad->Height) == ar.bad;
    if (auto s = invalidate(ar.bad); !s) Log->Printf("chain: invalidate: %v", s.error());
    if (ours) return base::Fail(RuleError(base::Errorf("block %s: %w", bad, *ar.err), 100));
    return base::Ok();
  }
  if (!change.ok()) {
    const base::Error& e = change.Err.error();
    if (e.Is(consensus::ErrReorgFinal)) {
      Log->Printf("chain: block %s stored but not activated: %v", hash, e);
      return base::Ok();
    }
    return base::Fail(e);
  }
  const BlockIndex* tip = main_.back();
  const int64_t fork = consensus::findFork(tip, tipBefore)->Height;
  // The index in main_ is the height, so size minus one is the old tip's height. With 101 entries,
  // a fork at 98 and a new tip at 101, this gives 2 disconnected and 3 connected.
  const int64_t disconnected = static_cast<int64_t>(mainBefore) - 1 - fork;
  const int64_t connected = tip->Height - fork;
  if (connected == 0) {
    Log->Printf("chain: stored side-branch block %s height %d", hash, idx->Height);
  }
  if (disconnected > 0) {
    Log->Printf("chain: reorganized: -%d +%d blocks, new tip %s height %d", disconnected, connected,
                tip->Hash, tip->Height);
  }
  return base::Ok();
}

// Works breadth first through a queue, so a long run of waiting descendants does not deepen the
// stack. Children of a rejected orphan are not visited, since its hash is never queued.
void Chain::processOrphans(const types::Hash& hash) {
  std::deque<types::Hash> queue{hash};
  while (!queue.empty()) {
    const types::Hash parent = queue.front();
    queue.pop_front();
    for (const types::Hash& w : orphans_.Waiting(parent)) {
      // Removal must come before processBlock, which refuses any hash still in the pool with
      // ErrOrphanBlock.
      std::optional<types::Block> b = orphans_.Remove(w);
      if (!b) continue;
      if (auto s = processBlock(*b); !s) {
        Log->Printf("chain: orphan %s rejected: %v", w, s.error());
        continue;
      }
      queue.push_back(w);
    }
  }
}

void Chain::maybeSnapshot() {
  if (sinceSnap_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  // Either enough progress or enough time triggers a snapshot. After a failure both counters stay
  // as they were, so the next submission retries, and pruning waits for a snapshot that succeeded.
  if (sinceSnap_ < SnapshotEvery && now - lastSnap_ < SnapshotInterval) return;
  if (auto s = saveSnapshot(); !s) {
    Log->Printf("chain: snapshot failed: %v", s.error());
    return;
  }
  sinceSnap_ = 0;
  lastSnap_ = now;
  if (auto s = prune(); !s) Log->Printf("chain: prune failed: %v", s.error());
}

int64_t Chain::pruneLimit() const {
  const BlockIndex* final = cc_->LastFinal();
  if (final == nullptr) return -1;
  // The lower bound wins: if the tip less PruneKeepDepth is 850 and the last final block is at
  // 900, the limit is 850.
  return std::min(main_.back()->Height - PruneKeepDepth, final->Height);
}

base::Status Chain::prune() {
  if (opt_.PruneTarget <= 0 || st_->DiskUsage() <= opt_.PruneTarget) return base::Ok();
  const int64_t limit = pruneLimit();
  // Covers both the -1 for no final block and a chain still shorter than the depth to keep.
  if (limit <= 0) return base::Ok();
  store::PruneResult r = st_->Prune(opt_.PruneTarget, limit);
  if (r.Removed > 0) {
    Log->Printf("chain: pruned %d block file(s), data kept from height %d", r.Removed,
                st_->PruneHeight() + 1);
  }
  // May carry an error even when some files were removed, which is why the removal is logged
  // first.
  return r.Err;
}

}  // namespace quarlex::chain
