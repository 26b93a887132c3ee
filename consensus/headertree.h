#pragma once
// The header tree: every known block header, the main chain chosen among
// them, a bounded pool of headers whose parent is not yet known, and the
// finality horizon below which the main chain never changes.
//
// The tree decides; it does not apply. Every change of the main chain is
// answered with two lists, the blocks to disconnect (old tip downwards) and
// the blocks to connect (upwards from the fork to the new tip), which the
// chain manager applies in that order. The main chain is the heaviest chain
// whose blocks all have their data stored and none is invalid; equal weights
// keep the block that entered the tree first.
//
// A block whose application failed for a reason of this node (its data or
// undo record could not be read or written) is set aside (MarkFailed): it
// and its descendants stop being candidates until the block is connected
// again (Connect of it or of a descendant) or the tree is rebuilt. It is not
// invalid.
//
// Finality is computed on the tip the chain manager reports as applied
// (SetAppliedTip), not on the tree's own tip: a block is only final once its
// transactions have been connected, so a block that fails them can still be
// invalidated.

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "consensus/block_index.h"
#include "consensus/headertree_parent.h"
#include "consensus/params.h"
#include "consensus/rwmutex.h"
#include "core/types/auxpow.h"
#include "core/types/hash.h"
#include "core/types/header.h"
#include "core/types/salted_hash.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

inline const base::Error ErrInvalidAncestor =
    base::Error::Fixed("chain: block or an ancestor is invalid");
inline const base::Error ErrReorgFinal =
    base::Error::Fixed("chain: reorg would disconnect a final block");
inline const base::Error ErrUnknownIndex = base::Error::Fixed("chain: unknown block index");
inline const base::Error ErrOrphanHeader =
    base::Error::Fixed("chain: orphan header (parent unknown)");

// Most headers the orphan pool holds; the oldest is evicted first.
inline constexpr size_t MaxOrphanHeaders = 1000;

// The outcome of accepting a header. A header already in the tree gives its
// node, with ErrInvalidAncestor when the node is marked invalid.
struct HeaderResult {
  const BlockIndex* Node = nullptr;
  base::Status Err;

  bool ok() const { return Err.has_value(); }
};

// A change of the main chain, in application order: disconnect Disconnected
// first to last (old tip downwards), then connect Connected first to last
// (upwards to the new tip). The lists can be non-empty together with an
// error (Invalidate refused by finality); they are to be applied then too.
struct ChainChange {
  std::vector<const BlockIndex*> Disconnected;
  std::vector<const BlockIndex*> Connected;
  base::Status Err;

  bool ok() const { return Err.has_value(); }
};

class Chain {
 public:
  // A tree holding only the network's genesis block, with its data. The
  // record must outlive the tree.
  explicit Chain(const consensus::Params& params);
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  const consensus::Params& Params() const { return p_; }

  // Queries (shared lock). Nodes stay valid as long as the tree.
  const BlockIndex* Tip() const;
  int64_t Height() const;
  const BlockIndex* Genesis() const;
  const BlockIndex* Get(const types::Hash& hash) const;
  // The main-chain node at height; nullptr below 0 or above the tip.
  const BlockIndex* AtHeight(int64_t height) const;
  // The heaviest valid header known, with or without data.
  const BlockIndex* BestHeader() const;
  // The highest final block; nullptr while nothing is final.
  const BlockIndex* LastFinal() const;
  // On the main chain and at or below the last final block.
  bool IsFinal(const BlockIndex* node) const;
  // Headers waiting in the orphan pool.
  size_t OrphanCount() const;

  // Accepts a header with every check: activation, the header rules against
  // the parent at time now, the merged-mining context and the proof of work.
  // A header whose parent is unknown is pooled (ErrOrphanHeader) and accepted
  // with the checks at its own now once the parent arrives.
  HeaderResult AcceptHeader(const types::Header& header, const types::AuxPow* proof, int64_t now);
  // Accepts a header from the node's own store: only the algorithm id is
  // checked. When the stored block's proof is given, the node's parent-chain
  // fields (with the RandomX seed) are taken from it, exactly as for a header
  // accepted with its proof.
  HeaderResult AcceptStoredHeader(const types::Header& header, const types::AuxPow* proof);

