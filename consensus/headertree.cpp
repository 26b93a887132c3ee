#include "consensus/headertree.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "consensus/aux_contextual.h"
#include "consensus/finality.h"
#include "consensus/pow_check.h"
#include "consensus/reward.h"
#include "consensus/validation.h"
#include "consensus/weight.h"
#include "core/types/algo.h"
#include "core/types/block.h"
#include "internal/base/format.h"

namespace quarlex::consensus {

namespace {

// a is preferred to b as tip or best header: heavier, or as heavy and older.
bool better(const BlockIndex* a, const BlockIndex* b) {
  const int c = cmp(a->Weight, b->Weight);
  return c > 0 || (c == 0 && a->seq < b->seq);
}

}  // namespace

Chain::Chain(const consensus::Params& params) : p_(params) {
  BlockIndex* g = NewBlockIndex(arena_, p_.Genesis.Header, nullptr);
  g->Weight = BlockWeight(nullptr, g->Header, p_);
  g->status = StatusHaveData | StatusDataChain;
  index_.Insert(0);
  main_.push_back(g);
  bestHeader_ = g;
}

// --- Queries ---

const BlockIndex* Chain::Tip() const {
  std::shared_lock g(mu_);
  return main_.back();
}

int64_t Chain::Height() const {
  std::shared_lock g(mu_);
  return static_cast<int64_t>(main_.size()) - 1;
}

const BlockIndex* Chain::Genesis() const {
  std::shared_lock g(mu_);
  return main_.front();
}

const BlockIndex* Chain::Get(const types::Hash& hash) const {
  std::shared_lock g(mu_);
  return index_.Find(hash);
}

const BlockIndex* Chain::AtHeight(int64_t height) const {
  std::shared_lock g(mu_);
  if (height < 0 || height >= static_cast<int64_t>(main_.size())) return nullptr;
  return main_[static_cast<size_t>(height)];
}

const BlockIndex* Chain::BestHeader() const {
  std::shared_lock g(mu_);
  return bestHeader_;
}

const BlockIndex* Chain::LastFinal() const {
  std::shared_lock g(mu_);
  return final_;
}

bool Chain::IsFinal(const BlockIndex* node) const {
  std::shared_lock g(mu_);
  return node != nullptr && onMain(node) && final_ != nullptr && final_->Height >= node->Height;
}

size_t Chain::OrphanCount() const {
  std::shared_lock g(mu_);
  return orphans_.size();
}

bool Chain::onMain(const BlockIndex* node) const {
  return node->Height >= 0 && node->Height < static_cast<int64_t>(main_.size()) &&
         main_[static_cast<size_t>(node->Height)] == node;
}

BlockIndex* Chain::own(const BlockIndex* node) const {
  if (node == nullptr) return nullptr;
  BlockIndex* n = index_.Find(node->Hash);
  return n == node ? n : nullptr;
}

// --- Accepting headers ---

HeaderResult Chain::AcceptHeader(const types::Header& header, const types::AuxPow* proof,
                                 int64_t now) {
  std::unique_lock g(mu_);
  return acceptHeader(header, proof, now, true);
}

HeaderResult Chain::AcceptStoredHeader(const types::Header& header, const types::AuxPow* proof) {
  std::unique_lock g(mu_);
  return acceptHeader(header, proof, -1, false);
}

HeaderResult Chain::acceptHeader(const types::Header& header, const types::AuxPow* proof,
                                 int64_t now, bool checks) {
  bool linked = false;
  HeaderResult r = acceptOne(header, proof, now, checks, linked);
  if (linked) processOrphans(r.Node->Hash);
  return r;
}

HeaderResult Chain::acceptOne(const types::Header& header, const types::AuxPow* proof, int64_t now,
                              bool checks, bool& linked) {
  linked = false;
  const types::Hash hash = header.Hash();
  if (BlockIndex* known = index_.Find(hash)) {
    if (known->IsInvalid()) return {known, base::Fail(ErrInvalidAncestor)};
    return {known, base::Ok()};
  }
  BlockIndex* parent = index_.Find(header.PrevBlock);
  if (parent == nullptr) {
    addOrphan(header, proof, checks ? now : -1, checks);
    return {nullptr, base::Fail(ErrOrphanHeader)};
  }
  if (parent->IsInvalid()) return {nullptr, base::Fail(ErrInvalidAncestor)};
  if (!types::ValidAlgo(header.Algo())) return {nullptr, base::Fail(ErrUnknownAlgo)};
  if (checks) {
    if (auto st = checkHeader(header, proof, parent, now); !st) return {nullptr, st};
  }
  linked = true;
  return {addIndex(header, proof, parent), base::Ok()};
}

base::Status Chain::checkHeader(const types::Header& header, const types::AuxPow* proof,
                                const BlockIndex* parent, int64_t now) const {
  const int algo = header.Algo();
  const int64_t height = parent->Height + 1;
  if (!p_.AlgoEnabled(algo, height)) {
    return base::Fail(
        base::Errorf("%w: %s at height %d", ErrAlgoNotEnabled, types::AlgoName(algo), height));
  }
  types::Block block;
  block.Header = header;
  if (proof != nullptr) block.AuxPow = *proof;
  if (auto st = CheckHeaderContextual(block, parent, p_, now); !st) return st;
  if (auto st = CheckAuxContextual(block, proof, parent); !st) return st;
  return CheckHeaderPow(header, proof, p_);
}

BlockIndex* Chain::addIndex(const types::Header& header, const types::AuxPow* proof,
                            BlockIndex* parent) {
  BlockIndex* n = NewBlockIndex(arena_, header, parent);
  n->Weight = parent->Weight + WeightInt(BlockWeight(parent, header, p_));
  n->Supply = parent->Supply + BlockReward(parent, n->Algo, p_);
  if (header.IsAuxPow() && proof != nullptr) {
    const ProofParent pp = ReadProofParent(proof, n->Algo);
    n->SetParentFields(proof->ParentChainTag, pp.Hash, pp.Height,
                       n->Algo == types::AlgoRandomx ? pp.Seed : types::Hash{});
  }
  n->seq = ++seq_;
  index_.Insert(static_cast<uint32_t>(arena_.Size() - 1));
  parent->children.push_back(n);
  if (n->Weight > bestHeader_->Weight) bestHeader_ = n;
  return n;
}

// --- The orphan pool ---

void Chain::addOrphan(const types::Header& header, const types::AuxPow* proof, int64_t now,
                      bool checks) {
  const types::Hash hash = header.Hash();
  if (orphans_.contains(hash)) return;
  while (orphanFIFO_.size() >= MaxOrphanHeaders) {
    const types::Hash oldest = orphanFIFO_.front();
    takeOrphan(oldest, true);
  }
  orphanHeader o;
  o.h = header;
  if (proof != nullptr) o.aux = *proof;
  o.now = now;
  o.checks = checks;
  orphans_.emplace(hash, std::move(o));
  byPrev_[header.PrevBlock].push_back(hash);
  orphanFIFO_.push_back(hash);
}

// Removes a pooled header from the pool, its parent's waiting list and the
// arrival list (from the front when it is the oldest).
std::optional<Chain::orphanHeader> Chain::takeOrphan(const types::Hash& hash, bool fromFIFO) {
  if (fromFIFO) {
    orphanFIFO_.pop_front();
  } else if (auto f = std::find(orphanFIFO_.begin(), orphanFIFO_.end(), hash);
             f != orphanFIFO_.end()) {
    orphanFIFO_.erase(f);
  }
  auto it = orphans_.find(hash);
  if (it == orphans_.end()) return std::nullopt;
  orphanHeader o = std::move(it->second);
  orphans_.erase(it);
  if (auto w = byPrev_.find(o.h.PrevBlock); w != byPrev_.end()) {
    auto& list = w->second;
    if (auto f = std::find(list.begin(), list.end(), hash); f != list.end()) list.erase(f);
    if (list.empty()) byPrev_.erase(w);
  }
  return o;
}

// Accepts the pooled descendants of a newly linked node, depth first: each
// accepted header's own waiting headers are taken before its next sibling,
// in arrival order, so sequence numbers follow a nested acceptance. The
// stack holds, per linked ancestor, the waiting list copied when it was
// linked and the position reached in it.
void Chain::processOrphans(const types::Hash& hash) {
  struct Frame {
    std::vector<types::Hash> waiting;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto push = [&](const types::Hash& h) {
    auto it = byPrev_.find(h);
    if (it != byPrev_.end()) stack.push_back({it->second, 0});
  };
  push(hash);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.waiting.size()) {
      stack.pop_back();
      continue;
    }
    const types::Hash w = f.waiting[f.next++];
    std::optional<orphanHeader> o = takeOrphan(w, false);
    if (!o) continue;
    bool linked = false;
    const types::AuxPow* proof = o->aux ? &*o->aux : nullptr;
    acceptOne(o->h, proof, o->now, o->checks, linked);
    // push may move the frames; f is not used after it.
    if (linked) push(w);
  }
}

