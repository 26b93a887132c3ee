// Following the chain and the memory pool: recording the transactions that
// concern the wallet, the catch-up at open and the resubmission of the
// wallet's own unconfirmed transactions.

#include <ctime>

#include "consensus/script.h"
#include "internal/base/format.h"
#include "node/wallet/wallet.h"

namespace quarlex::wallet {
namespace {

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

bool Wallet::paysWallet(const types::TxOut& out) const {
  auto pkh = consensus::ExtractP2PKH(out.ScriptPubKey);
  return pkh && keys_.contains(*pkh);
}

bool Wallet::addOursLocked(const types::Tx& tx, const types::Hash& txid) {
  bool any = false;
  for (size_t i = 0; i < tx.Outputs.size(); ++i) {
    if (!paysWallet(tx.Outputs[i])) continue;
    hist_.ours[types::OutPoint{txid, static_cast<uint32_t>(i)}] = tx.Outputs[i].Value;
    any = true;
  }
  return any;
}

bool Wallet::relevantLocked(const types::Tx& tx, const types::Hash& txid) {
  const bool pays = addOursLocked(tx, txid);
  if (pays || tx.IsCoinbase()) return pays;
  for (const types::TxIn& in : tx.Inputs) {
    if (hist_.ours.contains(in.Prev)) return true;
  }
  return false;
}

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

std::optional<histRec> Wallet::upsertLocked(const types::Tx& tx, const types::Hash& id,
                                            const consensus::BlockIndex* idx, bool fromMe) {
  auto it = hist_.txs.find(id);
  if (it != hist_.txs.end()) {
    const wtx& w = it->second;
    const bool samePlace = idx == nullptr ? !w.confirmed() : w.block == idx->Hash;
    if (samePlace && (w.fromMe || !fromMe)) return std::nullopt;
  } else {
    wtx w;
    w.tx = std::make_shared<const types::Tx>(tx);
    w.id = id;
    w.received = unixNow();
    it = hist_.txs.emplace(id, std::move(w)).first;
  }
  wtx& w = it->second;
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
  return hist_.rec(w);
}

base::Status Wallet::recordTx(const types::Tx& tx, const consensus::BlockIndex* idx, bool fromMe) {
  const types::Hash id = tx.TxID();
  std::lock_guard lk(mu_);
  (void)relevantLocked(tx, id);
  auto r = upsertLocked(tx, id, idx, fromMe);
  if (!r) return base::Ok();
  return hist_.write({*r}, fromMe);
}

void Wallet::AddMempoolTx(const types::Tx& tx) {
  const types::Hash id = tx.TxID();
  std::lock_guard lk(mu_);
  if (hist_.txs.contains(id) || !relevantLocked(tx, id)) return;
  if (auto r = upsertLocked(tx, id, nullptr, false)) (void)hist_.write({*r}, false);
}

void Wallet::connectLocked(const types::Block& block, const consensus::BlockIndex* idx) {
  std::vector<histRec> recs;
  for (const types::Tx& tx : block.Txs) {
    // Most transactions of a block are not the wallet's: tell so before
    // hashing them.
    if (!touchesLocked(tx)) continue;
    const types::Hash id = tx.TxID();
    (void)relevantLocked(tx, id);
    if (auto r = upsertLocked(tx, id, idx, false)) recs.push_back(std::move(*r));
  }
  hist_.tip = idx->Hash;
  hist_.tipH = idx->Height;
  recs.push_back(hist_.tipRec());
  (void)hist_.write(recs, false);
}

void Wallet::BlockConnected(const types::Block& block, const consensus::BlockIndex* idx) {
  std::lock_guard lk(mu_);
  connectLocked(block, idx);
}

void Wallet::BlockDisconnected(const types::Block& block, const consensus::BlockIndex* idx) {
  std::lock_guard lk(mu_);
  std::vector<histRec> recs;
  for (const types::Tx& tx : block.Txs) {
    const types::Hash id = tx.TxID();
    auto it = hist_.txs.find(id);
    if (it == hist_.txs.end() || it->second.block != idx->Hash) continue;
    if (auto r = upsertLocked(tx, id, nullptr, false)) recs.push_back(std::move(*r));
  }
  if (idx->Parent != nullptr) {
    hist_.tip = idx->Parent->Hash;
    hist_.tipH = idx->Parent->Height;
    recs.push_back(hist_.tipRec());
  }
  (void)hist_.write(recs, false);
}

void Wallet::rebuildOursLocked() {
  hist_.ours.clear();
  for (const auto& [id, w] : hist_.txs) addOursLocked(*w.tx, id);
}

base::Status Wallet::catchUp(bool fresh) {
  int64_t start = 1;
  {
    std::lock_guard lk(mu_);
    rebuildOursLocked();
    std::vector<histRec> recs;
    std::vector<const wtx*> gone;
    for (const wtx* w : hist_.sorted()) {
      if (w->confirmed() && !chain_->InMainChain(w->block)) gone.push_back(w);
    }
    for (const wtx* w : gone) {
      if (auto r = upsertLocked(*w->tx, w->id, nullptr, false)) recs.push_back(std::move(*r));
    }
    if (fresh) {
      const int64_t height = chain_->Height();
      if (const consensus::BlockIndex* tip = chain_->AtHeight(height)) {
        hist_.tip = tip->Hash;
        hist_.tipH = tip->Height;
        recs.push_back(hist_.tipRec());
      }
      start = height + 1;
    } else if (hist_.tipH >= 0 && chain_->InMainChain(hist_.tip)) {
      start = hist_.tipH + 1;
    }
    if (auto s = hist_.write(recs, true); !s) return s;
  }
  const int64_t pruned = chain_->PruneHeight();
  if (start <= pruned) {
    log_->Printf("wallet: history rescan cannot read pruned blocks %d to %d", start, pruned);
  }
  for (int64_t h = start; h <= chain_->Height(); ++h) {
    const consensus::BlockIndex* idx = chain_->AtHeight(h);
    if (idx == nullptr) break;
    auto block = chain_->GetBlock(idx->Hash);
    if (!block) continue;
    std::lock_guard lk(mu_);
    connectLocked(*block, idx);
  }
  return base::Ok();
}

int Wallet::ResubmitPending() {
  if (!pool_) return 0;
  std::vector<std::shared_ptr<const types::Tx>> pending;
  {
    std::lock_guard lk(mu_);
    for (const wtx* w : hist_.sorted()) {
      if (w->fromMe && !w->confirmed()) pending.push_back(w->tx);
    }
  }
  int added = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& tx : pending) {
      const types::Hash id = tx->TxID();
      bool inPool = pool_->Get(id) != nullptr;
      if (!inPool) inPool = pool_->Accept(*tx).has_value();
      if (!inPool) continue;
      std::lock_guard lk(mu_);
      if (sent_.insert(id).second) ++added;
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
    if (auto tx = pool_->Get(id)) out.push_back(std::move(tx));
  }
  return out;
}

}  // namespace quarlex::wallet
