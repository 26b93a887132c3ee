// Spending: the wallet's unspent outputs, balances, coin selection, fees,
// signing and sending.

#include <algorithm>
#include <unordered_set>

#include "consensus/address.h"
#include "consensus/p2pkh.h"
#include "consensus/script.h"
#include "internal/base/format.h"
#include "node/wallet/wallet.h"

namespace quarlex::wallet {
namespace {

// Transaction ids compared as the numbers their text shows (last stored
// byte first), then output indices.
bool outpointLess(const types::OutPoint& a, const types::OutPoint& b) {
  // Byte 31 is compared first and byte 0 last. Ids that differ in byte 31 are ordered by it even
  // if byte 0 points the other way.
  for (size_t i = 32; i-- > 0;) {
    if (a.TxID[i] != b.TxID[i]) return a.TxID[i] < b.TxID[i];
  }
  return a.Index < b.Index;
}

}  // namespace

// Walks the own pending payments once. A payment that spends an earlier one's output passes only
// if the earlier one came first in pending, because live holds just the outputs of payments
// already walked.
std::unordered_set<types::OutPoint> Wallet::reservedCoins() const {
  std::vector<std::shared_ptr<const types::Tx>> pending;
  {
    // The lock covers only the copy; the shared pointers keep the transactions alive for the walk
    // that follows.
    std::lock_guard lk(mu_);
    pending = pendingOrderLocked();
  }
  std::unordered_set<types::OutPoint> reserved;
  // Outputs of own pending payments that can still confirm.
  std::unordered_set<types::OutPoint> live;
  const store::UtxoSet& utxo = chain_->Utxo();
  for (const auto& tx : pending) {
    // A payment one of whose inputs is gone (a block spent it otherwise)
    // can never confirm: it holds none of its other coins.
    bool alive = true;
    for (const types::TxIn& in : tx->Inputs) {
      // An output of an unconfirmed payment is not in the chain's set, so an input counts as
      // available if either place has it.
      if (!live.contains(in.Prev) && !utxo.Get(in.Prev)) {
        alive = false;
        break;
      }
    }
    // The outputs of a skipped payment never enter live, so a pending payment that spends one of
    // them is skipped in its turn.
    if (!alive) continue;
    for (const types::TxIn& in : tx->Inputs) reserved.insert(in.Prev);
    const types::Hash id = tx->TxID();
    for (size_t i = 0; i < tx->Outputs.size(); ++i) {
      live.insert(types::OutPoint{id, static_cast<uint32_t>(i)});
    }
  }
  return reserved;
}

// Takes the outpoints in coins_ as candidates and lets the chain's set decide: value, script and
// height come from there, and a coin it no longer has is left out. Callers pass in reserved so
// that one snapshot can serve several lookups.
std::vector<Unspent> Wallet::unspentOf(int64_t minconf, bool withAddress,
                                       const std::unordered_set<types::OutPoint>& reserved) const {
  const int64_t height = chain_->Height();
  const consensus::Params& params = chain_->Params();
  std::vector<types::OutPoint> cand;
  {
    std::lock_guard lk(mu_);
    cand.assign(coins_.begin(), coins_.end());
  }
  std::vector<Unspent> out;
  const store::UtxoSet& utxo = chain_->Utxo();
  for (const types::OutPoint& o : cand) {
    if (reserved.contains(o)) continue;
    std::optional<store::UtxoEntry> e = utxo.Get(o);
    if (!e) continue;
    auto pkh = consensus::ExtractP2PKH(e->Script);
    if (!pkh) continue;
    // The block that holds the coin counts as the first confirmation: at height 100, a coin from
    // block 100 has 1 and one from block 91 has 10.
    const int64_t conf = height - e->Height + 1;
    if (conf < minconf) continue;
    Unspent u;
    u.OutPoint = o;
    if (withAddress) u.Address = consensus::EncodeAddress(*pkh, params);
    u.Value = e->Value;
    u.Confirmations = conf;
    u.Coinbase = e->Coinbase;
    // An immature coinbase stays in the result with Spendable false; callers that want to spend
    // must check the flag.
    u.Spendable = !e->Coinbase || conf >= params.CoinbaseMaturity;
    u.Script = std::move(e->Script);
    out.push_back(std::move(u));
  }
  // Coins spent by a transaction in the pool are still in the chain's set, so they are taken out
  // here. Without a pool there is nothing to ask.
  if (pool_) {
    std::erase_if(out, [&](const Unspent& u) { return pool_->IsSpent(u.OutPoint); });
  }
  // Oldest first; the outpoint breaks ties, so the result does not depend on the order in which
  // coins_ is walked.
  std::sort(out.begin(), out.end(), [](const Unspent& a, const Unspent& b) {
    if (a.Confirmations != b.Confirmations) return a.Confirmations > b.Confirmations;
    return outpointLess(a.OutPoint, b.OutPoint);
  });
  return out;
}

std::vector<Unspent> Wallet::ListUnspent(int64_t minconf) const {
  awaitKeys();
  return unspentOf(minconf, true, reservedCoins());
}

// Returns the spendable sum, then the immature one, both limited by minconf. Unconfirmed change is
// in neither, even with minconf 0, since unspentOf drops what the chain's set lacks; PendingChange
// gives that sum.
std::pair<int64_t, int64_t> Wallet::Balance(int64_t minconf) const {
  awaitKeys();
  int64_t spendable = 0;
  int64_t immature = 0;
  for (const Unspent& u : unspentOf(minconf, false, reservedCoins())) {
    (u.Spendable ? spendable : immature) += u.Value;
  }
  return {spendable, immature};
}

std::vector<Unspent> Wallet::trustedChange() { return trustedChange(reservedCoins(), true); }

// Looks up each id of sent_ in the pool and takes the outputs that pay an own key. That includes a
// payment to an own receiving address, not just change.
std::vector<Unspent> Wallet::trustedChange(const std::unordered_set<types::OutPoint>& reserved,
                                           bool withAddress) {
  std::vector<Unspent> out;
  if (!pool_) return out;
  std::vector<types::Hash> ids;
  {
    // Copied because the loop below takes mu_ again, both to erase an id and inside IsMine.
    std::lock_guard lk(mu_);
    ids.assign(sent_.begin(), sent_.end());
  }
  const consensus::Params& params = chain_->Params();
  for (const types::Hash& id : ids) {
    auto tx = pool_->Get(id);
    // An id the pool does not have offers no unconfirmed output to spend, and is removed from
    // sent_.
    if (!tx) {
      std::lock_guard lk(mu_);
      sent_.erase(id);
      continue;
    }
    for (size_t i = 0; i < tx->Outputs.size(); ++i) {
      const types::TxOut& o = tx->Outputs[i];
      auto pkh = consensus::ExtractP2PKH(o.ScriptPubKey);
      if (!pkh || !IsMine(*pkh)) continue;
      const types::OutPoint op{id, static_cast<uint32_t>(i)};
      if (reserved.contains(op) || pool_->IsSpent(op)) continue;
      Unspent u;
      u.OutPoint = op;
      if (withAddress) u.Address = consensus::EncodeAddress(*pkh, params);
      u.Value = o.Value;
      u.Confirmations = 0;
      u.Coinbase = false;
      u.Spendable = true;
      u.Script = o.ScriptPubKey;
      out.push_back(std::move(u));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Unspent& a, const Unspent& b) { return outpointLess(a.OutPoint, b.OutPoint); });
  return out;
}

int64_t Wallet::PendingChange() {
  int64_t sum = 0;
  for (const Unspent& u : trustedChange()) sum += u.Value;
  return sum;
}

// Checks the payments, picks coins, adds change and signs, but neither submits nor records the
// result. If change is needed, a change key is used up even when the caller throws the transaction
// away.
base::Result<CreatedTx> Wallet::CreateSendMany(const std::vector<Payment>& payments) {
  if (payments.empty()) return base::Fail("no recipients");
  if (payments.size() > MaxRecipients) {
    return base::Fail(base::Errorf("too many recipients (max %d)", MaxRecipients));
  }
  const consensus::Params& params = chain_->Params();
  types::Tx tx;
  tx.Version = 1;
  tx.LockTime = 0;
  std::unordered_set<std::string> seen;
  int64_t total = 0;
  for (const Payment& p : payments) {
    if (p.Amount < DustLimit) return base::Fail(base::Errorf("amount too small for %s", p.Address));
    if (!seen.insert(p.Address).second) {
      return base::Fail(base::Errorf("duplicated address: %s", p.Address));
    }
    auto pkh = consensus::DecodeAddress(p.Address, params);
    if (!pkh) return base::Fail(base::Errorf("invalid address %s: %w", p.Address, pkh.error()));
    // The first test bounds p.Amount before it is added, so the sum that is compared is at most
    // twice MaxAmount.
    if (p.Amount > MaxAmount || total + p.Amount > MaxAmount) {
      return base::Fail("amount out of range");
    }
    tx.Outputs.push_back(types::TxOut{p.Amount, consensus::P2PKHScript(*pkh)});
    total += p.Amount;
  }
  // Comes after the payment checks, so a locked wallet still reports a bad payment. Sign tests for
  // the seed again, as the wallet can lock in between.
  if (IsLocked()) return base::Fail(ErrWalletLocked);
  awaitKeys();

  // Coins that an own pending payment spends stay with it, in the pool or
  // not: spending them again would make that payment void.
  const std::unordered_set<types::OutPoint> reserved = reservedCoins();
  std::vector<Unspent> candidates;
  for (Unspent& u : unspentOf(1, false, reserved)) {
    if (u.Spendable) candidates.push_back(std::move(u));
  }
  for (Unspent& u : trustedChange(reserved, false)) candidates.push_back(std::move(u));
  // Confirmed coins come before unconfirmed change, larger before smaller. The sort is stable, so
  // equal coins keep the order of the two lists: older first, then by outpoint.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Unspent& a, const Unspent& b) {
    const bool ca = a.Confirmations > 0;
    const bool cb = b.Confirmations > 0;
    if (ca != cb) return ca;
    return a.Value > b.Value;
  });

  const int64_t m = static_cast<int64_t>(payments.size());
  std::vector<Unspent> taken;
  int64_t value = 0;
  int64_t fee = 0;
  bool enough = false;
  for (Unspent& u : candidates) {
    value += u.Value;
    taken.push_back(std::move(u));
    const int64_t k = static_cast<int64_t>(taken.size());
    // Each added coin raises the fee, so the target is worked out again every round. At a rate of
    // 2000, one input and one payment give 2 x 227 = 454, raised to MinFee; five inputs and two
    // payments give 1714.
    fee = std::max<int64_t>(MinFee, feeRate_ * (149 * k + 34 * m + 44) / 1000);
    if (value >= total + fee) {
      enough = true;
      break;
    }
  }
  // Also the answer when there are no candidates at all.
  if (!enough) return base::Fail(ErrInsufficientFunds);

  // Inputs follow the order of taken, which is how Sign pairs each input with its coin.
  for (const Unspent& u : taken) tx.Inputs.push_back(types::TxIn{u.OutPoint, {}, 0xFFFFFFFF});
  const int64_t excess = value - total - fee;
  // An excess below DustLimit makes no output and goes to the fee: with a fee of 1000, 546 left
  // over becomes change, while 545 makes the fee 1545.
  if (excess >= DustLimit) {
    auto script = newChangeScript();
    if (!script) return base::Fail(script.error());
    tx.Outputs.push_back(types::TxOut{excess, std::move(*script)});
  } else {
    fee = value - total;
  }
  // Signing comes last, once all inputs and outputs are in place.
  if (auto s = Sign(tx, taken); !s) return base::Fail(s.error());
  return CreatedTx{std::move(tx), fee};
}

