#include "node/chain/randomx_policy.h"

#include <algorithm>
#include <utility>

#include "consensus/aux_contextual.h"
#include "consensus/auxpow.h"
#include "consensus/monero_parent.h"
#include "consensus/randomx_backend.h"
#include "consensus/validation.h"
#include "core/types/algo.h"
#include "internal/base/format.h"
#include "node/chain/chain.h"

namespace quarlex::chain {

namespace {

// now - then for now > then, without overflow on any pair of clock values.
uint64_t elapsed(int64_t now, int64_t then) {
  return static_cast<uint64_t>(now) - static_cast<uint64_t>(then);
}

}  // namespace

std::string_view RandomXClass::String() const {
  switch (Value) {
    case 0:
      return "none";
    case 1:
      return "cached";
    case 2:
      return "best-chain";
    case 3:
      return "side-branch";
    default:
      return "unknown";
  }
}

RandomXClassified classifyRandomX(const types::Block& block, const randomXView& view) {
  const types::Header& h = block.Header;
  if (h.Algo() != types::AlgoRandomx || !h.IsAuxPow() || !block.AuxPow) return {};
  auto seed = view.SeedKey(block);
  if (!seed) return {};
  RandomXClassified out{RandomXNone, *seed};
  if (view.HasCache(*seed)) {
    out.Class = RandomXCached;
    return out;
  }
  if (const auto* idx = view.Get(block.Hash()); idx && (idx->HaveData() || idx->IsInvalid())) {
    return out;
  }
  const auto* parent = view.Get(h.PrevBlock);
  if (parent == nullptr || parent->IsInvalid()) return out;
  out.Class = (parent == view.AppliedTip() || parent == view.BestHeader()) ? RandomXBestChain
                                                                           : RandomXSideBranch;
  return out;
}

void rxPolicy::refill(int64_t now) {
  if (lastRefill == 0) {
    tokens = RandomXMaxTokens;
    lastRefill = now;
    return;
  }
  if (tokens >= RandomXMaxTokens) {
    lastRefill = now;
    return;
  }
  if (now <= lastRefill) return;
  const uint64_t n = elapsed(now, lastRefill) / RandomXTokenPeriod;
  if (n == 0) return;
  if (n >= static_cast<uint64_t>(RandomXMaxTokens - tokens)) {
    // Full again: the period restarts now.
    tokens = RandomXMaxTokens;
    lastRefill = now;
    return;
  }
  // n is below the capacity here, so neither sum overflows.
  tokens += static_cast<int>(n);
  lastRefill += static_cast<int64_t>(n) * RandomXTokenPeriod;
}

bool rxPolicy::take(int64_t now) {
  refill(now);
  if (tokens < 1) return false;
  --tokens;
  return true;
}

void rxPolicy::expire(int64_t now) {
  auto stale = [&](const deferredBlock& d) {
    return now > d.at && elapsed(now, d.at) > static_cast<uint64_t>(RandomXDeferExpiry);
  };
  const size_t dropped = std::erase_if(deferred, stale);
  stats.DeferredDropped += static_cast<int64_t>(dropped);
}

void rxPolicy::push(types::Block b, int64_t now, const types::Hash& hash) {
  expire(now);
  if (std::ranges::any_of(deferred, [&](const deferredBlock& d) { return d.hash == hash; })) {
    return;
  }
  if (deferred.size() >= MaxRandomXDeferred) {
    deferred.erase(deferred.begin());
    ++stats.DeferredDropped;
  }
  deferred.push_back(deferredBlock{std::move(b), hash, now});
  ++stats.DeferredTotal;
}

base::Result<bool> rxPolicy::admit(RandomXClass cls, const types::Block& block,
                                   const types::Hash& hash, int64_t now,
                                   const std::function<base::Status()>& cheapChecks) {
  if (cls != RandomXBestChain && cls != RandomXSideBranch) return false;
  // A block that breaks a cheap rule is not worth a cache; its header checks
  // reject it with that rule's own error.
  if (!cheapChecks()) return false;
  if (cls == RandomXBestChain) {
    ++stats.BestChainBuilds;
    return true;
  }
  if (!take(now)) {
    push(block, now, hash);
    return base::Fail(ErrRandomXDeferred);
  }
  ++stats.SideBranchBuilds;
  return true;
}

void rxPolicy::retry(int64_t now, const std::function<RandomXClass(const types::Block&)>& classify,
                     const std::function<void(deferredBlock)>& run) {
  expire(now);
  // `run` may push onto the list: a block deferred again, or an orphan child
  // deferred after it, goes to the end. Those just failed to take a token, so
  // the walk would only pass over them; it visits the entries it started with
  // and so ends even if a caller's `run` keeps re-deferring.
  size_t visits = deferred.size();
  size_t j = 0;
  while (j < deferred.size() && visits > 0) {
    --visits;
    refill(now);
    if (classify(deferred[j].b) == RandomXSideBranch && tokens < 1) {
      ++j;
      continue;
    }
    deferredBlock d = std::move(deferred[j]);
    deferred.erase(deferred.begin() + static_cast<ptrdiff_t>(j));
    run(std::move(d));
  }
}

RandomXStats rxPolicy::snapshot(int64_t now, int64_t cacheBuilds) {
  refill(now);
  RandomXStats s = stats;
  s.CacheBuilds = cacheBuilds;
  s.Deferred = static_cast<int>(deferred.size());
  s.Tokens = tokens;
  return s;
}

// The chain manager's side of the policy.

RandomXClassified Chain::classifyRandomXLocked(const types::Block& block) const {
  // A local class has the member function's access to the chain's state.
  struct chainView final : randomXView {
    explicit chainView(const Chain& c) : c(c) {}
    base::Result<types::Hash> SeedKey(const types::Block& b) const override {
      return consensus::MoneroSeedKey(b);
    }
    bool HasCache(const types::Hash& seed) const override {
      return consensus::RandomXHasCache(seed);
    }
    const BlockIndex* Get(const types::Hash& hash) const override { return c.cc_->Get(hash); }
    const BlockIndex* AppliedTip() const override { return c.main_.back(); }
    const BlockIndex* BestHeader() const override { return c.cc_->BestHeader(); }
    const Chain& c;
  };
  return classifyRandomX(block, chainView(*this));
}

RandomXClassified Chain::ClassifyRandomX(const types::Block& block) const {
  readLock lock(*this);
  return classifyRandomXLocked(block);
}

base::Result<bool> Chain::randomXAdmit(const types::Block& block, const BlockIndex* parent,
                                       int64_t now) {
  const RandomXClassified c = classifyRandomXLocked(block);
  // The rules that need no RandomX hash: a block that breaks one of them is
  // not worth a cache build.
  auto cheapChecks = [&]() -> base::Status {
    const types::AuxPow* proof = block.AuxPow ? &*block.AuxPow : nullptr;
    if (auto s = consensus::CheckHeaderContextual(block, parent, p_, now); !s) return s;
    if (auto s = consensus::CheckAuxContextual(block, proof, parent); !s) return s;
    return consensus::CheckAuxPowLink(block.Header, proof, p_);
  };
  return rx_.admit(c.Class, block, block.Hash(), now, cheapChecks);
}

base::Error Chain::randomXPowError(const base::Error& err, const types::Hash& hash) {
  ++rx_.stats.BadPowAfterBuild;
  return RuleError(
      base::Errorf("block %s header rejected after a RandomX seed cache build: %w", hash, err),
      100);
}

void Chain::retryDeferredLocked() {
  if (rx_.deferred.empty()) return;
  const int64_t now = now_();
  auto classify = [this](const types::Block& b) { return classifyRandomXLocked(b).Class; };
  auto run = [this](deferredBlock d) {
    base::Status s = processBlock(d.b);
    if (s) {
      processOrphans(d.hash);
      return;
    }
    const base::Error& e = s.error();
    if (e.Is(ErrRandomXDeferred) || e.Is(ErrDuplicateBlock)) return;
    Log->Printf("chain: deferred randomx block %s rejected: %v", d.hash, e);
  };
  rx_.retry(now, classify, run);
}

void Chain::RetryDeferredRandomX() {
  // From inside a listener the delivery below would wait for itself.
  if (eventDelivery::Delivering()) return;
  std::unique_lock<consensus::RWMutex> lock(mu_);
  if (closed_) return;
  if (!rx_.deferred.empty()) {
    retryDeferredLocked();
    maybeSnapshot();
  }
  // The group left by the last blocks from peers goes to disk now.
  if (auto s = flushStore(); !s) Log->Printf("chain: FATAL flush error: %v", s.error());
  finishSubmission(lock);
}

RandomXStats Chain::RandomXStats() {
  std::unique_lock<consensus::RWMutex> lock(mu_);
  return rx_.snapshot(now_(), consensus::RandomXCacheBuilds());
}

}  // namespace quarlex::chain
