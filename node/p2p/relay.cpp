// Relay of transactions and new tips, the per-peer set of known inventory,
// received transactions and the answer to "mempool".
#include "internal/base/format.h"
#include "node/p2p/server.h"

namespace quarlex::p2p {

namespace {
constexpr size_t kMaxKnown = 20'000;
}

bool Peer::knows(const types::Hash& h) const {
  std::lock_guard g(mu_);
  return known_.count(h) != 0;
}

void Peer::markKnown(const types::Hash& h) {
  std::lock_guard g(mu_);
  markKnownLocked(h);
}

// The caller holds mu_. known_ answers lookups and knownOrder_ keeps the order of arrival, so the
// two must change together. A hash already present keeps its old place.
void Peer::markKnownLocked(const types::Hash& h) {
  if (!known_.insert(h).second) return;
  knownOrder_.push_back(h);
  if (knownOrder_.size() > kMaxKnown) {
    // The 20,001st hash makes drop 20,001 / 2 = 10,000, so the oldest 10,000 go and 10,001 stay. A
    // forgotten hash may be announced to the peer again.
    const size_t drop = knownOrder_.size() / 2;
    for (size_t i = 0; i < drop; ++i) {
      known_.erase(knownOrder_.front());
      knownOrder_.pop_front();
    }
  }
}

void Server::RelayTx(const types::Tx& tx) {
  const types::Hash id = tx.TxID();
  const InvVect e{InvTypeTx, id};
  auto payload = std::make_shared<const base::Bytes>(EncodeInv(std::span(&e, 1)));
  for (const auto& p : Peers()) {
    if (p->knows(id)) continue;
    p->markKnown(id);
    p->sendShared(CmdInv, payload);
  }
}

void Server::BlockConnected(const types::Block& block, const consensus::BlockIndex*) {
  const types::Hash hash = block.Hash();
  const auto* tip = chain_->Tip();
  if (tip == nullptr || tip->Hash != hash) return;  // the tip has moved on
  const InvVect e{InvTypeBlock, hash};
  auto payload = std::make_shared<const base::Bytes>(EncodeInv(std::span(&e, 1)));
  for (const auto& p : Peers()) {
    if (p->knows(hash)) continue;
    p->markKnown(hash);
    p->sendShared(CmdInv, payload);
  }
}

void Peer::onTx(const types::Tx& tx) {
  const types::Hash id = tx.TxID();
  // Marked before ProcessTx, so that a relay following acceptance does not announce the
  // transaction back to its sender.
  markKnown(id);
  if (s_->mp_ == nullptr) return;
  auto r = s_->mp_->ProcessTx(tx, id_);
  if (r.Status) return;
  const base::Error& e = r.Status.error();
  if (e.Is(mempool::ErrOrphanTx)) {
    std::vector<InvVect> want;
    for (const auto& m : r.Missing) {
      // A parent in the pool or held as an orphan is not asked for again; when that covers them
      // all, no getdata goes out.
      if (!s_->mp_->Has(m) && !s_->mp_->HaveOrphan(m)) want.push_back(InvVect{InvTypeTx, m});
    }
    if (!want.empty()) send(CmdGetData, EncodeInv(want));
    return;
  }
  // Refusals that cost the sender nothing; an error not listed here adds 10 points.
  for (const auto* ok : {&mempool::ErrAlreadyInPool, &mempool::ErrMissingInputs,
                         &mempool::ErrAlreadyKnown, &mempool::ErrPoolConflict,
                         &mempool::ErrMinRelayFee, &mempool::ErrPoolFull,
                         &mempool::ErrNonStandard}) {
    if (e.Is(*ok)) return;
  }
  s_->Misbehave(*this, 10, "invalid tx: " + e.Message());
}

std::vector<base::Bytes> mempoolInv(const std::vector<types::Hash>& ids) {
  std::vector<base::Bytes> out;
  std::vector<InvVect> batch;
  for (const auto& id : ids) {
    batch.push_back(InvVect{InvTypeTx, id});
    if (batch.size() == MaxInvEntries) {
      out.push_back(EncodeInv(batch));
      batch.clear();
    }
  }
  // An empty list yields no payload at all, so "mempool" on an empty pool gets no inv.
  if (!batch.empty()) out.push_back(EncodeInv(batch));
  return out;
}

void Peer::onMempool() {
  if (s_->mp_ == nullptr) return;
  std::vector<types::Hash> ids;
  for (const auto& d : s_->mp_->Txs()) {
    markKnown(d.ID);
    ids.push_back(d.ID);
  }
  for (auto& payload : mempoolInv(ids)) {
    // Checked before each batch, so a large pool is not queued at once for a slow reader; false
    // ends the answer early.
    if (!waitSendRoom()) return;
    send(CmdInv, std::move(payload));
  }
}

}  // namespace quarlex::p2p
