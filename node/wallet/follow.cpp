// Following the chain and the memory pool: recording the transactions that
// concern the wallet, the catch-up at open and the resubmission of the
// wallet's own unconfirmed transactions.

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "consensus/script.h"
#include "internal/base/format.h"
#include "node/wallet/wallet.h"

namespace quarlex::wallet {
namespace {

// Keeps the wallet's transactions in step with blocks and the pool, in memory and in the history
// log. addOursLocked enters a transaction's outputs in hist_.ours and coins_, upsertLocked then
// stores where it stands and has placeLocked adjust coins_ and pending_, and flushLocked appends
// the changed records. The methods ending in Locked work on this shared state and expect the
// caller to hold mu_. catchUp must rebuild the sets from the loaded records before it reads
// blocks; ResubmitPending and PendingTxs work from pending_ and sent_.
int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// Matches P2PKH scripts against keys_; an output with another script form counts as not the
// wallet's.
bool Wallet::paysWallet(const types::TxOut& out) const {
  auto pkh = consensus::ExtractP2PKH(out.ScriptPubKey);
  return pkh && keys_.contains(*pkh);
}

// Returns true if an output pays the wallet, also when it was already known.
bool Wallet::addOursLocked(const types::Tx& tx, const types::Hash& txid) {
  bool any = false;
  for (size_t i = 0; i < tx.Outputs.size(); ++i) {
    if (!paysWallet(tx.Outputs[i])) continue;
    const types::OutPoint op{txid, static_cast<uint32_t>(i)};
    // Just the first sighting makes a coin: a transaction seen again may have had this output
    // spent since, and inserting it once more would bring the spent coin back.
    if (hist_.ours.try_emplace(op, tx.Outputs[i].Value).second) coins_.insert(op);
    any = true;
  }
  return any;
}

// Not a pure test: it registers the outputs that pay the wallet as it goes, so callers that
// already know the answer still call it for that effect.
bool Wallet::relevantLocked(const types::Tx& tx, const types::Hash& txid) {
  const bool pays = addOursLocked(tx, txid);
  if (pays || tx.IsCoinbase()) return pays;
  for (const types::TxIn& in : tx.Inputs) {
    if (hist_.ours.contains(in.Prev)) return true;
  }
  return false;
}

// Gives the same answer as relevantLocked, but changes nothing and needs no transaction id.
bool Wallet::touchesLocked(const types::Tx& tx) const {
  for (const types::TxOut& out : tx.Outputs) {
    if (paysWallet(out)) return true;
  }
  if (tx.IsCoinbase()) return false;
  for (const types::TxIn& in : tx.Inputs) {
    if (hist_.ours.contains(in.Prev)) return true;
  }
  return false;
}

bool Wallet::spendsOursLocked(const types::Tx& tx) const {
  if (tx.IsCoinbase()) return false;
  for (const types::TxIn& in : tx.Inputs) {
    if (hist_.ours.contains(in.Prev)) return true;
  }
  return false;
}

// Expects w in its new state and wasConfirmed from before the change. A move from one block to
// another leaves coins_ alone, as the inputs are spent either way. Inputs of an unconfirmed
// payment stay in coins_, so that set alone does not tell a free coin from one a pending payment
// uses.
void Wallet::placeLocked(const wtx& w, bool wasConfirmed) {
  if (!w.tx->IsCoinbase() && w.confirmed() != wasConfirmed) {
    // A confirmed transaction's inputs are spent on the main chain; once it
    // is unconfirmed again they are coins of the wallet again.
    for (const types::TxIn& in : w.tx->Inputs) {
      if (w.confirmed()) {
        // Inputs that were never the wallet's are simply not found here; the way back needs the
        // check against ours, or foreign outputs would become coins.
        coins_.erase(in.Prev);
      } else if (hist_.ours.contains(in.Prev)) {
        coins_.insert(in.Prev);
      }
    }
  }
  if (w.fromMe && !w.confirmed()) {
    pending_.insert(w.id);
  } else {
    pending_.erase(w.id);
  }
}

// Stores the transaction as confirmed in idx, or as unconfirmed when idx is null, and returns
// whether a record changed and has to be written. The outputs must be registered beforehand, since
// this does not do it.
bool Wallet::upsertLocked(const types::Tx& tx, const types::Hash& id,
                          const consensus::BlockIndex* idx, bool fromMe) {
  auto it = hist_.txs.find(id);
  bool wasConfirmed = false;
  if (it != hist_.txs.end()) {
    const wtx& w = it->second;
    const bool samePlace = idx == nullptr ? !w.confirmed() : w.block == idx->Hash;
    // A repeat is dropped unless it adds the own mark: a payment first seen through AddMempoolTx
    // and then recorded with fromMe true still passes, although its place is the same.
    if (samePlace && (w.fromMe || !fromMe)) return false;
    wasConfirmed = w.confirmed();
  } else {
    wtx w;
    w.tx = std::make_shared<const types::Tx>(tx);
    w.id = id;
    // Set once at first sight; later moves between blocks and the pool keep it, so the order by
    // time received stays stable.
    w.received = unixNow();
    it = hist_.txs.emplace(id, std::move(w)).first;
  }
  wtx& w = it->second;
  // The mark is only ever set here, so a block or reorganisation passing false does not take it
  // away.
  if (fromMe) w.fromMe = true;
  if (idx != nullptr) {
    w.block = idx->Hash;
    w.height = idx->Height;
    w.blockTime = idx->Header.Time;
  } else {
    w.block = types::Hash{};
    w.height = 0;
    w.blockTime = 0;
  }
  placeLocked(w, wasConfirmed);
  return true;
}

// Writes the current state of the given transactions, plus the tip if asked for or still owed from
// a failed append.
base::Status Wallet::flushLocked(const std::vector<types::Hash>& ids, bool tip, bool sync) {
  std::vector<histRec> recs;
  recs.reserve(hist_.dirty.size() + ids.size() + 1);
  // Records that failed to go out before come first: each carries the
  // transaction's current state, so the file catches up with memory.
  for (const types::Hash& id : hist_.dirty) {
    if (auto it = hist_.txs.find(id); it != hist_.txs.end()) recs.push_back(hist_.rec(it->second));
  }
  for (const types::Hash& id : ids) {
    // Already added by the loop above, with the same current state.
    if (hist_.dirty.contains(id)) continue;
    if (auto it = hist_.txs.find(id); it != hist_.txs.end()) recs.push_back(hist_.rec(it->second));
  }
  const bool withTip = tip || hist_.behind;
  // The tip goes last: opening the log stops at the first damaged frame, so a torn append can lose
  // the tip but cannot keep it without the records it covers.
  if (withTip) recs.push_back(hist_.tipRec());
  auto s = hist_.write(recs, sync);
  if (!s) {
    // The file keeps its last good tip: a restart catches up from there, and
    // the next append that succeeds carries these records and the tip.
    for (const types::Hash& id : ids) hist_.dirty.insert(id);
    if (withTip) hist_.behind = true;
    return s;
  }
  hist_.dirty.clear();
  if (withTip) hist_.behind = false;
  return s;
}

// An own payment is synced to disk before this returns, and a failed append is reported to the
// caller.
base::Status Wallet::recordTx(const types::Tx& tx, const consensus::BlockIndex* idx, bool fromMe) {
  const types::Hash id = tx.TxID();
  std::lock_guard lk(mu_);
  (void)relevantLocked(tx, id);
  if (!upsertLocked(tx, id, idx, fromMe)) return base::Ok();
  return flushLocked({id}, false, fromMe);
}

void Wallet::AddMempoolTx(const types::Tx& tx) {
  const types::Hash id = tx.TxID();
  std::lock_guard lk(mu_);
  // A known transaction must stop here: upsertLocked with a null index would turn a confirmed one
  // back into an unconfirmed one.
  if (hist_.txs.contains(id) || !relevantLocked(tx, id)) return;
  // The result can be dropped because a failed append leaves the id in hist_.dirty for the next
  // flush.
  if (upsertLocked(tx, id, nullptr, false)) (void)flushLocked({id}, false, false);
}

// Goes through the block in order, so a transaction spending an output created earlier in the same
// block finds it in ours. Connecting the same block again changes no transaction and adds one tip
// record.
void Wallet::connectLocked(const types::Block& block, const consensus::BlockIndex* idx) {
  std::vector<types::Hash> ids;
  for (const types::Tx& tx : block.Txs) {
    // Most transactions of a block are not the wallet's: tell so before
    // hashing them.
    if (!touchesLocked(tx)) continue;
    const types::Hash id = tx.TxID();
    (void)relevantLocked(tx, id);
    if (upsertLocked(tx, id, idx, false)) ids.push_back(id);
  }
  hist_.tip = idx->Hash;
  hist_.tipH = idx->Height;
  if (auto s = flushLocked(ids, true, false); !s) {
    log_->Printf("wallet: history append failed at height %d, catching up later: %v",
                 idx->Height, s.error());
  }
}

void Wallet::BlockConnected(const types::Block& block, const consensus::BlockIndex* idx) {
  std::lock_guard lk(mu_);
  connectLocked(block, idx);
}

void Wallet::BlockDisconnected(const types::Block& block, const consensus::BlockIndex* idx) {
  std::lock_guard lk(mu_);
  std::vector<types::Hash> ids;
  for (const types::Tx& tx : block.Txs) {
    const types::Hash id = tx.TxID();
    auto it = hist_.txs.find(id);
    // Records that stand in another block or are already unconfirmed stay as they are.
    if (it == hist_.txs.end() || it->second.block != idx->Hash) continue;
    if (upsertLocked(tx, id, nullptr, false)) ids.push_back(id);
  }
  bool tip = false;
  // A block without a parent leaves the tip where it was, and no tip record is asked for.
  if (idx->Parent != nullptr) {
    hist_.tip = idx->Parent->Hash;
    hist_.tipH = idx->Parent->Height;
    tip = true;
  }
  if (auto s = flushLocked(ids, tip, false); !s) {
    log_->Printf("wallet: history append failed at height %d, catching up later: %v",
                 idx->Height, s.error());
  }
}

// Needs two passes: if a spender were placed before the transaction it spends from was registered,
// the later insert would make the spent output a coin again. Passing false as the earlier state
// makes each confirmed transaction take its inputs out of coins_.
void Wallet::rebuildOursLocked() {
  hist_.ours.clear();
  coins_.clear();
  pending_.clear();
  for (const auto& [id, w] : hist_.txs) addOursLocked(*w.tx, id);
  for (const auto& [id, w] : hist_.txs) placeLocked(w, false);
}

// Brings the loaded history up to the chain. With fresh it starts at the current tip without
// reading older blocks; otherwise it goes on after the stored tip, or from height 1 when full is
// set or that tip is unset or off the main chain. With a stored tip at 3 and a chain at 5, it
// reads blocks 4 and 5.
base::Status Wallet::catchUp(bool fresh, bool full) {
  int64_t start = 1;
  {
    std::lock_guard lk(mu_);
    rebuildOursLocked();
    std::vector<types::Hash> ids;
    std::vector<const wtx*> gone;
    for (const wtx* w : hist_.sorted()) {
      // Blocks may have been reorganised away while the wallet was down, without a
      // BlockDisconnected call; their transactions go back to unconfirmed.
      if (w->confirmed() && !chain_->InMainChain(w->block)) gone.push_back(w);
    }
    for (const wtx* w : gone) {
      if (upsertLocked(*w->tx, w->id, nullptr, false)) ids.push_back(w->id);
    }
    // Only the wallet signs for its coins: an unconfirmed transaction that
    // spends them is its own, also when a stop came between the pool taking
    // it and the record that says so.
    std::vector<const wtx*> own;
    // Runs after the step above, so transactions that have just lost their block are looked at
    // too.
    for (const auto& [id, w] : hist_.txs) {
      if (!w.fromMe && !w.confirmed() && spendsOursLocked(*w.tx)) own.push_back(&w);
    }
    for (const wtx* w : own) {
      if (upsertLocked(*w->tx, w->id, nullptr, true)) ids.push_back(w->id);
    }
    bool tip = false;
    if (fresh) {
      const int64_t height = chain_->Height();
      if (const consensus::BlockIndex* t = chain_->AtHeight(height)) {
        hist_.tip = t->Hash;
        hist_.tipH = t->Height;
        tip = true;
      }
      start = height + 1;
    } else if (!full && hist_.tipH >= 0 && chain_->InMainChain(hist_.tip)) {
      start = hist_.tipH + 1;
    }
    // A failure here ends the catch-up, whereas connectLocked just logs a failed append in the
    // loop below.
    if (auto s = flushLocked(ids, tip, true); !s) return s;
  }
  const int64_t pruned = chain_->PruneHeight();
  if (start <= pruned) {
    log_->Printf("wallet: history rescan cannot read pruned blocks %d to %d", start, pruned);
  }
  // The height is read anew each round, so blocks that arrive during the scan are covered. mu_ is
  // taken per block, not for the whole scan.
  for (int64_t h = start; h <= chain_->Height(); ++h) {
    const consensus::BlockIndex* idx = chain_->AtHeight(h);
    if (idx == nullptr) break;
    auto block = chain_->GetBlock(idx->Hash);
    // An unreadable block, such as a pruned one, is passed over, and the next readable block moves
    // the tip beyond it.
    if (!block) continue;
    std::lock_guard lk(mu_);
    connectLocked(*block, idx);
  }
  return base::Ok();
}

std::vector<std::shared_ptr<const types::Tx>> Wallet::pendingOrderLocked() const {
  std::vector<const wtx*> own;
  own.reserve(pending_.size());
  for (const types::Hash& id : pending_) {
    if (auto it = hist_.txs.find(id); it != hist_.txs.end()) own.push_back(&it->second);
  }
  // History order first (all unconfirmed: by time received, then id bytes).
  std::sort(own.begin(), own.end(), [](const wtx* a, const wtx* b) {
    if (a->received != b->received) return a->received < b->received;
    // The ids are compared as plain bytes, which settles ties between payments received in the
    // same second.
    return static_cast<const std::array<uint8_t, 32>&>(a->id) <
           static_cast<const std::array<uint8_t, 32>&>(b->id);
  });
  // Then every payment after the pending payments whose outputs it spends:
  // the earliest in history order among those whose parents are placed.
  std::unordered_map<types::Hash, size_t> pos;
  for (size_t i = 0; i < own.size(); ++i) pos.emplace(own[i]->id, i);
  std::vector<std::vector<size_t>> children(own.size());
  std::vector<size_t> waiting(own.size(), 0);
  for (size_t i = 0; i < own.size(); ++i) {
    // A set, because a payment may spend several outputs of one parent: waiting must count that
    // parent once, as it is taken off once below.
    std::unordered_set<size_t> parents;
    for (const types::TxIn& in : own[i]->tx->Inputs) {
      auto p = pos.find(in.Prev.TxID);
      if (p != pos.end() && p->second != i) parents.insert(p->second);
    }
    waiting[i] = parents.size();
    for (size_t p : parents) children[p].push_back(i);
  }
  // Smallest index first, which keeps history order among the payments that are ready. If a child
  // was received at 100 and its parent at 200, the child has index 0 but waits for 1, so the
  // parent comes out first.
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
  for (size_t i = 0; i < own.size(); ++i) {
    if (waiting[i] == 0) ready.push(i);
  }
  std::vector<std::shared_ptr<const types::Tx>> out;
  out.reserve(own.size());
  while (!ready.empty()) {
    const size_t i = ready.top();
    ready.pop();
    out.push_back(own[i]->tx);
    for (size_t c : children[i]) {
      if (--waiting[c] == 0) ready.push(c);
    }
  }
  return out;
}

// Returns how many payments entered sent_ in this call, including ones the pool already held; a
// second call with nothing new returns 0.
int Wallet::ResubmitPending() {
  if (!pool_) return 0;
  std::vector<std::shared_ptr<const types::Tx>> pending;
  {
    // The lock covers just the copy, and the pool is called without it; the shared pointers keep
    // the transactions alive meanwhile.
    std::lock_guard lk(mu_);
    pending = pendingOrderLocked();
  }
  std::vector<types::Hash> ids;
  ids.reserve(pending.size());
  for (const auto& tx : pending) ids.push_back(tx->TxID());
  std::vector<bool> placed(pending.size(), false);
  int added = 0;
  // Rounds in dependency order until one takes nothing new: a payment the
  // pool refused while a parent was missing gets in once the parent has.
  for (bool progress = true; progress;) {
    progress = false;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (placed[i]) continue;
      bool inPool = pool_->Get(ids[i]) != nullptr;
      if (!inPool && pool_->Accept(*pending[i])) {
        inPool = true;
        progress = true;
      }
      if (!inPool) continue;
      placed[i] = true;
      std::lock_guard lk(mu_);
      if (sent_.insert(ids[i]).second) ++added;
    }
  }
  return added;
}

std::vector<std::shared_ptr<const types::Tx>> Wallet::PendingTxs() {
  if (!pool_) return {};
  std::vector<types::Hash> ids;
  {
    std::lock_guard lk(mu_);
    ids.assign(sent_.begin(), sent_.end());
  }
  std::vector<std::shared_ptr<const types::Tx>> out;
  for (const types::Hash& id : ids) {
    // Ids stay in sent_ after the pool has dropped the transaction; those are left out of the
    // result.
    if (auto tx = pool_->Get(id)) out.push_back(std::move(tx));
  }
  return out;
}

}  // namespace quarlex::wallet
