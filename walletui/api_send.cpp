// Sending: the fee model over the wallet's spendable coins, the fee estimate,
// the maximum amount, and a payment prepared, then confirmed within 5 minutes.
#include <algorithm>
#include <functional>
#include <optional>

#include "walletui/api_internal.h"
#include "walletui/server.h"

namespace quarlex::walletui {

using json::Node;

namespace {
constexpr int64_t kMinPayment = 546;
constexpr int64_t kDustChange = 546;
constexpr auto kConfirmValidity = std::chrono::seconds(300);
// The unlock runs out by itself after this time, even if the walletlock call at the end of a
// confirm fails.
constexpr int kSendUnlockSeconds = 30;
}  // namespace

// The rate is per 1000 units of size and the result never falls below 1000. At rate 2000, one
// input gives 2000 * 227 / 1000 = 454, raised to 1000; ten inputs give 2000 * 1568 / 1000 = 3136.
int64_t walletFee(int64_t rate, int64_t inputs) {
  int64_t f = rate * (149 * inputs + 78) / 1000;
  return std::max<int64_t>(1000, f);
}

// Adds coins in stored order until they cover the amount plus the fee for that many inputs.
// Returns the fee and whether the coins suffice. spendable puts the largest confirmed coins first,
// which keeps the number of inputs low.
std::pair<int64_t, bool> coins::estimate(int64_t amount) const {
  int64_t sum = 0;
  for (size_t k = 0; k < values.size(); ++k) {
    sum += values[k];
    int64_t fee = walletFee(feeRate, static_cast<int64_t>(k + 1));
    if (sum >= amount + fee) {
      // Change below kDustChange is added to the fee. With one coin of 100000 at rate 2000,
      // sending 98800 leaves 200 after the fee of 1000, so the fee becomes 1200; sending 98000
      // leaves 1000 as change and the fee stays 1000.
      if (sum - amount - fee < kDustChange) return {sum - amount, true};
      return {fee, true};
    }
  }
  // Not enough: the fee for spending every coin, or one input when there are none, lets
  // handleSendPrepare say how much would be needed.
  return {walletFee(feeRate, std::max<int64_t>(static_cast<int64_t>(values.size()), 1)), false};
}

// ---- sending ----

base::Result<coins> Server::spendable() {
  // Collects what the fee model needs: the rate, the coin values, their total and whether the
  // wallet is locked. Either call failing fails the whole result.
  json::Document wi, un;
  if (auto st = rpc("getwalletinfo", {}, &wi); !st) return base::Fail(st.error());
  if (auto st = rpc("listunspent", {Node::Int(1)}, &un); !st) return base::Fail(st.error());
  coins c;
  c.feeRate = numToSat(key(wi, "paytxfee"));
  // Used when the wallet has no fee rate of its own set.
  if (c.feeRate < 1) c.feeRate = 2000;
  // The deadline itself already counts as locked. An unencrypted wallet is never locked.
  c.locked = boolean(key(wi, "encrypted")) && unixSecs(now()) >= num(key(wi, "unlocked_until"));
  if (un.Root().IsArray()) {
    for (const auto& u : un.Root().Items()) {
      const json::Value* sp = key(u, "spendable");
      // A coin is skipped only when the node says outright that it is not spendable; a missing
      // field keeps it.
      if (sp != nullptr && sp->IsBool() && !sp->Bool()) continue;
      c.values.push_back(numToSat(key(u, "amount")));
    }
  }
  std::sort(c.values.begin(), c.values.end(), std::greater<>());
  // listunspent was asked for confirmed coins only, so this does not count money twice. The
  // unconfirmed sum is added after sorting as a single value, so estimate reaches it last and
  // charges one input for it: 500 and 300 with 900 unconfirmed give 500, 300, 900.
  if (int64_t unc = numToSat(key(wi, "unconfirmed_balance")); unc > 0) c.values.push_back(unc);
  for (int64_t v : c.values) c.total += v;
  return c;
}

void Server::handleFee(const http::Request& r, http::Response& w) {
  Node n = Node::Record();
  for (int target : {2, 6, 24}) {
    json::Document d;
    // One failed estimate fails the whole answer, while a failure of spendable below only leaves
    // its fields out.
    if (auto st = rpc("estimatesmartfee", {Node::Int(target)}, &d); !st) return fail(w, st.error());
    n.Set(std::to_string(target), Node::String(FormatSat(numToSat(key(d, "feerate")))));
  }
  auto c = spendable();
  if (c) {
    n.Set("paytxfee", Node::String(FormatSat(c->feeRate)));
    n.Set("spendable", Node::String(FormatSat(c->total)));
    auto q = parseQuery(r.query);
    // A missing, unreadable or zero amount just yields no estimate, so the form can ask while the
    // user is still typing.
    if (auto a = ParseAmount(queryValue(q, "amount")); a && *a > 0) {
      auto [fee, enough] = c->estimate(*a);
      n.Set("estimate", Node::String(FormatSat(fee)));
      n.Set("insufficient", Node::Bool(!enough));
    }
  }
  writeJSON(w, 200, n);
}

void Server::handleSendMax(const http::Request&, http::Response& w) {
  auto c = spendable();
  if (!c) return fail(w, c.error());
  // Everything minus the fee for using every coin, never below zero. Coins of 100000 and 50000 at
  // rate 2000 give 150000 - 1000 = 149000, and estimate then confirms a fee of 1000.
  int64_t amount = 0;
  if (!c->values.empty())
    amount = std::max<int64_t>(0, c->total - walletFee(c->feeRate, static_cast<int64_t>(c->values.size())));
  auto [fee, enough] = c->estimate(amount);
  (void)enough;
  Node n = Node::Record();
  n.Set("amount", Node::String(FormatSat(amount)));
  n.Set("fee", Node::String(FormatSat(fee)));
  writeJSON(w, 200, n);
}

// Checks the payment and stores it under a random id; nothing is sent or unlocked.
// handleSendConfirm later takes the address and amount from the stored entry, so what was shown is
// what is paid.
void Server::handleSendPrepare(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"address", FieldKind::String}, {"amount", FieldKind::String}});
  if (!body) return fail(w, body.error());
  const std::string addr(TrimSpace(str(key(*body, "address"))));
  if (addr.empty() || addr.size() > 128) return fail(w, invalid("invalid_address", "enter a Quarlex address"));
  json::Document va;
  if (auto st = rpc("validateaddress", {Node::String(addr)}, &va); !st) return fail(w, st.error());
  if (!boolean(key(va, "isvalid")))
    return fail(w, invalid("invalid_address", "this is not a valid address for this network"));
  auto amount = ParseAmount(str(key(*body, "amount")));
  if (!amount) return fail(w, invalid("invalid_amount", amount.error().Message()));
  if (*amount < kMinPayment)
    return fail(w, invalid("amount_too_small", "the minimum amount is " + FormatSat(kMinPayment) + " QLX"));
  auto c = spendable();
  if (!c) return fail(w, c.error());
  auto [fee, enough] = c->estimate(*amount);
  if (!enough)
    return fail(w, invalid("insufficient_funds", "spendable " + FormatSat(c->total) + " QLX, needed " +
                                                     FormatSat(*amount + fee) + " QLX"));
  const std::string id = randToken().substr(0, 32);
  const auto t = now();
  const auto expires = t + kConfirmValidity;
  {
    std::lock_guard lk(sh_->mu);
    // Old entries are removed only here, when a new payment is prepared. erase returns the next
    // iterator, so the loop advances by hand only when it keeps an entry.
    for (auto it = sh_->pending.begin(); it != sh_->pending.end();) {
      if (it->second.Expires < t) it = sh_->pending.erase(it);
      else ++it;
    }
    sh_->pending[id] = pendingSend{addr, *amount, expires};
  }
  Node n = Node::Record();
  n.Set("id", Node::String(id));
  n.Set("address", Node::String(addr));
  n.Set("amount", Node::String(FormatSat(*amount)));
  // An estimate for display: it is not stored with the pending payment and not passed to
  // sendtoaddress.
  n.Set("fee", Node::String(FormatSat(fee)));
  n.Set("total", Node::String(FormatSat(*amount + fee)));
  n.Set("ismine", Node::Bool(boolean(key(va, "ismine"))));
  n.Set("label", Node::String(str(key(va, "label"))));
  n.Set("needs_unlock", Node::Bool(c->locked));
  n.Set("feerate", Node::String(FormatSat(c->feeRate)));
  n.Set("expires", Node::Int(unixSecs(expires)));
  writeJSON(w, 200, n);
}

