// Views of the history's transactions: confirmations, trust, the net
// amount, the fee and one detail line per output that matters.

#include "consensus/address.h"
#include "consensus/script.h"
#include "node/wallet/wallet.h"

namespace quarlex::wallet {

// The caller holds mu_. A transaction that spends at least one known output of the wallet is shown
// from the sender's side, any other from the receiver's.
TxInfo Wallet::infoLocked(const wtx& w) const {
  TxInfo info;
  info.ID = w.id;
  info.Tx = w.tx;
  info.Received = w.received;
  info.Coinbase = w.tx->IsCoinbase();
  if (w.confirmed()) {
    info.BlockHash = w.block;
    info.BlockHeight = w.height;
    info.BlockTime = w.blockTime;
    // The block itself counts: at chain height 100, a transaction in block 100 has 1 confirmation
    // and one in block 98 has 3.
    info.Confirmations = chain_->Height() - w.height + 1;
    info.Trusted = true;
  } else {
    // Without a pool, or once the pool has dropped the transaction, an unconfirmed one is not
    // trusted.
    info.Trusted = w.fromMe && pool_ && pool_->Get(w.id) != nullptr;
  }
  const types::Tx& tx = *w.tx;
  int64_t in = 0;
  if (!info.Coinbase) {
    for (const types::TxIn& i : tx.Inputs) {
      auto it = hist_.ours.find(i.Prev);
      if (it != hist_.ours.end()) in += it->second;
    }
  }
  int64_t out = 0;
  for (const types::TxOut& o : tx.Outputs) out += o.Value;

  const consensus::Params& params = chain_->Params();
  // The key is null both for a script that is not P2PKH, where the address is empty too, and for
  // an address that is not the wallet's.
  auto addressOf = [&](const types::TxOut& o) -> std::pair<std::string, const key*> {
    auto pkh = consensus::ExtractP2PKH(o.ScriptPubKey);
    if (!pkh) return {std::string(), nullptr};
    return {consensus::EncodeAddress(*pkh, params), keyOf(*pkh)};
  };
  auto labelOf = [&](const std::string& addr) {
    auto it = labels_.find(addr);
    return it == labels_.end() ? std::string() : it->second;
  };

  if (in > 0) {
    // Inputs of others are missing from in, so the difference can be negative; it then counts as
    // no fee.
    const int64_t fee = in - out > 0 ? in - out : 0;
    info.Fee = -fee;
    int64_t mine = 0;
    for (size_t i = 0; i < tx.Outputs.size(); ++i) {
      const types::TxOut& o = tx.Outputs[i];
      auto [addr, k] = addressOf(o);
      // Change gets no detail line but still counts as kept by the wallet.
      if (k != nullptr && change_.contains(k->idx)) {
        mine += o.Value;
        continue;
      }
      const std::string label = labelOf(addr);
      info.Details.push_back(
          Detail{addr, "send", -o.Value, static_cast<int64_t>(i), -fee, label});
      // Paying an own address that is not change yields two lines, one for each direction.
      if (k != nullptr) {
        info.Details.push_back(Detail{addr, "receive", o.Value, static_cast<int64_t>(i), 0, label});
        mine += o.Value;
      }
    }
    // The fee is left out of the amount. With in = 100, 60 paid away and 39 in change, the fee is
    // 1 and the amount 1 + 39 - 100 = -60.
    info.Amount = fee + mine - in;
    return info;
  }
  std::string category = "receive";
  if (info.Coinbase) {
    // This test comes first because Confirmations is filled in only for confirmed transactions.
    if (!w.confirmed()) {
      category = "orphan";
    } else if (info.Confirmations < params.CoinbaseMaturity) {
      category = "immature";
    } else {
      category = "generate";
    }
  }
  for (size_t i = 0; i < tx.Outputs.size(); ++i) {
    const types::TxOut& o = tx.Outputs[i];
    auto [addr, k] = addressOf(o);
    if (k == nullptr) continue;
    info.Details.push_back(
        Detail{addr, category, o.Value, static_cast<int64_t>(i), 0, labelOf(addr)});
    info.Amount += o.Value;
  }
  return info;
}

std::optional<TxInfo> Wallet::GetTransaction(const types::Hash& txid) const {
  // Called before mu_ is taken, as in ListTransactions. TxCount does without it, as it looks up no
  // keys.
  awaitKeys();
  std::lock_guard lk(mu_);
  auto it = hist_.txs.find(txid);
  if (it == hist_.txs.end()) return std::nullopt;
  return infoLocked(it->second);
}

std::vector<Entry> Wallet::ListTransactions(std::string_view label, int64_t count,
                                            int64_t skip) const {
  if (skip < 0) skip = 0;
  awaitKeys();
  std::lock_guard lk(mu_);
  const bool all = label.empty() || label == "*";
  std::vector<Entry> kept;
  // count and skip refer to detail lines, not transactions, so the whole history is expanded
  // before the cut.
  for (const wtx* w : hist_.sorted()) {
    // All entries of one transaction share this object.
    auto info = std::make_shared<const TxInfo>(infoLocked(*w));
    for (const Detail& d : info->Details) {
      if (all || d.Label == label) kept.push_back(Entry{d, info});
    }
  }
  const int64_t n = static_cast<int64_t>(kept.size()) - skip;
  if (n < 1 || count < 1) return {};
  const int64_t from = n - count > 0 ? n - count : 0;
  return std::vector<Entry>(kept.begin() + from, kept.begin() + n);
}

int64_t Wallet::TxCount() const {
  std::lock_guard lk(mu_);
  return static_cast<int64_t>(hist_.txs.size());
}

}  // namespace quarlex::wallet
