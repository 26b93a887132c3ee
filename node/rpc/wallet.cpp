// The wallet methods: addresses and labels, balances and unspent outputs,
// payments, history, encryption, locking, the key pool and backup.

#include <algorithm>
#include <chrono>

#include "consensus/address.h"
#include "consensus/script.h"
#include "core/types/hash.h"
#include "internal/base/hex.h"
#include "internal/base/strings.h"
#include "node/rpc/methods.h"
#include "node/rpc/params.h"
#include "node/wallet/wallet.h"

namespace quarlex::rpc {

namespace {

using wallet::Wallet;

// Dereferences the backend's wallet pointer with no null test, so a handler must pass
// requireWallet before it comes here. validateaddress, which also runs without a wallet, tests the
// pointer itself instead of calling this.
Wallet& walletOf(Server& s) { return *s.backend().Wallet; }

// Parameters are kept as JSON text, so this compares the text itself: a bare null matches, while
// the string "null" still carries its quotes and does not.
bool isNull(const Params& params, size_t i) { return base::TrimSpace(param(params, i)) == "null"; }

// The wallet's errors as JSON-RPC errors, matched through wrapping.
base::Error walletErr(const base::Error& err) {
  if (err.Is(wallet::ErrWalletLocked)) {
    return newErr(-13, "Error: Please enter the wallet passphrase with walletpassphrase first.");
  }
  if (err.Is(wallet::ErrWrongPassphrase)) {
    return newErr(-14, "Error: The wallet passphrase entered was incorrect.");
  }
  // This case and the next share code -15. A caller can tell them apart by the message alone.
  if (err.Is(wallet::ErrNotEncrypted)) {
    return newErr(-15,
                  "Error: running with an unencrypted wallet, but the command requires an "
                  "encrypted one.");
  }
  if (err.Is(wallet::ErrAlreadyEncrypted)) {
    return newErr(-15, "Error: running with an encrypted wallet, but encryptwallet was called.");
  }
  if (err.Is(wallet::ErrKeypoolRanOut)) {
    return newErr(-12, "Error: Keypool ran out, please call keypoolrefill first");
  }
  if (err.Is(wallet::ErrInsufficientFunds)) return newErr(-6, "Insufficient funds");
  // Whatever is not matched above becomes -4 with the wallet's own text. The text goes in as an
  // argument to "%s" and not as the format, so a percent sign in it is printed as it is.
  return newErr(-4, "%s", err.Message());
}

// A payment's failure: the three wallet states by their codes, every other
// refusal -26.
base::Error payErr(const base::Error& err) {
  // These three go through walletErr so that a payment reports them with the same codes as other
  // methods do: -6, -13 and -12. A refusal of the payment itself, such as an amount the wallet
  // finds too small, falls through to -26 with the wallet's text.
  if (err.Is(wallet::ErrInsufficientFunds) || err.Is(wallet::ErrWalletLocked) ||
      err.Is(wallet::ErrKeypoolRanOut)) {
    return walletErr(err);
  }
  return newErr(-26, "%s", err.Message());
}

std::string hexOf(base::ByteView b) { return base::HexEncode(b); }

// The members of a transaction object; "fee" only when wanted.
void txFields(json::Node& m, const wallet::TxInfo& info, bool withFee) {
  m.Set("amount", Amount(info.Amount));
  m.Set("confirmations", json::Node::Int(info.Confirmations));
  m.Set("trusted", json::Node::Bool(info.Trusted));
  m.Set("txid", json::Node::String(info.ID.String()));
  // Takes the later of the two stamps: a block time of 1000 and a receipt at 1600 give 1600. The
  // separate members timereceived and, once there is a block, blocktime still show each value.
  m.Set("time", json::Node::Int(std::max(info.BlockTime, info.Received)));
  m.Set("timereceived", json::Node::Int(info.Received));
  // A fee of zero is left out even when the caller wants the member, so readers of the result must
  // accept its absence.
  if (withFee && info.Fee != 0) m.Set("fee", Amount(info.Fee));
  if (info.Coinbase) m.Set("generated", json::Node::Bool(true));
  // A zero block hash marks a transaction that is in no block. The three block members therefore
  // appear together or not at all.
  if (!info.BlockHash.IsZero()) {
    m.Set("blockhash", json::Node::String(info.BlockHash.String()));
    m.Set("blockheight", json::Node::Int(info.BlockHeight));
    m.Set("blocktime", json::Node::Int(info.BlockTime));
  }
}

// Writes into a map the caller owns, which may be empty, as for the "details" list, or already
// hold a transaction's members, as in listtransactions. An empty label is left out. The fee
// depends on the category alone, so a send line carries it even when it is zero.
void detailFields(json::Node& m, const wallet::Detail& d) {
  m.Set("address", json::Node::String(d.Address));
  m.Set("category", json::Node::String(d.Category));
  m.Set("amount", Amount(d.Amount));
  m.Set("vout", json::Node::Int(d.Vout));
  if (!d.Label.empty()) m.Set("label", json::Node::String(d.Label));
  if (d.Category == "send") m.Set("fee", Amount(d.Fee));
}

// Takes no argument count check, so parameters after the first are ignored. The label stays empty
// when the parameter is missing or null: [] and [null] ask for the same thing. A wallet with no
// key left to hand out answers -12 through walletErr.
base::Result<json::Node> getnewaddress(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  std::string label;
  if (!params.empty() && !isNull(params, 0)) {
    auto l = pString(params, 0);
    if (!l) return base::Fail(l.error());
    label = *l;
  }
  auto a = walletOf(s).NewAddress(label);
  if (!a) return base::Fail(walletErr(a.error()));
  return json::Node::String(*a);
}

// The meaning of the first parameter depends on how many there are. With two or more it is not
// read, and the second must be an integer. Alone, it is tried as minconf: [6] counts coins with at
// least six confirmations, ["*"] keeps 1, and ["*", "x"] is an error.
base::Result<json::Node> getbalance(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  int64_t minconf = 1;
  if (params.size() >= 2) {
    auto m = pInt(params, 1);
    if (!m) return base::Fail(m.error());
    minconf = *m;
  } else if (params.size() == 1) {
    // A lone "*" (or anything else that is no integer) keeps the default.
    if (auto m = pInt(params, 0)) minconf = *m;
  }
  // Balance returns a pair. The second half is the immature amount, which getwalletinfo reports
  // and this method drops.
  return Amount(walletOf(s).Balance(minconf).first);
}

// Checks run from cheap to costly: wallet, count, address, amount, and then the wallet's own rules
// in Send. With several things wrong, the caller hears of the first in that order.
base::Result<json::Node> sendtoaddress(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  // Up to five parameters are accepted, but the code reads the first two; the rest have no effect.
  if (auto st = argCount(params, 2, 5, "sendtoaddress address amount"); !st) {
    return base::Fail(st.error());
  }
  auto addr = pString(params, 0);
  if (!addr) return base::Fail(addr.error());
  // The decoded hash is thrown away, since Send takes the address text. The call is here so that a
  // bad address fails with an address error and not with the -26 that payErr gives to a refusal by
  // Send.
  if (auto h = decodeAddr(s, *addr); !h) return base::Fail(h.error());
  auto amount = pAmount(params, 1);
  if (!amount) return base::Fail(amount.error());
  auto id = walletOf(s).Send(*addr, *amount);
  if (!id) return base::Fail(payErr(id.error()));
  return json::Node::String(id->String());
}

// Turns the JSON object in the second parameter into a list of payments and hands the whole list
// to the wallet in one call. One bad member fails the request before the wallet sees any of it.
// The first parameter must be present to hold its place, but is not read.
base::Result<json::Node> sendmany(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  if (auto st = argCount(params, 2, 9, "sendmany \"\" {\"address\":amount,...}"); !st) {
    return base::Fail(st.error());
  }
  auto doc = json::Parse(param(params, 1));
  if (!doc) return base::Fail(newErr(-3, "bad amounts object"));
  // A reference into doc, so doc has to stay alive until the loop below is done.
  const json::Value& obj = doc->Root();
  if (!obj.IsObject()) return base::Fail(newErr(-3, "amounts must be an object {\"address\":amount}"));
  // Members in the order written; an address written twice pays twice.
  std::vector<wallet::Payment> pays;
  for (const json::Value::Entry& m : obj.Members()) {
    if (auto h = decodeAddr(s, m.key); !h) return base::Fail(h.error());
    // pAmount reads from a parameter list, so the member's JSON text is wrapped in a list of one.
    // This gives amounts here the same rules as in sendtoaddress: 0.1 and "0.2" are both taken,
    // and 0 is refused with -3.
    const Params one{std::string(m.value.Raw())};
    auto amount = pAmount(one, 0);
    if (!amount) return base::Fail(amount.error());
    // Repeated keys are not merged here; each becomes its own entry. The wallet decides what to do
    // with them, and its refusal comes back as -26.
    pays.push_back(wallet::Payment{m.key, *amount});
  }
  // An empty object passes the checks above without entering the loop, so it needs its own error.
  if (pays.empty()) return base::Fail(newErr(-8, "no recipients"));
  auto id = walletOf(s).SendMany(pays);
  if (!id) return base::Fail(payErr(id.error()));
  return json::Node::String(id->String());
}

// Does not call requireWallet, so it answers on a node with no wallet. A malformed address is a
// normal result with isvalid false and the reason in "error"; the method itself fails just for a
// wrong count or a parameter that is not a string.
base::Result<json::Node> validateaddress(Server& s, const Params& params) {
  if (auto st = argCount(params, 1, 1, "validateaddress address"); !st) {
    return base::Fail(st.error());
  }
  auto text = pString(params, 0);
  if (!text) return base::Fail(text.error());
  json::Node m = json::Node::Map();
  // Uses the consensus decoder directly and not decodeAddr, because here the failure is data for
  // the reply and not an error to return.
  auto pkh = consensus::DecodeAddress(*text, *s.backend().Params);
  if (!pkh) {
    m.Set("isvalid", json::Node::Bool(false));
    m.Set("address", json::Node::String(*text));
    m.Set("error", json::Node::String(pkh.error().Message()));
    return m;
  }
  m.Set("isvalid", json::Node::Bool(true));
  m.Set("address", json::Node::String(*text));
  m.Set("scriptPubKey", json::Node::String(hexOf(consensus::P2PKHScript(*pkh))));
  // Fixed values: an address that decodes yields a key hash, and the script built from it is
  // P2PKH.
  m.Set("isscript", json::Node::Bool(false));
  m.Set("iswitness", json::Node::Bool(false));
  // The members from here on depend on the wallet and are missing when there is none, so a caller
  // must not read a missing "ismine" as false.
  if (Wallet* w = s.backend().Wallet) {
    const bool mine = w->IsMine(*pkh);
    m.Set("ismine", json::Node::Bool(mine));
    m.Set("iswatchonly", json::Node::Bool(false));
    // The public key and the change flag are asked for only after IsMine has said yes, and so are
    // absent for a foreign address.
    if (mine) {
      m.Set("pubkey", json::Node::String(hexOf(w->PubKey(*pkh))));
      m.Set("ischange", json::Node::Bool(w->IsChange(*pkh)));
    }
    // Stands outside the test for ownership, so a label stored for a foreign address is shown as
    // well.
    if (std::string label = w->Label(*text); !label.empty()) {
      m.Set("label", json::Node::String(std::move(label)));
    }
  }
  return m;
}

// The filters are split: the wallet applies minconf while listing, and this method drops what
// exceeds maxconf or is not at a wanted address. A range such as 5 to 1 is not an error; it
// matches nothing and gives an empty array.
base::Result<json::Node> listunspent(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  int64_t minconf = 1, maxconf = 9999999;
  if (params.size() >= 1) {
    auto v = pInt(params, 0);
    if (!v) return base::Fail(v.error());
    minconf = *v;
  }
  if (params.size() >= 2) {
    auto v = pInt(params, 1);
    if (!v) return base::Fail(v.error());
    maxconf = *v;
  }
  // Empty means no filter by address. A missing third parameter and an explicit [] therefore give
  // the same list.
  std::vector<std::string> only;
  if (params.size() >= 3) {
    auto doc = json::Parse(param(params, 2));
    const base::Error notArray = newErr(-3, "addresses must be an array of strings");
    // The order matters: Root() may be used only once doc is known to hold a document.
    if (!doc || !doc->Root().IsArray()) return base::Fail(notArray);
    for (const json::Value& v : doc->Root().Items()) {
      if (!v.IsString()) return base::Fail(notArray);
      // Checks each address so that a mistyped one is reported and does not silently match
      // nothing.
      if (auto h = decodeAddr(s, v.Text()); !h) return base::Fail(h.error());
      only.push_back(v.Text());
    }
  }
  json::Node out = json::Node::Array();
  for (const wallet::Unspent& u : walletOf(s).ListUnspent(minconf)) {
    if (u.Confirmations > maxconf) continue;
    if (!only.empty() && std::find(only.begin(), only.end(), u.Address) == only.end()) continue;
    json::Node m = json::Node::Map();
    m.Set("txid", json::Node::String(u.OutPoint.TxID.String()));
    m.Set("vout", json::Node::Int(u.OutPoint.Index));
    m.Set("address", json::Node::String(u.Address));
    m.Set("scriptPubKey", json::Node::String(hexOf(u.Script)));
    m.Set("amount", Amount(u.Value));
    m.Set("confirmations", json::Node::Int(u.Confirmations));
    m.Set("spendable", json::Node::Bool(u.Spendable));
    // This and "safe" are constants, not taken from the output. Whether the wallet can spend it
    // now is told by "spendable".
    m.Set("solvable", json::Node::Bool(true));
    m.Set("safe", json::Node::Bool(true));
    m.Set("coinbase", json::Node::Bool(u.Coinbase));
    out.Push(std::move(m));
  }
  return out;
}

base::Result<json::Node> getwalletinfo(Server& s, const Params&) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  Wallet& w = walletOf(s);
  // One call yields both figures, counted at one confirmation, so "balance" agrees with what
  // getbalance gives by default.
  auto [balance, immature] = w.Balance(1);
  json::Node m = json::Node::Map();
  m.Set("walletname", json::Node::String("wallet.dat"));
  m.Set("walletversion", json::Node::Int(2));
  m.Set("balance", Amount(balance));
  m.Set("immature_balance", Amount(immature));
  m.Set("unconfirmed_balance", Amount(w.PendingChange()));
  m.Set("txcount", json::Node::Int(w.TxCount()));
  m.Set("keypoolsize", json::Node::Int(w.KeypoolSize()));
  m.Set("paytxfee", Amount(w.FeeRate()));
  const bool encrypted = w.IsEncrypted();
  m.Set("encrypted", json::Node::Bool(encrypted));
  // An unencrypted wallet has no lock, so the member is left out there. For an encrypted one it is
  // the end of the unlock in whole seconds since the Unix epoch, with 0 for a default time_point,
  // as when the wallet is locked.
  if (encrypted) {
    const auto until = w.UnlockedUntil();
    int64_t secs = 0;
    if (until != std::chrono::system_clock::time_point{}) {
      secs = std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count();
    }
    m.Set("unlocked_until", json::Node::Int(secs));
  }
  return m;
}

base::Result<json::Node> listtransactions(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  if (auto st = argCount(params, 0, 4, "listtransactions [\"label\"|\"*\"] [count=10] [skip=0]");
      !st) {
    return base::Fail(st.error());
  }
  std::string label = "*";
  // A null label keeps "*", so a caller can set count and skip without choosing a label: [null, 2,
  // 1] asks for two entries after skipping one.
  if (params.size() >= 1 && !isNull(params, 0)) {
    auto l = pString(params, 0);
    if (!l) return base::Fail(l.error());
    label = *l;
  }
  int64_t count = 10, skip = 0;
  if (params.size() >= 2) {
    auto v = pInt(params, 1);
    if (!v) return base::Fail(v.error());
    count = *v;
  }
  if (params.size() >= 3) {
    auto v = pInt(params, 2);
    if (!v) return base::Fail(v.error());
    skip = *v;
  }
  // The signs are checked here, before the wallet pages through its history with these numbers. A
  // count of 0 is allowed and gives an empty array.
  if (count < 0 || skip < 0) return base::Fail(newErr(-8, "Negative count or skip"));
  json::Node out = json::Node::Array();
  for (const wallet::Entry& e : walletOf(s).ListTransactions(label, count, skip)) {
    json::Node m = json::Node::Map();
    // The transaction's members, then the line's over them; "fee" only for
    // a send.
    txFields(m, *e.Info, false);
    // Both helpers set "amount", so this one must run second for the line's own figure to stand.
    // The fee was turned off above because this call adds it where it belongs.
    detailFields(m, e.Detail);
    out.Push(std::move(m));
  }
  return out;
}

base::Result<json::Node> gettransaction(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  // The second and third parameters are accepted but not read.
  if (auto st = argCount(params, 1, 3, "gettransaction txid [include_watchonly] [verbose]"); !st) {
    return base::Fail(st.error());
  }
  auto text = pString(params, 0);
  if (!text) return base::Fail(text.error());
  auto id = types::HashFromString(*text);
  // The length is tested besides the parse, so the reply holds the caller to the full 64
  // characters: "abc" gives -8. A well-formed id that the wallet does not know gives -5 below.
  if (text->size() != 64 || !id) return base::Fail(newErr(-8, "hash must be 64 hex characters"));
  auto info = walletOf(s).GetTransaction(*id);
  if (!info) return base::Fail(newErr(-5, "Invalid or non-wallet transaction id"));
  json::Node m = json::Node::Map();
  // Here the fee is wanted at the top level too, since the object describes the whole transaction;
  // each send line in "details" carries its own as well.
  txFields(m, *info, true);
  json::Node details = json::Node::Array();
  for (const wallet::Detail& d : info->Details) {
    json::Node dm = json::Node::Map();
    detailFields(dm, d);
    details.Push(std::move(dm));
  }
  m.Set("details", std::move(details));
  m.Set("hex", json::Node::String(hexOf(info->Tx->Bytes())));
  return m;
}

base::Result<json::Node> setlabel(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  if (auto st = argCount(params, 2, 2, "setlabel address label"); !st) {
    return base::Fail(st.error());
  }
  auto addr = pString(params, 0);
  if (!addr) return base::Fail(addr.error());
  // Checks the form and network of the address but not whose it is; any objection of the wallet's
  // own comes from SetLabel below.
  if (auto h = decodeAddr(s, *addr); !h) return base::Fail(h.error());
  auto label = pString(params, 1);
  if (!label) return base::Fail(label.error());
  if (auto st = walletOf(s).SetLabel(*addr, *label); !st) return base::Fail(walletErr(st.error()));
  return json::Node::Null();
}

base::Result<json::Node> listlabels(Server& s, const Params&) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  json::Node out = json::Node::Array();
  for (std::string& l : walletOf(s).Labels()) out.Push(json::Node::String(std::move(l)));
  return out;
}

