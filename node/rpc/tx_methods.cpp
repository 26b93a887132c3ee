// Transactions and the memory pool: getrawtransaction, sendrawtransaction,
// getmempoolinfo, getrawmempool and estimatesmartfee.

#include <algorithm>
#include <chrono>

#include "core/types/tx.h"
#include "internal/base/hex.h"
#include "node/rpc/fees.h"
#include "node/rpc/forms.h"
#include "node/rpc/methods.h"
#include "node/rpc/params.h"
#include "node/store/block_store.h"

namespace quarlex::rpc {

// Serves raw transactions from the pool or the chain, takes new ones into the pool, and estimates
// fees from what the pool holds. Handlers check their parameters first and turn pool and store
// errors into numbered RPC errors. The pool pointer may be null, and each handler settles that
// case itself. The estimate treats the pool as a queue sorted by fee rate: it finds the entry at
// which target blocks are full and answers one unit above its rate, but no less than the pool's
// minimum.
int64_t estimateFeeRate(const mempool::Mempool* pool, int64_t target) {
  if (pool == nullptr) return FallbackFeeRate;
  std::vector<mempool::Mempool::RateSize> entries = pool->Rates();
  // The bytes that target blocks can take; the estimate asks which entry no longer fits into them.
  const int64_t budget = target * FeeBlockBudget;
  // Find the entry whose size takes the running total (best rates first)
  // past the budget, by repeated partitioning instead of a full sort: every
  // entry above the pivot's rate counts whole, so only one side is searched
  // further. Entries of equal rate answer alike whichever of them crosses.
  size_t lo = 0, hi = entries.size();
  int64_t before = 0;  // bytes of the entries ranked above [lo, hi)
  // Ends because the pivot comes from the range itself: [a, b) is never empty, so each round drops
  // at least one entry.
  while (lo < hi) {
    // Copied out, since the partitioning moves the entries about.
    const int64_t pivot = entries[lo + (hi - lo) / 2].Rate;
    // [lo, a): rate above the pivot; [a, b): equal; [b, hi): below.
    auto mid1 = std::partition(entries.begin() + static_cast<std::ptrdiff_t>(lo),
                               entries.begin() + static_cast<std::ptrdiff_t>(hi),
                               [pivot](const auto& e) { return e.Rate > pivot; });
    auto mid2 = std::partition(mid1, entries.begin() + static_cast<std::ptrdiff_t>(hi),
                               [pivot](const auto& e) { return e.Rate == pivot; });
    const size_t a = static_cast<size_t>(mid1 - entries.begin());
    const size_t b = static_cast<size_t>(mid2 - entries.begin());
    int64_t above = 0;
    for (size_t k = lo; k < a; ++k) above += entries[k].Size;
    // before stays as it is: lo has not moved, so the same entries rank above the range.
    if (before + above > budget) {
      hi = a;  // the crossing lies among the higher rates
      continue;
    }
    int64_t equal = 0;
    for (size_t k = a; k < b; ++k) equal += entries[k].Size;
    // Example with a budget of 100 and entries of 60 bytes at rate 5, 30 at 3 and 30 at 2. Pivot 3
    // gives 60 + 30 = 90, which fits, so before becomes 90. Pivot 2 then gives 120, and the answer
    // is 3. A total of exactly 100 would still fit.
    if (before + above + equal > budget) return std::max(pivot + 1, pool->MinRelayFee);
    before += above + equal;
    lo = b;
  }
  // The whole pool, or an empty one, fits into the budget, so the minimum is enough.
  return pool->MinRelayFee;
}

namespace {

constexpr std::string_view kGetRawUsage = "getrawtransaction txid [verbose=false] [blockhash]";
constexpr std::string_view kSendRawUsage = "sendrawtransaction hexstring";
constexpr std::string_view kEstimateUsage = "estimatesmartfee conf_target [\"economical\"|\"conservative\"]";

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Looks in the pool first and in the chain second. Verbosity 0 gives the hex text, other values an
// object. A third argument is counted but not read.
base::Result<json::Node> getrawtransaction(Server& s, const Params& params) {
  if (auto st = argCount(params, 1, 3, kGetRawUsage); !st) return base::Fail(st.error());
  auto txid = hashParam(params, 0);
  if (!txid) return base::Fail(txid.error());
  auto verbose = pVerbosity(params, 1, 0);
  if (!verbose) return base::Fail(verbose.error());
  const chain::Chain& c = *s.backend().Chain;
  const mempool::Mempool* pool = s.backend().Mempool;

  if (pool != nullptr) {
    if (auto tx = pool->Get(*txid)) {
      if (*verbose == 0) return json::Node::String(base::HexEncode(tx->Bytes()));
      json::Writer w;
      // The null block marks the transaction as unconfirmed, so no block keys are written.
      writeTx(w, *tx, nullptr, c);
      std::string text = w.Take();
      // The entry may have left the pool since Get: then no fee. Both keys
      // sort before every key of the transaction object ("hash" is its
      // first without a block), so they go right after the brace.
      if (auto desc = pool->Desc(*txid)) {
        // substr(1) drops the opening brace that the new head already has: {"hash":... becomes
        // {"confirmations":0,"fee":0.00010000,"hash":...
        text = "{\"confirmations\":0,\"fee\":" + json::AmountText(desc->Fee) + "," + text.substr(1);
      }
      return json::Node::Raw(std::move(text));
    }
  }
  auto found = c.FindTx(*txid);
  if (!found) {
    // Only a plain miss gets -5; a store that fails to read answers -20, so a caller can tell the
    // two apart.
    if (found.error().Is(store::ErrNotFound)) {
      return base::Fail(newErr(-5, "No such mempool or blockchain transaction"));
    }
    return base::Fail(newErr(-20, "%s", found.error().Message()));
  }
  if (*verbose == 0) return json::Node::String(base::HexEncode(found->Tx.Bytes()));
  return txJSON(found->Tx, found->Block, c);
}

base::Result<json::Node> sendrawtransaction(Server& s, const Params& params) {
  if (auto st = argCount(params, 1, 2, kSendRawUsage); !st) return base::Fail(st.error());
  auto text = pString(params, 0);
  if (!text) return base::Fail(text.error());
  auto bytes = base::HexDecode(*text);
  if (!bytes) return base::Fail(newErr(-22, "TX decode failed"));
  base::Reader r(*bytes);
  auto tx = types::DeserializeTx(r);
  // Bytes left after a complete transaction are refused as well, otherwise hex with a tail would
  // pass as the transaction in front of it.
  if (!tx || !r.Empty()) return base::Fail(newErr(-22, "TX decode failed"));
  mempool::Mempool* pool = s.backend().Mempool;
  // Asked after decoding, so malformed hex answers -22 even without a pool.
  if (pool == nullptr) return base::Fail(newErr(-1, "mempool disabled"));
  const std::string id = tx->TxID().String();
  auto accepted = pool->Accept(*tx);
  if (accepted) return json::Node::String(id);
  const base::Error& err = accepted.error();
  // Sending again is a success with the same id, so a client that lost the first answer can simply
  // repeat the call.
  if (err.Is(mempool::ErrAlreadyInPool)) return json::Node::String(id);
  if (err.Is(mempool::ErrAlreadyKnown)) return base::Fail(newErr(-27, "Transaction already in block chain"));
  if (err.Is(mempool::ErrMissingInputs)) return base::Fail(newErr(-25, "bad-txns-inputs-missingorspent"));
  // Every other refusal shares -26, and only the pool's message tells them apart.
  return base::Fail(newErr(-26, "%s", err.Message()));
}

// Without a pool the call still answers, with a limit and an orphan count of 0. Parameters are
// ignored.
base::Result<json::Node> getmempoolinfo(Server& s, const Params&) {
  const mempool::Mempool* pool = s.backend().Mempool;
  mempool::PoolInfo info;
  int64_t maxBytes = 0, orphans = 0;
  if (pool != nullptr) {
    info = pool->Info();
    maxBytes = pool->MaxBytes;
    orphans = static_cast<int64_t>(pool->OrphanCount());
  }
  json::Node m = json::Node::Map();
  m.Set("loaded", json::Node::Bool(true));
  m.Set("size", json::Node::Int(static_cast<int64_t>(info.Count)));
  m.Set("bytes", json::Node::Int(info.Bytes));
  m.Set("usage", json::Node::Int(info.Bytes));
  m.Set("maxmempool", json::Node::Int(maxBytes));
  m.Set("orphans", json::Node::Int(orphans));
  m.Set("mempoolminfee", json::Node::Amount(FallbackFeeRate));
  m.Set("minrelaytxfee", json::Node::Amount(FallbackFeeRate));
  return m;
}

// Does not count its arguments: only the first is read, and further ones are ignored.
base::Result<json::Node> getrawmempool(Server& s, const Params& params) {
  auto verbose = pVerbosity(params, 0, 0);
  if (!verbose) return base::Fail(verbose.error());
  const mempool::Mempool* pool = s.backend().Mempool;
  if (pool == nullptr) return json::Node::Array();
  // Both forms are built from this one list, so entries that come or go meanwhile do not disturb
  // the loops.
  const std::vector<mempool::TxDesc> txs = pool->Txs();
  if (*verbose == 0) {
    json::Node a = json::Node::Array();
    for (const auto& d : txs) a.Push(json::Node::String(d.ID.String()));
    return a;
  }
  json::Node m = json::Node::Map();
  for (const auto& d : txs) {
    json::Node e = json::Node::Map();
    e.Set("size", json::Node::Int(d.Size));
    e.Set("fee", json::Node::Amount(d.Fee));
    e.Set("time", json::Node::Int(unixSeconds(d.Added.Wall)));
    m.Set(d.ID.String(), std::move(e));
  }
  return m;
}

base::Result<json::Node> estimatesmartfee(Server& s, const Params& params) {
  if (auto st = argCount(params, 1, 2, kEstimateUsage); !st) return base::Fail(st.error());
  auto target = pInt(params, 0);
  if (!target) return base::Fail(target.error());
  // The range is checked before estimateFeeRate multiplies the target by the block budget. The
  // optional second argument does not change the estimate.
  if (*target < 1 || *target > 1008) {
    return base::Fail(newErr(-8, "Invalid conf_target, must be between 1 and 1008"));
  }
  json::Node m = json::Node::Map();
  // Works without a pool too, since estimateFeeRate answers a null one with the fallback rate.
  m.Set("feerate", json::Node::Amount(estimateFeeRate(s.backend().Mempool, *target)));
  m.Set("blocks", json::Node::Int(*target));
  return m;
}

}  // namespace

// The usage text given here is separate from the constants that argCount reports, so a changed
// signature needs both edited.
void registerTxMethods(MethodTable& t) {
  t.Add("getrawtransaction", "getrawtransaction txid [verbose=false] [blockhash]", getrawtransaction);
  t.Add("sendrawtransaction", "sendrawtransaction hexstring", sendrawtransaction);
  t.Add("getmempoolinfo", "getmempoolinfo", getmempoolinfo);
  t.Add("getrawmempool", "getrawmempool [verbose=false]", getrawmempool);
  t.Add("estimatesmartfee",
        "estimatesmartfee conf_target: fee rate (QLX/kB) for confirmation within conf_target blocks",
        estimatesmartfee);
}

}  // namespace quarlex::rpc
