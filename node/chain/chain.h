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
#include <span>
#include <string>
#include <utility>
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
// Blocks under the applied tip whose data and undo records are read back
// at opening, at least; the finality depth when that is larger.
inline constexpr int64_t VerifyDepth = 6;
// Unreadable blocks an opening sets aside before it gives up.
inline constexpr int MaxUnreadableBlocks = 64;
// Blocks whose writes no caller waits on reach the disk in groups. Blocks
// from peers: a group is flushed once it holds this many blocks or is this
// old, and sooner when a block a caller waits on, a snapshot or Close comes
// first. The rebuild at opening is one group, flushed before its snapshot.
inline constexpr int64_t GroupFlushBlocks = 128;
inline constexpr std::chrono::milliseconds GroupFlushInterval{1000};

// Whether a submitter waits on its block being on disk.
enum class Durability {
  // Everything written so far is flushed to disk before ProcessBlock
  // returns: the caller acknowledges the block (submitblock, mining).
  Flushed,
  // No caller waits on the block (a peer's): its writes join a group.
  Grouped,
};

struct Options {
  int64_t PruneTarget = 0;   // bytes; <= 0 keeps all block data
  bool NoTxIndex = false;    // neither open nor maintain the transaction index
  int64_t MaxBlockFile = 0;  // largest payload file; <= 0: the store's default
  bool NoSync = false;       // skip the flushes to disk
};