// --- Data and the best chain ---

ChainChange Chain::Connect(const BlockIndex* node) {
  std::unique_lock g(mu_);
  BlockIndex* n = own(node);
  if (n == nullptr) return {{}, {}, base::Fail(ErrUnknownIndex)};
  if (n->IsInvalid()) return {{}, {}, base::Fail(ErrInvalidAncestor)};
  // The block came again, or a block that builds on it did: the set aside
  // blocks on its way down to the main chain are tried again, and their
  // descendants with a complete data chain are candidates once more.
  if (!failed_.empty()) {
    std::vector<BlockIndex*> cleared;
    for (BlockIndex* b = n; b != nullptr && !onMain(b); b = b->Parent) {
      if (failed_.erase(b) > 0) cleared.push_back(b);
    }
    for (BlockIndex* b : cleared) {
      if ((b->status & StatusDataChain) != 0 && !underFailed(b)) addCandidates(b);
    }
  }
  n->status |= StatusHaveData;
  if (n->Parent == nullptr || (n->Parent->status & StatusDataChain) != 0) propagateDataChain(n);
  return activateBest();
}

// Gives every block below node whose data and whose ancestors' data are now
// all stored the data-chain bit and makes it a candidate unless it lies
// under a set aside block. Depth first with an explicit stack; a block
// without data or marked invalid stops its branch, and a child that already
// has the bit was completed together with its subtree before.
void Chain::propagateDataChain(BlockIndex* node) {
  std::vector<std::pair<BlockIndex*, bool>> stack{{node, underFailed(node)}};
  while (!stack.empty()) {
    auto [b, aside] = stack.back();
    stack.pop_back();
    if (!b->HaveData() || b->IsInvalid()) continue;
    b->status |= StatusDataChain;
    aside = aside || failed_.contains(b);
    if (!aside) candidates_.insert(b);
    for (BlockIndex* c : b->children) {
      if ((c->status & StatusDataChain) == 0) stack.emplace_back(c, aside);
    }
  }
}