void Server::handleSendConfirm(const http::Request& r, http::Response& w) {
  static const base::Error kExpired =
      invalid("confirmation_expired", "this confirmation expired: review the payment again");
  auto body = decodeBody(r, {{"id", FieldKind::String}, {"passphrase", FieldKind::String}});
  if (!body) return fail(w, body.error());
  const std::string id = str(key(*body, "id"));
  const std::string pass = str(key(*body, "passphrase"));
  // Taken once at the start, so time spent on the unlock does not make a valid confirmation
  // expire. It also bounds the history search further down.
  const auto began = now();
  {
    // Checked before the unlock, so an expired id never opens the wallet. The entry stays in
    // place, so the user can retry with the same id after a wrong passphrase.
    std::lock_guard lk(sh_->mu);
    auto it = sh_->pending.find(id);
    if (it == sh_->pending.end() || began > it->second.Expires) return fail(w, kExpired);
  }

  bool unlockedByMe = false;
  if (!pass.empty()) {
    bool encrypted = false, locked = false;
    (void)walletState(&encrypted, &locked);
    // A wallet that is already unlocked is left alone; otherwise the user's longer unlock would be
    // replaced by a short one and then ended by the relock.
    if (encrypted && locked) {
      auto st = rpc("walletpassphrase", {Node::String(pass), Node::Int(kSendUnlockSeconds)}, nullptr);
      if (!st) {
        slowDownWrongPassphrase(st.error());
        return fail(w, st.error());
      }
      unlockedByMe = true;
      std::lock_guard lk(sh_->mu);
      // Counted straight after unlocking, so another confirm that finishes meanwhile sees a busy
      // count and does not lock the wallet.
      ++sh_->confirmsBusy;
      sh_->needRelock = true;
    }
  }

  std::optional<pendingSend> ps;
  {
    // Finding and erasing under one lock means each id is sent at most once: of two confirms
    // racing for it, the second finds nothing.
    std::lock_guard lk(sh_->mu);
    auto it = sh_->pending.find(id);
    if (it != sh_->pending.end()) {
      ps = it->second;
      sh_->pending.erase(it);
      // A confirm that unlocked the wallet was already counted above, so each one counts once.
      if (!unlockedByMe) ++sh_->confirmsBusy;
    }
  }
  // The last confirm out locks the wallet again when one of them unlocked
  // it, so no relock ends an unlock that another confirm's send relies on.
  auto finish = [this](bool counted) {
    // Every way out from here on must call this once, or the count never returns to zero and the
    // wallet is not relocked. The decision is made under the lock, the call to the node after it.
    bool relock = false;
    {
      std::lock_guard lk(sh_->mu);
      if (counted) --sh_->confirmsBusy;
      if (sh_->confirmsBusy == 0 && sh_->needRelock) {
        sh_->needRelock = false;
        relock = true;
      }
    }
    if (relock) {
      // Its own context: it runs even when the page has gone away.
      (void)cfg_.RPC->Call(Context::Background().WithTimeout(cfg_.RPCTimeout), "walletlock", {});
    }
  };
  if (!ps) {
    // Another confirm took the entry first. Only a confirm that unlocked the wallet has been
    // counted, so only that one gives its count back.
    finish(unlockedByMe);
    return fail(w, kExpired);
  }

  json::Document sent;
  auto st = rpc("sendtoaddress", {Node::String(ps->Address), Node::Amount(ps->Amount)}, &sent);
  std::string txid = st ? str(&sent.Root()) : "";
  if (!st && (st.error().Is(ErrNodeUnreachable) || st.error().Is(context::ErrDeadlineExceeded) ||
              st.error().Is(context::ErrCanceled))) {
    // The outcome is unknown: the node may have sent before the answer was
    // lost. Look for the payment among the newest history rows.
    json::Document lt;
    // A fresh context, because the request's own may be the one that was cancelled or timed out.
    auto look = cfg_.RPC->Call(Context::Background().WithTimeout(cfg_.RPCTimeout), "listtransactions",
                               {Node::String("*"), Node::Int(50), Node::Int(0)}, &lt);
    if (look && lt.Root().IsArray()) {
      for (const auto& row : lt.Root().Items()) {
        // Sends carry negative amounts in the history, so a payment of 5000 is matched as -5000.
        // One second of slack allows for rounding: a confirm begun at second 1000 accepts rows
        // from 999 on. If several match, the last one wins.
        if (str(key(row, "category")) == "send" && str(key(row, "address")) == ps->Address &&
            numToSat(key(row, "amount")) == -ps->Amount && num(key(row, "time")) >= unixSecs(began) - 1) {
          txid = str(key(row, "txid"));
        }
      }
    }
    // Not finding it proves nothing, so the answer is "unknown" and not "failed"; a blind second
    // try could pay twice.
    if (txid.empty()) {
      finish(true);
      return jsonErr(w, 504, "send_unknown", "the payment may have been sent: check the history before trying again");
    }
  } else if (!st) {
    // The node refused outright. The entry is already gone, so another attempt needs a new
    // handleSendPrepare.
    finish(true);
    return fail(w, st.error());
  }
  // Reached by a normal send and by one found again in the history; both report the txid as a
  // success.
  finish(true);
  logf("payment sent: " + txid);
  Node n = Node::Record();
  n.Set("txid", Node::String(txid));
  n.Set("amount", Node::String(FormatSat(ps->Amount)));
  n.Set("address", Node::String(ps->Address));
  writeJSON(w, 200, n);
}

}  // namespace quarlex::walletui