base::Result<json::Node> getaddressesbylabel(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  if (auto st = argCount(params, 1, 1, "getaddressesbylabel label"); !st) {
    return base::Fail(st.error());
  }
  auto label = pString(params, 0);
  if (!label) return base::Fail(label.error());
  auto addrs = walletOf(s).AddressesByLabel(*label);
  // A label without addresses is an error and not an empty object, so callers must be ready for
  // -11.
  if (addrs.empty()) return base::Fail(newErr(-11, "No addresses with label %s", *label));
  json::Node m = json::Node::Map();
  // Addresses become the keys of the result. Moving them out empties the local list, which must
  // not be read after this loop.
  for (std::string& a : addrs) {
    json::Node p = json::Node::Map();
    p.Set("purpose", json::Node::String("receive"));
    m.Set(std::move(a), std::move(p));
  }
  return m;
}

base::Result<json::Node> encryptwallet(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  if (auto st = argCount(params, 1, 1, "encryptwallet passphrase"); !st) {
    return base::Fail(st.error());
  }
  auto pass = pString(params, 0);
  if (!pass) return base::Fail(pass.error());
  // Refused before the wallet is touched, so this answer is the same whether or not the wallet is
  // already encrypted.
  if (pass->empty()) return base::Fail(newErr(-8, "passphrase cannot be empty"));
  auto st = walletOf(s).Encrypt(*pass);
  // Overwrites the local copy before the outcome is looked at, so that success and failure both
  // pass through the wipe. It must stay after Encrypt, which still needs the text.
  wallet::Wipe(pass->data(), pass->size());
  if (!st) return base::Fail(walletErr(st.error()));
  return json::Node::String(
      "wallet encrypted; the keypool has been flushed and a new seed sealed. You need to make a "
      "new backup: previous backups are unencrypted.");
}