// Makes root and its descendants with a complete data chain candidates,
// leaving out invalid blocks and the subtrees of set aside ones.
void Chain::addCandidates(BlockIndex* root) {
  std::vector<BlockIndex*> stack{root};
  while (!stack.empty()) {
    BlockIndex* b = stack.back();
    stack.pop_back();
    if (b->IsInvalid() || (b->status & StatusDataChain) == 0 || failed_.contains(b)) continue;
    candidates_.insert(b);
    for (BlockIndex* c : b->children) stack.push_back(c);
  }
}

base::Status Chain::mayTakeOut(const BlockIndex* n) const {
  if (n == nullptr) return base::Fail(ErrUnknownIndex);
  // Genesis and the final blocks never leave the main chain.
  if (n->Parent == nullptr) return base::Fail(ErrReorgFinal);
  if (onMain(n) && final_ != nullptr && n->Height <= final_->Height) {
    return base::Fail(ErrReorgFinal);
  }
  return base::Ok();
}

bool Chain::mayLead(const BlockIndex* b, const BlockIndex* tip) const {
  return (b->status & StatusDataChain) != 0 && !b->IsInvalid() && b->Weight > tip->Weight &&
         !underFailed(b);
}

bool Chain::underFailed(const BlockIndex* node) const {
  if (failed_.empty()) return false;
  for (const BlockIndex* b = node; b != nullptr && !onMain(b); b = b->Parent) {
    if (failed_.contains(b)) return true;
  }
  return false;
}

bool Chain::IsFailed(const BlockIndex* node) const {
  std::shared_lock g(mu_);
  return failed_.contains(node);
}

ChainChange Chain::MarkFailed(const BlockIndex* node) {
  std::unique_lock g(mu_);
  BlockIndex* n = own(node);
  if (auto st = mayTakeOut(n); !st) return {{}, {}, base::Fail(st.error())};
  const bool wasMain = onMain(n);
  ChainChange out;
  if (wasMain) {
    for (size_t h = main_.size() - 1; h >= static_cast<size_t>(n->Height); --h) {
      out.Disconnected.push_back(main_[h]);
    }
    main_.resize(static_cast<size_t>(n->Height));
  }
  failed_.insert(n);
  std::vector<BlockIndex*> stack{n};
  while (!stack.empty()) {
    BlockIndex* b = stack.back();
    stack.pop_back();
    candidates_.erase(b);
    for (BlockIndex* c : b->children) stack.push_back(c);
  }
  // Blocks passed over because the set aside one was heavier come back.
  const BlockIndex* tip = main_.back();
  for (size_t i = 0; i < arena_.Size(); ++i) {
    BlockIndex* b = arena_.At(i);
    if (mayLead(b, tip)) candidates_.insert(b);
  }
  ChainChange next = activateBest();
  out.Disconnected.insert(out.Disconnected.end(), next.Disconnected.begin(),
                          next.Disconnected.end());
  out.Connected = std::move(next.Connected);
  out.Err = std::move(next.Err);
  return out;
}