// coins[i] must be the output that tx.Inputs[i] spends; only the counts are compared. If it fails
// at a later input, the inputs before it keep their new signatures.
base::Status Wallet::Sign(types::Tx& tx, const std::vector<Unspent>& coins) const {
  awaitKeys();
  std::lock_guard lk(mu_);
  if (!seed_) return base::Fail(ErrWalletLocked);
  if (coins.size() != tx.Inputs.size()) {
    return base::Fail("wallet: one coin per input is needed to sign");
  }
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    auto pkh = consensus::ExtractP2PKH(coins[i].Script);
    if (!pkh) return base::Fail("wallet: cannot sign non-P2PKH input");
    const key* k = keyOf(*pkh);
    // Keys loaded from an encrypted wallet file start with their public half only, so a known key
    // may still be unable to sign.
    if (k == nullptr || !k->hasPriv) return base::Fail("wallet: key not found");
    auto sig = consensus::SignP2PKH(tx, static_cast<int64_t>(i), coins[i].Script, k->priv);
    if (!sig) return base::Fail(sig.error());
    tx.Inputs[i].ScriptSig = std::move(*sig);
  }
  return base::Ok();
}

base::Result<types::Hash> Wallet::SendMany(const std::vector<Payment>& payments) {
  if (!pool_) return base::Fail("wallet: no mempool");
  // Held from coin selection until the payment is recorded, so a second send cannot pick the same
  // coins before they count as taken.
  std::lock_guard send(sendMu_);
  auto created = CreateSendMany(payments);
  if (!created) return base::Fail(created.error());
  const types::Hash id = created->Tx.TxID();
  {
    // Entered before Accept, so that code running inside it, such as an accept hook, can see the
    // id. A refusal takes it out again.
    std::lock_guard lk(mu_);
    sent_.insert(id);
  }
  if (auto s = pool_->Accept(created->Tx); !s) {
    std::lock_guard lk(mu_);
    sent_.erase(id);
    return base::Fail(base::Errorf("transaction rejected: %w", s.error()));
  }
  if (auto s = recordTx(created->Tx, nullptr, true); !s) {
    // The transaction is in the pool and relayed: answering with an error
    // would have the user pay a second time. Only the log on disk lacks it.
    log_->Printf("wallet: WARNING: %v",
                 base::Errorf("transaction sent but not recorded in the wallet history: %w",
                              s.error()));
  }
  return id;
}

base::Result<types::Hash> Wallet::Send(std::string_view address, int64_t amount) {
  return SendMany({Payment{std::string(address), amount}});
}

}  // namespace quarlex::wallet