base::Result<json::Node> walletpassphrase(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  if (auto st = argCount(params, 2, 2, "walletpassphrase passphrase timeout"); !st) {
    return base::Fail(st.error());
  }
  auto pass = pString(params, 0);
  if (!pass) return base::Fail(pass.error());
  auto timeout = pInt(params, 1);
  if (!timeout) {
    // From here on the passphrase is in memory, so each early return wipes it first. A new check
    // added before Unlock has to do the same.
    wallet::Wipe(pass->data(), pass->size());
    return base::Fail(timeout.error());
  }
  if (*timeout < 0) {
    wallet::Wipe(pass->data(), pass->size());
    return base::Fail(newErr(-8, "Timeout cannot be negative."));
  }
  // 0 becomes 1 second, and a value above MaxUnlockSeconds becomes that limit; neither is an
  // error. The template argument is spelled out because the literal 1 is an int and the types
  // would not deduce alike.
  const int64_t secs = std::clamp<int64_t>(*timeout, 1, wallet::MaxUnlockSeconds);
  auto st = walletOf(s).Unlock(*pass, std::chrono::seconds(secs));
  wallet::Wipe(pass->data(), pass->size());
  if (!st) return base::Fail(walletErr(st.error()));
  return json::Node::Null();
}

base::Result<json::Node> walletpassphrasechange(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  if (auto st = argCount(params, 2, 2, "walletpassphrasechange oldpassphrase newpassphrase"); !st) {
    return base::Fail(st.error());
  }
  auto oldPass = pString(params, 0);
  if (!oldPass) return base::Fail(oldPass.error());
  auto newPass = pString(params, 1);
  if (!newPass) {
    // The old passphrase was read already and would be left behind by this return.
    wallet::Wipe(oldPass->data(), oldPass->size());
    return base::Fail(newPass.error());
  }
  auto st = walletOf(s).ChangePassphrase(*oldPass, *newPass);
  // Both copies are wiped before the result is tested, so a wrong old passphrase takes the same
  // path as a successful change.
  wallet::Wipe(oldPass->data(), oldPass->size());
  wallet::Wipe(newPass->data(), newPass->size());
  if (!st) return base::Fail(walletErr(st.error()));
  return json::Node::Null();
}