  // The node's block data is stored: completes data chains and moves the tip
  // to the heaviest eligible block. ErrReorgFinal: recorded, but the tip did
  // not move because the switch would cut below the last final block. A set
  // aside node, and every set aside ancestor, is a candidate again.
  ChainChange Connect(const BlockIndex* node);
  // Sets the node aside: it and its descendants leave the candidates and the
  // main chain, and the tip moves to the best remaining candidate. Genesis
  // and final main-chain blocks are refused with ErrReorgFinal.
  ChainChange MarkFailed(const BlockIndex* node);
  // The node is set aside (MarkFailed) and not connected again since.
  bool IsFailed(const BlockIndex* node) const;
  // Marks the node and its descendants invalid and moves to the best
  // remaining chain. Genesis and final main-chain blocks are refused.
  ChainChange Invalidate(const BlockIndex* node);

  // The chain manager has connected the transactions of the main chain up to
  // node. Finality is computed on it and never moves back.
  base::Status SetAppliedTip(const BlockIndex* node);
  // Sets the parent-chain fields of a node reloaded from the store without
  // its proof (the fields come from the stored block record).
  base::Status RestoreParentFields(const BlockIndex* node, const ParentTag& tag,
                                   const ProofParent& parent);

 private:
  struct orphanHeader {
    types::Header h;
    std::optional<types::AuxPow> aux;
    int64_t now = -1;  // the clock at arrival; -1 for a stored header
    // Kept apart from now: a checked header with a clock below zero must
    // still be checked when its parent arrives.
    bool checks = false;
  };

  // Steps of accepting one header; a linked header's waiting descendants are
  // taken by processOrphans afterwards. linked is set when a node was added.
  HeaderResult acceptOne(const types::Header& header, const types::AuxPow* proof, int64_t now,
                         bool checks, bool& linked);
  HeaderResult acceptHeader(const types::Header& header, const types::AuxPow* proof, int64_t now,
                            bool checks);
  base::Status checkHeader(const types::Header& header, const types::AuxPow* proof,
                           const BlockIndex* parent, int64_t now) const;
  BlockIndex* addIndex(const types::Header& header, const types::AuxPow* proof, BlockIndex* parent);
  void addOrphan(const types::Header& header, const types::AuxPow* proof, int64_t now, bool checks);
  std::optional<orphanHeader> takeOrphan(const types::Hash& hash, bool fromFIFO);
  void processOrphans(const types::Hash& hash);
  void propagateDataChain(BlockIndex* node);
  ChainChange activateBest();
  // The node or an ancestor above the main chain is set aside.
  bool underFailed(const BlockIndex* node) const;
  // A block with its data and its ancestors', valid, heavier than tip and not
  // under a set aside block: it may become the tip.
  bool mayLead(const BlockIndex* b, const BlockIndex* tip) const;
  // Whether a block may be invalidated or set aside: a known block that is
  // neither genesis nor final.
  base::Status mayTakeOut(const BlockIndex* n) const;
  void addCandidates(BlockIndex* root);
  BlockIndex* own(const BlockIndex* node) const;
  bool onMain(const BlockIndex* node) const;

  mutable RWMutex mu_;
  const consensus::Params& p_;
  BlockIndexArena arena_;
  BlockIndexMap index_{arena_};
  std::vector<BlockIndex*> main_;
  BlockIndex* bestHeader_ = nullptr;
  std::unordered_set<BlockIndex*> candidates_;
  std::unordered_map<types::Hash, orphanHeader, types::SaltedHash> orphans_;
  std::unordered_map<types::Hash, std::vector<types::Hash>, types::SaltedHash> byPrev_;
  std::deque<types::Hash> orphanFIFO_;
  uint64_t seq_ = 0;
  const BlockIndex* final_ = nullptr;
  // Set aside nodes (MarkFailed); never on the main chain.
  std::unordered_set<const BlockIndex*> failed_;
};

}  // namespace quarlex::consensus
