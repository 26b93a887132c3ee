#pragma once
// The memory pool: the valid transactions that no connected block holds yet,
// with the standardness and fee rules that admit them, a byte budget that
// evicts the cheapest entries with their descendants, a small pool of orphan
// transactions waiting for their parents, and the reaction to connected and
// disconnected blocks.
//
// The pool starts no threads; it runs on its callers' threads. Lock order:
// rmu_ (disconnected blocks), then the chain view's reads, then mu_, then the
// unspent-output set's lock; mu_ before omu_. OnAccept runs with no pool lock
// held.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "consensus/block_index.h"
#include "core/types/block.h"
#include "core/types/hash.h"
#include "core/types/salted_hash.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "node/chain/listener.h"
#include "node/mempool/chain_view.h"

namespace quarlex::mempool {

// Refusals that the peer network and the JSON-RPC server tell apart.
inline const base::Error ErrAlreadyInPool = base::Error::Fixed("txn-already-in-mempool");
inline const base::Error ErrAlreadyKnown = base::Error::Fixed("txn-already-known");
inline const base::Error ErrMissingInputs = base::Error::Fixed("missing-inputs");
inline const base::Error ErrPoolConflict = base::Error::Fixed("txn-mempool-conflict");
inline const base::Error ErrMinRelayFee = base::Error::Fixed("min relay fee not met");
inline const base::Error ErrPoolFull = base::Error::Fixed("mempool full");
inline const base::Error ErrNonStandard = base::Error::Fixed("non-standard");
inline const base::Error ErrOrphanTx = base::Error::Fixed("orphan transaction (missing parents)");

// Largest serialization the pool admits or keeps as an orphan.
inline constexpr int64_t MaxStandardTxSize = 100'000;
// Smallest output value the pool relays.
inline constexpr int64_t DustLimit = 546;
inline constexpr std::chrono::minutes OrphanLifetime{20};

// A point in time on the wall clock (reported to users) with a monotonic
// reading (ages and expiry, immune to clock steps).
struct Instant {
  std::chrono::system_clock::time_point Wall;
  std::chrono::steady_clock::time_point Mono;
};
using Clock = std::function<Instant()>;
Instant SystemNow();

// One pool entry. The transaction is shared with the pool and never changed.
struct TxDesc {
  std::shared_ptr<const types::Tx> Tx;
  types::Hash ID{};
  int64_t Fee = 0;   // spent values minus output values
  int64_t Size = 0;  // serialized bytes
  Instant Added;

  // Base units per 1000 bytes, truncated.
  int64_t FeeRate() const { return Fee * 1000 / Size; }
};

// A transaction chosen for a block, with its fee.
struct SelectedTx {
  std::shared_ptr<const types::Tx> Tx;
  int64_t Fee = 0;
};

struct Selection {
  std::vector<SelectedTx> Txs;  // block order: parents before children
  int64_t Fees = 0;             // sum of the chosen fees
};

struct PoolInfo {
  size_t Count = 0;
  int64_t Bytes = 0;
};

// The answer of ProcessTx: with ErrOrphanTx, the missing parents to request.
struct ProcessResult {
  std::vector<types::Hash> Missing;
  base::Status Status;
};

// 76 a9 14 <20 bytes> 88 ac, exactly 25 bytes.
bool IsP2PKH(base::ByteView script);

class Mempool final : public chain::Listener {
 public:
  // An empty pool with the default settings. The view must outlive the pool.
  explicit Mempool(const ChainView& chain, Clock clock = SystemNow);
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // Settings: written while the node is assembled, before other threads use
  // the pool, and only read afterwards.
  int64_t MinRelayFee = 1000;  // base units per 1000 bytes
  int64_t MaxBytes = 67'108'864;
  std::chrono::nanoseconds Expiry = std::chrono::hours(72);
  std::function<void(const types::Tx&)> OnAccept;
  int64_t MaxOrphans = 100;  // below 1 counts as 1

  // Admits a transaction, reports it through OnAccept and admits the orphans
  // that waited for it (each reported too).
  base::Result<TxDesc> Accept(const types::Tx& tx);
  // Accept for a transaction from a peer; one whose parents are missing is
  // kept as that peer's orphan and answered with ErrOrphanTx and the list of
  // missing parents.
  ProcessResult ProcessTx(const types::Tx& tx, uint64_t peer);

  // Keeps tx as an orphan of peer; false when it is too large, a coinbase or
  // already held.
  bool AddOrphan(const types::Tx& tx, uint64_t peer);
  bool HaveOrphan(const types::Hash& id) const;
  size_t OrphanCount() const;
  void RemoveOrphansFrom(uint64_t peer);