ChainChange Chain::activateBest() {
  BlockIndex* const tip = main_.back();
  const BlockIndex* const fin = final_;
  bool refused = false;
  for (;;) {
    BlockIndex* q = nullptr;
    for (auto it = candidates_.begin(); it != candidates_.end();) {
      BlockIndex* c = *it;
      if (c->IsInvalid() || c->Weight <= tip->Weight) {
        it = candidates_.erase(it);
        continue;
      }
      if (q == nullptr || better(c, q)) q = c;
      ++it;
    }
    if (q == nullptr) {
      if (refused) return {{}, {}, base::Fail(ErrReorgFinal)};
      return {};
    }
    const BlockIndex* fork = findFork(tip, q);
    if (fin != nullptr && (fork == nullptr || fork->Height < fin->Height)) {
      candidates_.erase(q);
      refused = true;
      continue;
    }

    ChainChange ch;
    for (size_t h = main_.size() - 1; h > static_cast<size_t>(fork->Height); --h) {
      ch.Disconnected.push_back(main_[h]);
    }
    main_.resize(static_cast<size_t>(fork->Height) + 1);
    const size_t from = main_.size();
    for (BlockIndex* b = q; b != fork; b = b->Parent) main_.push_back(b);
    std::reverse(main_.begin() + static_cast<ptrdiff_t>(from), main_.end());
    ch.Connected.assign(main_.begin() + static_cast<ptrdiff_t>(from), main_.end());
    candidates_.erase(q);
    return ch;
  }
}

ChainChange Chain::Invalidate(const BlockIndex* node) {
  std::unique_lock g(mu_);
  BlockIndex* n = own(node);
  if (auto st = mayTakeOut(n); !st) return {{}, {}, base::Fail(st.error())};
  const bool wasMain = onMain(n);

  // Mark the subtree. Descendants of an invalid block are invalid already
  // (headers are never linked under one), so marked children are passed over.
  std::vector<BlockIndex*> stack{n};
  while (!stack.empty()) {
    BlockIndex* b = stack.back();
    stack.pop_back();
    b->status |= StatusInvalid;
    candidates_.erase(b);
    failed_.erase(b);
    for (BlockIndex* c : b->children) {
      if (!c->IsInvalid()) stack.push_back(c);
    }
  }

  ChainChange out;
  if (wasMain) {
    for (size_t h = main_.size() - 1; h >= static_cast<size_t>(n->Height); --h) {
      out.Disconnected.push_back(main_[h]);
    }
    main_.resize(static_cast<size_t>(n->Height));
  }

  const BlockIndex* tip = main_.back();
  bestHeader_ = main_.front();
  for (size_t i = 0; i < arena_.Size(); ++i) {
    BlockIndex* b = arena_.At(i);
    if (b->IsInvalid()) continue;
    if (better(b, bestHeader_)) bestHeader_ = b;
    if (mayLead(b, tip)) candidates_.insert(b);
  }

  ChainChange next = activateBest();
  out.Disconnected.insert(out.Disconnected.end(), next.Disconnected.begin(),
                          next.Disconnected.end());
  out.Connected = std::move(next.Connected);
  out.Err = std::move(next.Err);
  return out;
}

// --- Reports of the chain manager ---

base::Status Chain::SetAppliedTip(const BlockIndex* node) {
  std::unique_lock g(mu_);
  if (own(node) == nullptr) return base::Fail(ErrUnknownIndex);
  // Final blocks must stay on the main chain; an applied tip that the tree has
  // already left behind (its switch not applied yet) does not move finality.
  const BlockIndex* f = consensus::LastFinal(node, p_);
  if (f == nullptr || !onMain(f)) return base::Ok();
  if (final_ == nullptr || f->Height >= final_->Height) final_ = f;
  return base::Ok();
}

base::Status Chain::RestoreParentFields(const BlockIndex* node, const ParentTag& tag,
                                        const ProofParent& parent) {
  std::unique_lock g(mu_);
  BlockIndex* n = own(node);
  if (n == nullptr) return base::Fail(ErrUnknownIndex);
  n->SetParentFields(tag, parent.Hash, parent.Height, parent.Seed);
  return base::Ok();
}

}  // namespace quarlex::consensus
