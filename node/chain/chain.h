#pragma once
// The chain manager: the one owner of the chain state. It binds the header
// tree, the parent-chain registry, the block store, the transaction index and
// the unspent-output set, takes every block through validation, storage and
// connection, and keeps the applied main chain (the blocks whose transactions
// are in the unspent-output set) following the header tree's best chain.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "consensus/block_index.h"
#include "consensus/headertree.h"
#include "consensus/params.h"
#include "consensus/registry.h"
#include "consensus/rwmutex.h"
#include "core/types/block.h"
#include "core/types/hash.h"
#include "internal/base/error.h"
#include "node/chain/errors.h"
#include "node/chain/events.h"
#include "node/chain/listener.h"
#include "node/chain/logger.h"
#include "node/chain/orphans.h"
#include "node/chain/randomx_policy.h"
#include "node/store/block_store.h"
#include "node/store/tx_index.h"
#include "node/store/utxo.h"

namespace quarlex::chain {

// Smallest positive prune target, unless a maximum block file size is set.
inline constexpr int64_t MinPruneTarget = 550LL << 20;
// Blocks above the prune limit under the applied tip are always kept.
inline constexpr int64_t PruneKeepDepth = 288;
// A snapshot is due after this many connected or disconnected blocks, or
// after SnapshotInterval with at least one.
inline constexpr int64_t SnapshotEvery = 100;
inline constexpr std::chrono::seconds SnapshotInterval{300};
inline constexpr int MaxCatchUpAttempts = 1000;

struct Options {
  int64_t PruneTarget = 0;   // bytes; <= 0 keeps all block data
  bool NoTxIndex = false;    // neither open nor maintain the transaction index
  int64_t MaxBlockFile = 0;  // largest payload file; <= 0: the store's default
  bool NoSync = false;       // skip the flushes to disk
};

// The local clock in whole Unix seconds.
int64_t unixNow();

class Chain {
 public:
  using BlockIndex = consensus::BlockIndex;

  // Opens the chain state in dir: replays the stored block records into the
  // header tree, restores the unspent-output set from its snapshot or
  // rebuilds it from the stored blocks, replays the registry, prepares the
  // transaction index and writes a fresh snapshot. A null logger means the
  // standard logger. params must outlive the chain.
  static base::Result<std::unique_ptr<Chain>> OpenWithOptions(const std::string& dir,
                                                              const consensus::Params& params,
                                                              std::shared_ptr<Logger> log,
                                                              Options opt);
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  ~Chain();

  // Writes a final snapshot and closes the transaction index and the block
  // store; every step runs, failures are joined. Later submissions fail with
  // ErrClosed; a second Close does nothing.
  base::Status Close();

  // Appends a listener (delivery follows subscription order). The listener
  // must outlive every later block submission.
  void Subscribe(Listener* l);

  // Takes a block through every check into storage and onto the best chain
  // it belongs to. No error: stored and handled (main chain, side branch, or
  // stored but not activated because of finality). Events are delivered on
  // this thread after the lock is released.
  base::Status ProcessBlock(const types::Block& block);

  // Replaces the clock (whole Unix seconds) that judges block times.
  void SetNow(std::function<int64_t()> now);

  const consensus::Params& Params() const { return p_; }
  const store::UtxoSet& Utxo() const { return utxo_; }

  // The applied tip and the applied main chain (read lock).
  const BlockIndex* Tip() const;
  int64_t Height() const;
  const BlockIndex* AtHeight(int64_t height) const;
  // The header tree's node for hash, also without data; none when unknown.
  const BlockIndex* Get(const types::Hash& hash) const { return cc_->Get(hash); }
  const consensus::Chain& HeaderTree() const { return *cc_; }
  const store::BlockStore& Store() const { return *st_; }
  const consensus::Registry& Registry() const { return registry_; }
  // The transaction index; nullptr when disabled.
  const store::TxIndex* TxIndex() const { return txidx_.get(); }
  bool IsOrphan(const types::Hash& hash) const;
  size_t OrphanCount() const;

  // RandomX admission of merge-mined blocks whose seed key has no cache.
  // The class of a block and the seed key its proof names (read lock); the
  // peer reader asks before it submits a block.
  RandomXClassified ClassifyRandomX(const types::Block& block) const;
  // Retries the deferred RandomX blocks; their events are delivered on this
  // thread after the lock is released.
  void RetryDeferredRandomX();
  // The policy's counters (write lock: reading them refills the bucket).
  chain::RandomXStats RandomXStats();

  const std::shared_ptr<Logger> Log;

 private:
  // A failure while applying the tree's choice. bad names the block whose
  // rules failed; it is null for local faults (storage) and for failures
  // that no block is to blame for.
  struct applyResult {
    const BlockIndex* bad = nullptr;
    std::optional<base::Error> err;
    bool ok() const { return !err.has_value(); }
  };
  struct fault {
    base::Error err;
    bool local = false;  // storage, not the block's rules
  };

  Chain(std::string dir, const consensus::Params& params, std::shared_ptr<Logger> log, Options opt);

  // Opening.
  base::Status load();
  base::Status recoverFromSnapshot();
  base::Status syncToConsensus();
  base::Status loadTxIndex();
  base::Status saveSnapshot();

  // The block road (write lock held).
  base::Status processBlock(const types::Block& block);
  void processOrphans(const types::Hash& hash);
  void maybeSnapshot();
  base::Status prune();
  int64_t pruneLimit() const;
  void finishSubmission(std::unique_lock<consensus::RWMutex>& lock);

  // Connecting and disconnecting (write lock held).
  applyResult applyToTree();
  applyResult apply(const std::vector<const BlockIndex*>& disconnect,
                    const std::vector<const BlockIndex*>& connect);
  std::optional<fault> connectBlock(const types::Block& block, base::ByteView bytes,
                                    const BlockIndex* idx);
  base::Status disconnectTip();
  base::Status invalidate(const BlockIndex* x);
  bool onMain(const BlockIndex* idx) const;

  // RandomX admission (write lock held). randomXAdmit answers whether
  // admitting the block means building a new seed cache.
  base::Result<bool> randomXAdmit(const types::Block& block, const BlockIndex* parent,
                                  int64_t now);
  RandomXClassified classifyRandomXLocked(const types::Block& block) const;
  void retryDeferredLocked();
  base::Error randomXPowError(const base::Error& err, const types::Hash& hash);

  mutable consensus::RWMutex mu_;
  mutable std::mutex listenMu_;
  const consensus::Params& p_;
  std::string dir_;
  std::unique_ptr<consensus::Chain> cc_;
  std::unique_ptr<store::BlockStore> st_;
  store::UtxoSet utxo_;
  std::vector<const BlockIndex*> main_;
  consensus::Registry registry_;
  orphanPool orphans_;
  std::unique_ptr<store::TxIndex> txidx_;
  // The index was empty at opening: loading builds it from the applied chain
  // once that is settled, and blocks connected before then are not added.
  bool buildTxIndex_ = false;
  Options opt_;
  std::vector<Listener*> listeners_;  // guarded by listenMu_
  std::vector<event> pending_;
  rxPolicy rx_;
  int64_t sinceSnap_ = 0;
  std::chrono::steady_clock::time_point lastSnap_;
  std::function<int64_t()> now_;
  eventDelivery delivery_;
  bool closed_ = false;
};

}  // namespace quarlex::chain