  // Drops entries older than Expiry (with their descendants) and expired
  // orphans; returns how many entries and orphans it dropped, descendants
  // not counted.
  int64_t Expire();

  // Chain events, in the order the chain changed. The index is not used.
  void BlockConnected(const types::Block& block, const consensus::BlockIndex* index) override;
  void BlockDisconnected(const types::Block& block, const consensus::BlockIndex* index) override;

  bool Has(const types::Hash& id) const;
  std::shared_ptr<const types::Tx> Get(const types::Hash& id) const;
  std::optional<TxDesc> Desc(const types::Hash& id) const;
  // Whether an entry spends the outpoint.
  bool IsSpent(const types::OutPoint& o) const;
  // Every entry, in no fixed order.
  std::vector<TxDesc> Txs() const;
  // The fee rate and size of every entry, in no fixed order: what a fee
  // estimate reads, without copying the entries.
  struct RateSize {
    int64_t Rate = 0;  // FeeRate()
    int64_t Size = 0;
  };
  std::vector<RateSize> Rates() const;
  PoolInfo Info() const;

  // The best entries whose sizes add up to at most maxBytes, final for the
  // block on top of the current tip, parents before children.
  Selection SelectForBlock(int64_t maxBytes) const;
  // The same for a block of the given height whose lock times are judged
  // against lockTime (the parent's median time past).
  Selection SelectForBlock(int64_t maxBytes, int64_t height, int64_t lockTime) const;

 private:
  struct entry {
    TxDesc desc;
    // For each input whose previous transaction is in the pool, that txid
    // (input order; a parent spent twice is listed twice).
    std::vector<types::Hash> parents;
    uint32_t slot = 0;  // index into slots_ while in the pool
  };
  // What eviction and selection read of an entry, kept in one dense array so
  // that a scan of a full pool does not chase a pointer per entry.
  struct slot {
    int64_t rate = 0;   // FeeRate()
    int64_t added = 0;  // monotonic admission time, in clock ticks
    int64_t size = 0;
    int64_t fee = 0;
    const entry* e = nullptr;  // null while the slot is free
    bool alwaysFinal = false;  // no lock time applies
  };
  struct orphan {
    types::Tx tx;
    uint64_t peer = 0;
    std::chrono::steady_clock::time_point expires;
  };

  base::Result<TxDesc> accept(const types::Tx& tx);
  void add(entry e);
  void removeLocked(const types::Hash& id, bool withDescendants);
  void evict();
  std::vector<types::Hash> missingParents(const types::Tx& tx) const;
  int64_t expireOrphansLocked(std::chrono::steady_clock::time_point now);
  void removeOrphanLocked(const types::Hash& id);
  void resolveOrphans(const types::Hash& id);
  void blockConnected(const types::Block& block, const std::vector<types::Hash>& ids);
  bool hasOrphansOf(const types::Hash& prev) const;
  void settleReorg();
  void settleLocked();
  void dropUnbackedLocked(int64_t height, const consensus::Params& params,
                          const store::UtxoSet& utxo);

  const ChainView& chain_;
  const Clock clock_;

  mutable std::shared_mutex mu_;
  std::unordered_map<types::Hash, entry, types::SaltedHash> pool_;
  std::unordered_map<types::OutPoint, types::Hash, types::SaltedHash> spends_;
  int64_t bytes_ = 0;
  std::vector<slot> slots_;
  std::vector<uint32_t> freeSlots_;

  mutable std::mutex omu_;
  std::unordered_map<types::Hash, orphan, types::SaltedHash> orphans_;
  std::unordered_map<types::Hash, std::unordered_set<types::Hash, types::SaltedHash>,
                     types::SaltedHash>
      orphByPrev_;

  // Blocks taken off the chain whose transactions are still to be offered
  // back, most recently disconnected first. The chain queues a
  // reorganisation's disconnections before its connections, and the pool
  // settles once the run of disconnections ends: at the next connection, or
  // when the last disconnected block's parent is the applied tip.
  std::mutex rmu_;
  std::vector<types::Block> disconnected_;
  // Transactions of the last settled run that lacked inputs. A run can be
  // settled before it is complete (Expire on another thread, between two
  // disconnections of one delivery); their parents may then be in the rest of
  // the run, so they are offered once more after the next run.
  std::vector<types::Tx> offerAgain_;
};

}  // namespace quarlex::mempool