base::Result<json::Node> walletlock(Server& s, const Params&) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  if (auto st = walletOf(s).Lock(); !st) return base::Fail(walletErr(st.error()));
  return json::Node::Null();
}

base::Result<json::Node> keypoolrefill(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  // 0 stands for no size given and leaves the choice to the wallet. An explicit 0 therefore means
  // the same as no parameter.
  int64_t size = 0;
  if (!params.empty()) {
    auto v = pInt(params, 0);
    if (!v) return base::Fail(v.error());
    size = *v;
  }
  // Both ends are allowed: 100,000 passes and 100,001 is refused. The limit bounds how many keys
  // one request can ask for.
  if (size < 0 || size > 100'000) return base::Fail(newErr(-8, "Invalid size"));
  if (auto st = walletOf(s).KeypoolRefill(size); !st) return base::Fail(walletErr(st.error()));
  return json::Node::Null();
}

base::Result<json::Node> backupwallet(Server& s, const Params& params) {
  if (auto st = requireWallet(s); !st) return base::Fail(st.error());
  if (auto st = argCount(params, 1, 1, "backupwallet destination"); !st) {
    return base::Fail(st.error());
  }
  auto dest = pString(params, 0);
  if (!dest) return base::Fail(dest.error());
  if (auto st = walletOf(s).Backup(*dest); !st) {
    // Wraps the wallet's text itself and does not use walletErr, so each backup failure has code
    // -4 and the same opening words.
    return base::Fail(newErr(-4, "Error: Wallet backup failed: %s", st.error().Message()));
  }
  return json::Node::Null();
}

}  // namespace

