#include "node/chain/chain.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "consensus/headertree_parent.h"
#include "core/types/algo.h"
#include "internal/base/format.h"
#include "node/chain/input_checks.h"
#include "node/store/file.h"

namespace quarlex::chain {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Chain::Chain(std::string dir, const consensus::Params& params, std::shared_ptr<Logger> log,
             Options opt)
    : Log(log ? std::move(log) : StandardLogger()),
      p_(params),
      dir_(std::move(dir)),
      cc_(std::make_unique<consensus::Chain>(params)),
      opt_(opt),
      lastSnap_(std::chrono::steady_clock::now()),
      now_(unixNow),
      checkThreads_(defaultCheckThreads()) {
  registry_.DeepDepth = 3;
  registry_.MaxKeep = 100'000;
  registry_.MaxAlerts = 10'000;
}

Chain::~Chain() = default;

base::Result<std::unique_ptr<Chain>> Chain::OpenWithOptions(const std::string& dir,
                                                            const consensus::Params& params,
                                                            std::shared_ptr<Logger> log,
                                                            Options opt) {
  if (opt.PruneTarget >= 1 && opt.PruneTarget < MinPruneTarget && opt.MaxBlockFile == 0) {
    return base::Fail(base::Sprintf("prune target %d MB is below the minimum of %d MB",
                                    opt.PruneTarget / 1048576, MinPruneTarget / 1048576));
  }
  auto st = store::OpenBlockStoreOpts(dir, store::Options{opt.MaxBlockFile, opt.NoSync});
  if (!st) return base::Fail(st.error());

  std::unique_ptr<Chain> c(new Chain(dir, params, std::move(log), opt));
  c->st_ = std::move(*st);
  // The chain says when its writes go to disk: before a block is
  // acknowledged, per group otherwise (flushStore, groupWrote). The opening
  // is one group, flushed by the snapshot that ends it: a rebuild that does
  // not get there starts over at the next opening, so its undo records need
  // to be on disk only together with that snapshot.
  c->st_->DeferFlushes(true);
  if (!opt.NoTxIndex) {
    auto idx = store::OpenTxIndex(dir);
    if (!idx) {
      (void)c->st_->Close();
      return base::Fail(idx.error());
    }
    c->txidx_ = std::move(*idx);
    c->txidx_->SetNoSync(opt.NoSync);
  }
  if (auto s = c->load(); !s) {
    (void)c->st_->Close();
    if (c->txidx_) (void)c->txidx_->Close();
    return base::Fail(s.error());
  }
  return c;
}

base::Status Chain::load() {
  const store::RecoveryReport rep = st_->Recovery();
  if (rep.FullScan) {
    Log->Printf("store: rebuilt block log from %d data files: %d blocks", rep.FilesScanned,
                rep.BlocksFound);
  } else if (rep.Recovered > 0) {
    Log->Printf("store: recovered %d block record(s) from the data files", rep.Recovered);
  }

  // A block whose data cannot be read counts as not stored: its data is
  // forgotten and the state is loaded again without it, so that the chain
  // opens on the last block it can read and peers can supply the rest.
  loading_ = true;
  int64_t replayed = 0;
  for (int attempt = 0;; ++attempt) {
    unreadable_.reset();
    base::Status s = loadOnce(replayed);
    if (s) break;
    if (!unreadable_) {
      loading_ = false;
      return s;
    }
    const unreadableBlock bad = *unreadable_;
    // Without the pruned blocks the set cannot be rebuilt past a damaged
    // block of the snapshot's chain.
    if ((bad.applied && st_->PruneHeight() >= 0) || attempt + 1 >= MaxUnreadableBlocks) {
      loading_ = false;
      return base::Fail(
          base::Sprintf("chain: block %s at height %d is unreadable: %v (the block database is "
                        "damaged)",
                        bad.hash, bad.height, bad.err));
    }
    Log->Printf(
        "chain: block %s at height %d is unreadable: %v: its data is dropped, it and the blocks "
        "above it must be downloaded again",
        bad.hash, bad.height, bad.err);
    if (auto f = st_->ForgetData(bad.hash); !f) {
      loading_ = false;
      return f;
    }
    resetLoaded();
  }
  loading_ = false;

  // Listeners never see the replay.
  pending_.clear();

  for (size_t h = 1; h < main_.size(); ++h) {
    const BlockIndex* idx = main_[h];
    if (!idx->HasAuxPow) continue;
    auto m = st_->Meta(idx->Hash);
    if (!m) continue;
    consensus::RegistryEntry e;
    e.Tag = m->ParentTag;
    e.ParentHash = m->ParentHash;
    e.ParentPrev = m->ParentPrev;
    e.ParentHeight = m->ParentHeight;
    e.QlxHeight = idx->Height;
    e.QlxHash = idx->Hash;
    (void)registry_.Record(e);
  }

  if (auto s = loadTxIndex(); !s) return s;

  const BlockIndex* tip = main_.back();
  if (snapTip_ && tip->Height < snapTip_->second) {
    Log->Printf(
        "chain: ERROR: opened at height %d, below the height %d of the last snapshot: the blocks "
        "above are damaged or missing and must be downloaded again",
        tip->Height, snapTip_->second);
  }
  Log->Printf("chain: %s loaded, tip %s height %d, %d utxos", p_.Name, tip->Hash, tip->Height,
              utxo_.Len());
  if (auto s = saveSnapshot(); !s) return s;
  sinceSnap_ = 0;
  lastSnap_ = std::chrono::steady_clock::now();
  return base::Ok();
}

void Chain::resetLoaded() {
  cc_ = std::make_unique<consensus::Chain>(p_);
  utxo_.Reset();
  main_.clear();
  pending_.clear();
  snapTip_.reset();
}

base::Status Chain::loadOnce(int64_t& replayed) {
  const types::Hash genesisHash = p_.GenesisHash;
  if (!st_->HasBlock(genesisHash)) {
    store::BlockMeta tmpl;  // all zero, ParentHeight -1
    if (auto s = st_->PutBlock(p_.Genesis, tmpl); !s) return s;
  }

  // Replay the stored records into the header tree.
  replayed = 0;
  int64_t parentless = 0;
  std::vector<const BlockIndex*> replay;
  // The block applied last: the heaviest one whose record says it is
  // applied. The record is written with its undo record, so it is on disk
  // when the snapshot is older.
  const BlockIndex* applied = nullptr;
  for (const store::BlockMeta& m : st_->Index()) {
    if (m.Hash == genesisHash || m.Has(store::StatusInvalid) || !m.Has(store::StatusData)) {
      continue;
    }
    const BlockIndex* parent = cc_->Get(m.Header.PrevBlock);
    if (parent == nullptr) ++parentless;
    if (parent == nullptr || parent->IsInvalid()) continue;
    // A RandomX block's seed comes from its proof, which the record does not
    // keep: read it back so that the next block is judged as by a node that
    // never restarted. A merge-mined block whose record was rebuilt from its
    // payload lacks the parent-chain fields: they come from its proof too.
    const bool randomx = m.Header.IsAuxPow() && m.Header.Algo() == types::AlgoRandomx;
    const bool rebuilt = m.Header.IsAuxPow() && m.ParentTag == std::array<uint8_t, 8>{} &&
                         m.ParentHeight == -1 && !m.Has(store::StatusPruned);
    std::optional<types::Block> stored;
    if (randomx || rebuilt) {
      if (auto b = st_->GetBlock(m.Hash); b && b->AuxPow) stored = std::move(*b);
    }
    const types::AuxPow* proof = stored ? &*stored->AuxPow : nullptr;
    consensus::HeaderResult r = cc_->AcceptStoredHeader(m.Header, proof);
    if (!r.ok() || r.Node == nullptr) continue;
    if (r.Node->HasAuxPow && proof == nullptr) {
      consensus::ProofParent pp;
      pp.Hash = m.ParentHash;
      pp.Prev = m.ParentPrev;
      pp.Height = m.ParentHeight;
      // A pruned RandomX block's seed is lost. Without a parent height the
      // seed rule passes it over; with one it would hold the block's epoch to
      // a zero key and refuse every later block of that epoch.
      if (randomx) pp.Height = -1;
      (void)cc_->RestoreParentFields(r.Node, m.ParentTag, pp);
    } else if (rebuilt && r.Node->HasAuxPow) {
      // Written back, so that the registry is replayed from the record.
      store::BlockMeta fields;
      fields.ParentTag = r.Node->ParentTag();
      fields.ParentHash = r.Node->ParentHash();
      fields.ParentHeight = r.Node->ParentHeight();
      fields.ParentPrev = consensus::ReadProofParent(proof, m.Header.Algo()).Prev;
      (void)st_->SetParentFields(m.Hash, fields);
    }
    replay.push_back(r.Node);
    ++replayed;
    if (m.Has(store::StatusApplied) && (applied == nullptr || r.Node->Weight > applied->Weight)) {
      applied = r.Node;
    }
  }
  if (parentless > 0) {
    Log->Printf("chain: %d stored block(s) left out: their parent is not stored", parentless);
  }

  // The blocks of the snapshot's chain get their data first and the tree is
  // told that they were applied, so that it knows which blocks were final
  // and refuses, as the running node did, a heavier branch that forks below
  // them. Connecting everything at once would let a restart take it.
  base::Status loaded = utxo_.LoadSnapshot(dir_);
  if (loaded) {
    const auto [hash, height] = utxo_.Tip();
    snapTip_.emplace(hash, height);
    const BlockIndex* tip = cc_->Get(hash);
    if (tip != nullptr && tip->Height == height && height > 0) {
      std::vector<const BlockIndex*> path;
      for (const BlockIndex* n = tip; n->Height > 0; n = n->Parent) path.push_back(n);
      for (auto it = path.rbegin(); it != path.rend(); ++it) (void)cc_->Connect(*it);
      (void)cc_->SetAppliedTip(tip);
    }
  }
  // Then the chain of the block applied last, so that among blocks of equal
  // work the tree comes back to the tip the node had (the first seen one)
  // rather than to the one the record order lists first. A heavier chain
  // still wins when its blocks follow.
  if (applied != nullptr) {
    std::vector<const BlockIndex*> path;
    for (const BlockIndex* n = applied; n->Height > 0 && !n->HaveData(); n = n->Parent) {
      path.push_back(n);
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) (void)cc_->Connect(*it);
  }
  for (const BlockIndex* n : replay) {
    if (!n->HaveData()) (void)cc_->Connect(n);
  }

  if (auto s = recoverFromSnapshot(loaded); !s) {
    if (unreadable_) return s;
    const base::Error& cause = s.error();
    if (st_->PruneHeight() >= 0) {
      return base::Fail(base::Sprintf(
          "chain: UTXO snapshot not usable (%v) and blocks up to height %d are pruned: delete %s "
          "and resynchronize",
          cause, st_->PruneHeight(), dir_));
    }
    Log->Printf("chain: UTXO snapshot not usable (%v): rebuilding from %d stored blocks", cause,
                replayed);
    utxo_.Reset();
    types::Block genesis;
    genesis.Header = p_.Genesis.Header;
    if (auto u = utxo_.ApplyBlock(genesis, 0); !u) return base::Fail(u.error());
    main_.assign(1, cc_->Genesis());
    if (auto s2 = syncToConsensus(); !s2) return s2;
  }
  return base::Ok();
}

base::Status Chain::recoverFromSnapshot(const base::Status& loaded) {
  if (!loaded) return loaded;
  const auto [hash, height] = utxo_.Tip();
  const BlockIndex* tip = cc_->Get(hash);
  if (tip == nullptr || tip->Height != height || !tip->HaveData()) {
    return base::Fail(base::Sprintf("snapshot tip %s not in the block index", hash));
  }
  main_.assign(static_cast<size_t>(height) + 1, nullptr);
  for (const BlockIndex* n = tip; n != nullptr; n = n->Parent) {
    main_[static_cast<size_t>(n->Height)] = n;
  }
  if (auto s = verifyApplied(); !s) return s;
  return syncToConsensus();
}

base::Status Chain::verifyApplied() {
  const BlockIndex* last = cc_->LastFinal();
  const int64_t finalHeight = last != nullptr ? last->Height : 0;
  const int64_t depth = std::max<int64_t>(VerifyDepth, p_.FinalityDepth);
  const int64_t tipHeight = static_cast<int64_t>(main_.size()) - 1;
  // Lowest first: the lowest unreadable block is the one to set aside, the
  // blocks above it go with it.
  const int64_t low = std::max<int64_t>(1, std::min(tipHeight - depth + 1, finalHeight + 1));
  for (int64_t h = low; h <= tipHeight; ++h) {
    const BlockIndex* idx = main_[static_cast<size_t>(h)];
    const bool top = h > tipHeight - depth;
    const bool undoNeeded = h > finalHeight;
    if (top) {
      if (auto bytes = st_->GetBlockBytes(idx->Hash); !bytes) {
        unreadable_ = unreadableBlock{idx->Hash, h, bytes.error(), true};
        return base::Fail(
            base::Errorf("block %s at height %d is unreadable: %w", idx->Hash, h, bytes.error()));
      }
    }
    auto m = st_->Meta(idx->Hash);
    const bool hasUndo = m && m->Has(store::StatusUndo);
    if (hasUndo && top) {
      if (auto undo = st_->GetUndo(idx->Hash); !undo) {
        // Forgotten, so that the rebuild below writes it again.
        (void)st_->ForgetUndo(idx->Hash);
        if (undoNeeded) {
          return base::Fail(base::Errorf("block %s at height %d: undo record unreadable: %w",
                                         idx->Hash, h, undo.error()));
        }
      }
    } else if (!hasUndo && undoNeeded) {
      // It could never be disconnected: the set is rebuilt, which writes it.
      return base::Fail(base::Sprintf("block %s at height %d has no undo record", idx->Hash, h));
    }
  }
  return base::Ok();
}

base::Status Chain::syncToConsensus() {
  for (int attempt = 0; attempt < MaxCatchUpAttempts; ++attempt) {
    applyResult r = applyToTree();
    if (r.ok()) return base::Ok();
    if (r.bad == nullptr) return base::Fail(*r.err);
    Log->Printf("chain: block %s invalid during replay: %v", r.bad->Hash, *r.err);
    (void)invalidate(r.bad);
  }
  return base::Fail("chain: could not reach a valid tip");
}

int64_t Chain::firstUnindexed(const BlockIndex* last) const {
  const BlockIndex* x = last;
  while (x != nullptr && !onMain(x)) x = x->Parent;
  return x != nullptr ? x->Height + 1 : 0;
}

const Chain::BlockIndex* Chain::txTip() const {
  if (!txidx_) return nullptr;
  auto tip = txidx_->Tip();
  return tip ? cc_->Get(*tip) : nullptr;
}

bool Chain::txIndexHolds(const BlockIndex* idx) const {
  auto b = st_->GetBlock(idx->Hash);
  if (!b) return b.error().Is(store::ErrPruned);
  if (b->Txs.empty()) return false;
  auto loc = txidx_->Get(b->Txs[0].TxID());
  return loc && loc->Block == idx->Hash;
}

base::Status Chain::catchUpTxIndex(const BlockIndex* last, const types::Block* cur,
                                   base::ByteView curBytes) {
  for (size_t h = static_cast<size_t>(firstUnindexed(last)); h < main_.size(); ++h) {
    const BlockIndex* idx = main_[h];
    if (cur != nullptr && h + 1 == main_.size() && cur->Hash() == idx->Hash) {
      if (auto s = txidx_->AddBlock(*cur, curBytes); !s) return s;
      continue;
    }
    auto bytes = st_->GetBlockBytes(idx->Hash);
    if (!bytes) {
      if (bytes.error().Is(store::ErrPruned)) {
        txidx_->SetTip(idx->Hash);
        continue;
      }
      return base::Fail(base::Errorf("chain: txindex: read %s: %w", idx->Hash, bytes.error()));
    }
    base::Reader r(*bytes);
    auto block = types::DeserializeBlock(r);
    if (!block) return base::Fail(block.error());
    if (auto s = txidx_->AddBlock(*block, *bytes); !s) return s;
  }
  return base::Ok();
}

base::Status Chain::loadTxIndex() {
  if (!txidx_) return base::Ok();
  // The index goes on from the last block it indexed, when the index still
  // holds that block. An index written before it kept its tip holds what it
  // held at the last snapshot, when it holds that snapshot's tip.
  const BlockIndex* last = txTip();
  if (last == nullptr && txidx_->Tip()) {
    // The tip left the header tree with its data (or an ancestor's): the
    // index holds its ancestors, so it goes on from the highest one the tree
    // still knows.
    std::optional<store::BlockMeta> m = st_->Meta(*txidx_->Tip());
    while (m && last == nullptr && m->Height > 0) {
      last = cc_->Get(m->Header.PrevBlock);
      if (last == nullptr) m = st_->Meta(m->Header.PrevBlock);
    }
    // Its record is gone too: the highest recent applied block it holds.
    for (size_t n = 0; !m && last == nullptr && n < 100 && n < main_.size(); ++n) {
      const BlockIndex* idx = main_[main_.size() - 1 - n];
      if (txIndexHolds(idx)) last = idx;
    }
  }
  if (last != nullptr && !txIndexHolds(last)) last = nullptr;
  if (last == nullptr && !txidx_->Tip() && txidx_->Len() > 0 && snapTip_) {
    if (const BlockIndex* s = cc_->Get(snapTip_->first); s != nullptr && txIndexHolds(s)) {
      last = s;
    }
  }
  const int64_t from = firstUnindexed(last);
  const int64_t missing = static_cast<int64_t>(main_.size()) - from;
  if (from == 0 && main_.size() > 1) {
    Log->Printf("chain: building the transaction index (%d blocks)", main_.size());
  } else if (missing > 0 && from > 0) {
    Log->Printf("chain: transaction index catching up %d blocks from height %d", missing, from);
  }
  if (missing > 0) {
    if (auto s = catchUpTxIndex(last, nullptr, {}); !s) return s;
    if (auto s = txidx_->Flush(); !s) return s;
  }
  if (txidx_->NeedsCompaction()) {
    return txidx_->Compact([this](const types::Hash& hash) {
      const BlockIndex* idx = cc_->Get(hash);
      return idx != nullptr && onMain(idx);
    });
  }
  return base::Ok();
}

base::Status Chain::saveSnapshot() {
  // The snapshot's tip must not be ahead of the block records on disk.
  if (auto s = flushStore(); !s) return s;
  if (txidx_) {
    // A write that failed earlier is made up for as soon as writes succeed.
    if (!loading_ && txTip() != main_.back()) {
      if (auto s = catchUpTxIndex(txTip(), nullptr, {}); !s) {
        Log->Printf("chain: txindex write failed: %v", s.error());
      }
    }
    if (auto s = txidx_->Flush(); !s) return s;
  }
  return utxo_.SaveSnapshot(dir_);
}

base::Status Chain::Close() {
  std::unique_lock<consensus::RWMutex> lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  if (checks_) checks_->Stop();
  std::vector<base::Error> errs;
  if (auto s = saveSnapshot(); !s) errs.push_back(s.error());
  if (txidx_) {
    if (auto s = txidx_->Close(); !s) errs.push_back(s.error());
  }
  if (auto s = st_->Close(); !s) errs.push_back(s.error());
  return store::JoinErrors(errs);
}

void Chain::Subscribe(Listener* l) {
  std::lock_guard<std::mutex> g(listenMu_);
  listeners_.push_back(l);
}

void Chain::SetCheckThreads(int threads) {
  std::unique_lock<consensus::RWMutex> lock(mu_);
  checkThreads_ = std::max(threads, 1);
  checks_.reset();
}

void Chain::SetNow(std::function<int64_t()> now) {
  std::unique_lock<consensus::RWMutex> lock(mu_);
  now_ = now ? std::move(now) : std::function<int64_t()>(unixNow);
}

bool Chain::onMain(const BlockIndex* idx) const {
  return idx->Height >= 0 && idx->Height < static_cast<int64_t>(main_.size()) &&
         main_[static_cast<size_t>(idx->Height)] == idx;
}

}  // namespace quarlex::chain
