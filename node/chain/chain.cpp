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
  const types::Hash genesisHash = p_.GenesisHash;
  if (!st_->HasBlock(genesisHash)) {
    store::BlockMeta tmpl;  // all zero, ParentHeight -1
    if (auto s = st_->PutBlock(p_.Genesis, tmpl); !s) return s;
  }

  // Replay the stored records into the header tree.
  int64_t replayed = 0;
  std::vector<const BlockIndex*> replay;
  for (const store::BlockMeta& m : st_->Index()) {
    if (m.Hash == genesisHash || m.Has(store::StatusInvalid) || !m.Has(store::StatusData)) {
      continue;
    }
    const BlockIndex* parent = cc_->Get(m.Header.PrevBlock);
    if (parent == nullptr || parent->IsInvalid()) continue;
    // A RandomX block's seed comes from its proof, which the record does not
    // keep: read it back so that the next block is judged as by a node that
    // never restarted.
    const bool randomx = m.Header.IsAuxPow() && m.Header.Algo() == types::AlgoRandomx;
    std::optional<types::Block> stored;
    if (randomx) {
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
    }
    replay.push_back(r.Node);
    ++replayed;
  }

  // The blocks of the snapshot's chain get their data first and the tree is
  // told that they were applied, so that it knows which blocks were final
  // and refuses, as the running node did, a heavier branch that forks below
  // them. Connecting everything at once would let a restart take it.
  base::Status loaded = utxo_.LoadSnapshot(dir_);
  if (loaded) {
    const auto [hash, height] = utxo_.Tip();
    const BlockIndex* tip = cc_->Get(hash);
    if (tip != nullptr && tip->Height == height && height > 0) {
      std::vector<const BlockIndex*> path;
      for (const BlockIndex* n = tip; n->Height > 0; n = n->Parent) path.push_back(n);
      for (auto it = path.rbegin(); it != path.rend(); ++it) (void)cc_->Connect(*it);
      (void)cc_->SetAppliedTip(tip);
    }
  }
  for (const BlockIndex* n : replay) (void)cc_->Connect(n);

  // Decided before the catch-up below connects blocks: those alone would make
  // an empty index look built and leave the older blocks out of it for good.
  buildTxIndex_ = txidx_ && txidx_->Len() == 0;
  if (auto s = recoverFromSnapshot(loaded); !s) {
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
  Log->Printf("chain: %s loaded, tip %s height %d, %d utxos", p_.Name, tip->Hash, tip->Height,
              utxo_.Len());
  if (auto s = saveSnapshot(); !s) return s;
  sinceSnap_ = 0;
  lastSnap_ = std::chrono::steady_clock::now();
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
  // The index is flushed before every snapshot, so it holds the snapshot
  // tip's coinbase unless it missed blocks (it was off for a while, or its
  // first build was cut short); then it is built again.
  if (txidx_ && !buildTxIndex_ && height > 0) {
    if (auto b = st_->GetBlock(hash); b && !b->Txs.empty()) {
      auto loc = txidx_->Get(b->Txs[0].TxID());
      buildTxIndex_ = !loc || loc->Block != hash;
    }
  }
  return syncToConsensus();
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

base::Status Chain::loadTxIndex() {
  if (!txidx_) return base::Ok();
  const bool build = buildTxIndex_;
  buildTxIndex_ = false;
  if (build && main_.size() > 1) {
    Log->Printf("chain: building the transaction index (%d blocks)", main_.size());
    for (const BlockIndex* idx : main_) {
      auto bytes = st_->GetBlockBytes(idx->Hash);
      if (!bytes) {
        if (bytes.error().Is(store::ErrPruned)) continue;
        return base::Fail(base::Errorf("chain: txindex: read %s: %w", idx->Hash, bytes.error()));
      }
      base::Reader r(*bytes);
      auto block = types::DeserializeBlock(r);
      if (!block) return base::Fail(block.error());
      if (auto s = txidx_->AddBlock(*block, *bytes); !s) return s;
    }
    return txidx_->Flush();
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
  if (txidx_) {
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