// The handlers have internal linkage, so a method can be reached from outside only once it is
// added here. Each entry pairs the name with a help text and the function. The usage strings
// passed to argCount are separate copies, so a change of parameters has to be made in both places.
void registerWalletMethods(MethodTable& t) {
  t.Add("getnewaddress", "getnewaddress [\"label\"]", getnewaddress);
  t.Add("getbalance", "getbalance [\"*\"] [minconf=1]", getbalance);
  t.Add("sendtoaddress", "sendtoaddress address amount", sendtoaddress);
  t.Add("sendmany", "sendmany \"\" {\"address\":amount,...}: one transaction, several recipients",
        sendmany);
  t.Add("validateaddress", "validateaddress address", validateaddress);
  t.Add("listunspent", "listunspent [minconf=1] [maxconf] [addresses]", listunspent);
  t.Add("getwalletinfo", "getwalletinfo", getwalletinfo);
  t.Add("listtransactions", "listtransactions [\"label\"|\"*\"] [count=10] [skip=0]",
        listtransactions);
  t.Add("gettransaction", "gettransaction txid", gettransaction);
  t.Add("setlabel", "setlabel address \"label\"", setlabel);
  t.Add("listlabels", "listlabels", listlabels);
  t.Add("getaddressesbylabel", "getaddressesbylabel \"label\"", getaddressesbylabel);
  t.Add("encryptwallet",
        "encryptwallet passphrase: encrypt the wallet seed (scrypt + AES-256-GCM) and lock",
        encryptwallet);
  t.Add("walletpassphrase", "walletpassphrase passphrase timeout: unlock for timeout seconds",
        walletpassphrase);
  t.Add("walletpassphrasechange", "walletpassphrasechange oldpassphrase newpassphrase",
        walletpassphrasechange);
  t.Add("walletlock", "walletlock", walletlock);
  t.Add("keypoolrefill", "keypoolrefill [newsize=100]", keypoolrefill);
  t.Add("backupwallet", "backupwallet destination", backupwallet);
}

}  // namespace quarlex::rpc
