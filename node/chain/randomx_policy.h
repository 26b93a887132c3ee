#pragma once
// Admission of merge-mined RandomX blocks whose seed key has no cache yet.
// Verifying such a block builds a 256 MiB RandomX cache while the chain
// manager's write lock is held, so blocks that extend the best chain go
// through at once while side-branch blocks spend tokens of a small bucket;
// side-branch blocks that find it empty are deferred and retried later.
//
// Everything here is plain state guarded by the chain manager's write lock;
// time is passed in as Unix seconds.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "consensus/block_index.h"
#include "core/types/block.h"
#include "core/types/hash.h"
#include "internal/base/error.h"
#include "node/chain/errors.h"

namespace quarlex::chain {

// How a block stands towards the RandomX cache its proof needs.
struct RandomXClass {
  int Value = 0;

  constexpr RandomXClass() = default;
  constexpr explicit RandomXClass(int v) : Value(v) {}
  constexpr operator int() const { return Value; }

  // "none", "cached", "best-chain", "side-branch", else "unknown".
  std::string_view String() const;
};

// Not a merge-mined RandomX block, seed key unreadable, block already stored
// or known invalid, or parent missing or invalid.
inline constexpr RandomXClass RandomXNone{0};
// A cache for the seed key exists.
inline constexpr RandomXClass RandomXCached{1};
// No cache; the parent is the applied tip or the header tree's best header.
inline constexpr RandomXClass RandomXBestChain{2};
// No cache; the parent is elsewhere.
inline constexpr RandomXClass RandomXSideBranch{3};

// Bucket capacity, refill period, lifetime and number of deferred blocks.
inline constexpr int RandomXMaxTokens = 2;
inline constexpr int64_t RandomXTokenPeriod = 600;
inline constexpr int64_t RandomXDeferExpiry = 3600;
inline constexpr size_t MaxRandomXDeferred = 8;

// Counters of the policy (published by getmininginfo under "randomx").
struct RandomXStats {
  int64_t CacheBuilds = 0;       // caches built by the process
  int64_t BestChainBuilds = 0;   // best-chain blocks admitted for a build
  int64_t SideBranchBuilds = 0;  // side-branch blocks admitted for a build
  int Deferred = 0;              // blocks deferred now
  int64_t DeferredTotal = 0;     // blocks ever deferred
  int64_t DeferredDropped = 0;   // deferred blocks dropped by expiry or overflow
  int64_t BadPowAfterBuild = 0;  // admitted blocks whose parent proof of work failed
  int Tokens = 0;                // tokens in the bucket now
};

// What classification reads of the chain (the chain manager's lock held).
class randomXView {
 public:
  virtual ~randomXView() = default;
  // The seed key named by the block's proof, or an error.
  virtual base::Result<types::Hash> SeedKey(const types::Block& block) const = 0;
  virtual bool HasCache(const types::Hash& seed) const = 0;
  // The header tree's node of hash; nullptr when unknown.
  virtual const consensus::BlockIndex* Get(const types::Hash& hash) const = 0;
  virtual const consensus::BlockIndex* AppliedTip() const = 0;
  virtual const consensus::BlockIndex* BestHeader() const = 0;
};

// A block's class and the seed key its proof names.
struct RandomXClassified {
  RandomXClass Class = RandomXNone;
  types::Hash Seed{};  // zero when no key was read
};

// Only a flagged randomx block with a proof is asked for its seed key; the
// key is returned from the cache lookup on.
RandomXClassified classifyRandomX(const types::Block& block, const randomXView& view);

struct deferredBlock {
  types::Block b;
  types::Hash hash{};
  int64_t at = 0;  // when it was deferred
};

struct rxPolicy {
  int tokens = 0;
  int64_t lastRefill = 0;               // 0: the bucket was never used
  std::vector<deferredBlock> deferred;  // arrival order
  RandomXStats stats;

  // Adds the tokens earned since lastRefill. A full bucket restarts its
  // period, so a token taken from it comes back one period after the take.
  void refill(int64_t now);
  // Refills, then takes a token if there is one.
  bool take(int64_t now);
  // Drops the entries deferred more than RandomXDeferExpiry ago.
  void expire(int64_t now);
  // Defers a block: once per hash, dropping the oldest when full.
  void push(types::Block b, int64_t now, const types::Hash& hash);

  // The admission decision for a classified block. Classes none and cached
  // pass without a build. Best-chain and side-branch blocks first run
  // `cheapChecks` (the rules that need no RandomX hash); when they fail the
  // block passes without a build and the header checks reject it later.
  // A best-chain block is admitted; a side-branch block takes a token or is
  // deferred with ErrRandomXDeferred. The answer is whether a cache build
  // was admitted.
  base::Result<bool> admit(RandomXClass cls, const types::Block& block, const types::Hash& hash,
                           int64_t now, const std::function<base::Status()>& cheapChecks);

  // Expires, then walks the deferred list once: each entry that is not a
  // side-branch block facing an empty bucket (as `classify` sees it now)
  // leaves the list and goes to `run`, which may defer it again.
  void retry(int64_t now, const std::function<RandomXClass(const types::Block&)>& classify,
             const std::function<void(deferredBlock)>& run);

  // The counters after a refill, with the current deferral and token counts
  // and the process's cache build counter.
  RandomXStats snapshot(int64_t now, int64_t cacheBuilds);
};

}  // namespace quarlex::chain