class inputCheckPool;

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
  // this thread after the lock is released. With Durability::Flushed the
  // block's writes (and those of earlier grouped blocks) are on disk when it
  // returns; a failed flush is returned as an error. A block that could not
  // be connected because of a local fault (a write or read of this node) is
  // set aside, not invalid: submitted again it is tried again, not reported
  // as a duplicate.
  base::Status ProcessBlock(const types::Block& block, Durability durability = Durability::Flushed);

  // Checks the block's proof of work and merged-mining proof without the
  // chain's lock, on any thread, ahead of ProcessBlock: passes are remembered
  // in the proof memo, where ProcessBlock finds them instead of hashing under
  // its lock. The outcome is advisory (consensus::PrecheckBlockPow): the block
  // still goes to ProcessBlock, which reports a failure as it always does.
  base::Result<bool> PrecheckProof(const types::Block& block) const;

  // Replaces the clock (whole Unix seconds) that judges block times.
  void SetNow(std::function<int64_t()> now);
  // Threads that run the signature checks of one block, the connecting
  // thread included (1: all in line); at least 1. The default is the usable
  // processors, at most 16. For tests and benchmarks.
  void SetCheckThreads(int threads);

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
  // thread after the lock is released. It also flushes a group of block
  // writes still waiting (the peer manager calls it every few seconds, which
  // bounds how long a group's last blocks stay off the disk).
  void RetryDeferredRandomX();
  // The policy's counters (write lock: reading them refills the bucket).
  chain::RandomXStats RandomXStats();

  // ---- Queries and views (queries.cpp) ----
  // The read-locked ones wait while a block is processed; on a thread inside
  // Locked they use the hold it already has instead of taking the lock again.
  // Lists are fresh copies owned by the caller.

  // The header tree knows hash and its node is the applied main-chain entry
  // at its height.
  bool InMainChain(const types::Hash& hash) const;
  // Stored, known invalid, or waiting in the orphan-block pool.
  bool IsKnown(const types::Hash& hash) const;
  // The node when the block's data is stored and it is not invalid.
  const BlockIndex* HaveBlock(const types::Hash& hash) const;
  // The applied tip and the nine blocks below it, then steps doubling from
  // 2, always ending with genesis.
  std::vector<types::Hash> Locator() const;
  // Height of the first listed hash on the applied main chain; 0 when none is.
  int64_t FindLocatorFork(std::span<const types::Hash> locator) const;
  // Headers of the applied main chain from start + 1 upwards, at most
  // maxCount, ending after the one whose hash is stop.
  std::vector<types::Header> MainHeaders(int64_t start, int maxCount,
                                         const types::Hash& stop) const;
  // Hashes of the applied main chain from start upwards, at most count;
  // empty when start is below 0 or above the tip.
  std::vector<types::Hash> MainChainHashes(int64_t start, int count) const;
  // Compact target and reward of the next block of algo on the applied tip.
  uint32_t NextBits(int algo) const;
  int64_t NextReward(int algo) const;
  // Runs fn with the applied tip under one read hold, so that several values
  // describe the same tip; the hold ends when fn returns or throws. fn must
  // not submit blocks, close the chain or replace its clock.
  void Locked(const std::function<void(const BlockIndex*)>& fn) const;

  // A confirmed transaction and the block that holds it.
  struct ConfirmedTx {
    types::Tx Tx;
    const BlockIndex* Block = nullptr;
  };
  // Through the transaction index; store::ErrNotFound without an index, for
  // an unindexed txid and for a block no longer on the applied main chain.
  base::Result<ConfirmedTx> FindTx(const types::Hash& txid) const;
  // The applied tip is more than a day older than the clock.
  bool InitialDownload() const;

  // Without the chain's lock; they may see the store or the header tree ahead
  // of the applied main chain.
  base::Result<types::Block> GetBlock(const types::Hash& hash) const;
  // Whether the block is final, and its node; (false, none) when unknown.
  std::pair<bool, const BlockIndex*> IsFinal(const types::Hash& hash) const;
  // The header tree's heaviest valid header (data or not); may be ahead of Tip.
  const BlockIndex* BestHeader() const { return cc_->BestHeader(); }
  const BlockIndex* LastFinal() const { return cc_->LastFinal(); }
  int64_t DiskUsage() const { return st_->DiskUsage(); }
  // Highest pruned height; -1 when nothing is pruned.
  int64_t PruneHeight() const { return st_->PruneHeight(); }
  bool Pruning() const { return opt_.PruneTarget > 0; }
  bool TxIndexEnabled() const { return txidx_ != nullptr; }

 private:
  // A shared hold on mu_, or nothing on a thread inside this chain's Locked
  // (which holds it already). Every read-locked query takes mu_ this way.
  class readLock {
   public:
    explicit readLock(const Chain& c);
    ~readLock();
    readLock(const readLock&) = delete;
    readLock& operator=(const readLock&) = delete;

   private:
    consensus::RWMutex* mu_;
  };
  // ---- end of queries and views ----

 public:
  const std::shared_ptr<Logger> Log;

 private:
  // A failure while applying the tree's choice. bad names the block whose
  // rules failed; it is null for local faults (storage) and for failures
  // that no block is to blame for. failed names the block that could not be
  // connected because of a local fault (its data unreadable, its undo record
  // not written): it is set aside, not marked invalid.
  struct applyResult {
    const BlockIndex* bad = nullptr;
    const BlockIndex* failed = nullptr;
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
  // One pass of loading the state from the store; fails with unreadable_
  // set when a block's data cannot be read.
  base::Status loadOnce(int64_t& replayed);
  // Forgets everything a failed loading pass built.
  void resetLoaded();
  // Takes the outcome of loading the snapshot file into the set.
  base::Status recoverFromSnapshot(const base::Status& loaded);
  // Reads back the data and undo records of the top of the applied chain
  // and checks that every block above the last final one has its undo.
  base::Status verifyApplied();
  base::Status syncToConsensus();
  base::Status loadTxIndex();
  base::Status saveSnapshot();
  // The transaction index: the height of the first applied block it lacks,
  // counting from the last block it indexed (from genesis when none).
  int64_t firstUnindexed(const BlockIndex* last) const;
  // The index's own tip in the header tree; none when it has none.
  const BlockIndex* txTip() const;
  // Indexes the applied blocks from firstUnindexed(last) upwards; cur (with
  // its bytes) is the applied tip when the caller has it at hand.
  base::Status catchUpTxIndex(const BlockIndex* last, const types::Block* cur,
                              base::ByteView curBytes);
  // The index holds the block's coinbase under that block.
  bool txIndexHolds(const BlockIndex* idx) const;

  // The block road (write lock held).
  base::Status processBlock(const types::Block& block);
  void processOrphans(const types::Hash& hash);
  void maybeSnapshot();
  base::Status prune();
  int64_t pruneLimit() const;
  void finishSubmission(std::unique_lock<consensus::RWMutex>& lock);
  // Grouped flushes (write lock held): groupWrote counts a block of the
  // current group and flushes the group when it is full or old;
  // flushStore flushes whatever waits.
  void groupWrote();
  base::Status flushStore();

  // Connecting and disconnecting (write lock held). applyToTree sets aside
  // each block that fails for a local fault and applies the tree's next
  // choice, so that the tree never waits on such a block; it returns the
  // first failure.
  applyResult applyToTree();
  applyResult applyOnce();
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
  // Opening runs: connected blocks are indexed once the applied chain is
  // settled, not one by one.
  bool loading_ = false;
  // A block whose data could not be read while opening.
  struct unreadableBlock {
    types::Hash hash;
    int64_t height = 0;
    base::Error err;
    // On the snapshot's chain: setting it aside means rebuilding the set.
    bool applied = false;
  };
  std::optional<unreadableBlock> unreadable_;
  // The tip of the snapshot found at opening.
  std::optional<std::pair<types::Hash, int64_t>> snapTip_;
  Options opt_;
  std::vector<Listener*> listeners_;  // guarded by listenMu_
  std::vector<event> pending_;
  rxPolicy rx_;
  int64_t sinceSnap_ = 0;
  // Blocks of the group waiting for a flush, and when the group began.
  int64_t groupBlocks_ = 0;
  std::chrono::steady_clock::time_point groupSince_;
  std::chrono::steady_clock::time_point lastSnap_;
  std::function<int64_t()> now_;
  eventDelivery delivery_;
  bool closed_ = false;
  // The signature-check pool of connectBlock, made at its first use.
  int checkThreads_;
  std::unique_ptr<inputCheckPool> checks_;
};

}  // namespace quarlex::chain
