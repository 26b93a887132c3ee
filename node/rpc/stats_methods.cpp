// Statistics: getblockstats and gettxoutsetinfo.

#include <algorithm>
#include <unordered_set>

#include "core/types/algo.h"
#include "node/rpc/forms.h"
#include "node/rpc/methods.h"
#include "node/rpc/params.h"
#include "node/store/block_store.h"

namespace quarlex::rpc {

namespace {

using consensus::BlockIndex;

// Computes per-block statistics and totals over the set of unspent outputs, and answers both as
// JSON. getblockstats resolves a block, reads it together with its undo record, and walks the two
// in step, because a transaction input does not carry the value it spends. It fills an object with
// every key of this table and cuts it down at the end if the caller named some. A key added here
// must therefore also be set in that object, since the cut looks each accepted name up without a
// check. gettxoutsetinfo keeps no running totals and scans the whole set on each call.
const char* const kStatKeys[] = {
    "algo",     "avgfee",   "avgfeerate", "avgtxsize", "blockhash", "height",      "ins",          "maxfee",
    "maxfeerate", "medianfee", "mediantime", "mediantxsize", "minfee", "minfeerate", "outs",       "subsidy",
    "time",     "total_out", "total_size", "totalfee", "txs",       "utxo_increase",
};

}  // namespace

// Takes its argument by value because it sorts it; the callers' vectors keep their order. An even
// count gives the mean of the two middle values, cut to a whole number: 10, 20, 31, 40 gives (20 +
// 31) / 2 = 25.
int64_t median(std::vector<int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  // The sum is formed in 128 bits: two large fees must not overflow.
  __int128 sum = static_cast<__int128>(v[n / 2 - 1]) + v[n / 2];
  return static_cast<int64_t>(sum / 2);
}

namespace {

base::Result<json::Node> getblockstats(Server& s, const Params& p) {
  if (auto st = argCount(p, 1, 2, "getblockstats hash_or_height [stats]"); !st) return base::Fail(st.error());
  const chain::Chain& c = *s.backend().Chain;
  const BlockIndex* idx = nullptr;
  // Whatever pInt accepts as a number is taken as a height; only when that fails is the parameter
  // read as a block hash.
  if (auto h = pInt(p, 0)) {
    idx = c.AtHeight(*h);
    if (idx == nullptr) return base::Fail(newErr(-8, "Target block height %d after current tip %d", *h, c.Height()));
  } else {
    auto b = blockIndex(s, p, 0);
    if (!b) return base::Fail(b.error());
    idx = *b;
  }
  // The selection is read first, but a bad one is reported only after the
  // block and its undo record: an unreadable block is the first answer.
  std::vector<std::string> selected;
  bool select = false;
  std::optional<base::Error> badSelection;
  if (p.size() > 1) {
    auto doc = json::Parse(p[1]);
    if (!doc || !(doc->Root().IsArray() || doc->Root().IsNull())) {
      badSelection = newErr(-3, "stats must be an array of strings");
    } else {
      // Set even for an empty array, so [] answers with an empty object and not with all
      // statistics.
      select = true;
      for (const auto& el : doc->Root().Items()) {
        if (!el.IsString()) {
          badSelection = newErr(-3, "stats must be an array of strings");
          break;
        }
        selected.push_back(el.Text());
      }
    }
    // Skipped when the array held a non-string, so ["nope", 5] answers -3 and not -8. The first
    // unknown name ends the loop.
    for (size_t k = 0; !badSelection && k < selected.size(); ++k) {
      const std::string& name = selected[k];
      if (std::find_if(std::begin(kStatKeys), std::end(kStatKeys),
                       [&](const char* x) { return name == x; }) == std::end(kStatKeys)) {
        badSelection = newErr(-8, "Invalid selected statistic '%s'", name);
      }
    }
  }

  auto block = c.Store().GetBlock(idx->Hash);
  if (!block) {
    if (block.error().Is(store::ErrPruned)) return base::Fail(newErr(-1, "Block not available (pruned data)"));
    return base::Fail(newErr(-20, "%s", block.error().Message()));
  }
  store::Undo undo;
  // The block at height 0 has no undo record to read. Its undo stays empty, which agrees with the
  // checks below as long as it spends nothing.
  if (idx->Height > 0) {
    auto raw = c.Store().GetUndo(idx->Hash);
    if (!raw) return base::Fail(newErr(-1, "Undo data not available (block not connected or pruned)"));
    auto d = store::DecodeUndo(*raw);
    if (!d) return base::Fail(newErr(-20, "%s", d.error().Message()));
    undo = std::move(*d);
  }

  int64_t ins = 0, outs = 0, totalOut = 0, totalSize = 0, totalFee = 0, coinbaseOut = 0, nonCbSize = 0;
  std::vector<int64_t> fees, rates, sizes;
  // Position in undo.Spent, carried across the whole block: the entries follow the order of the
  // transactions and, within each, of the inputs.
  size_t next = 0;
  for (size_t t = 0; t < block->Txs.size(); ++t) {
    const types::Tx& tx = block->Txs[t];
    const int64_t size = static_cast<int64_t>(tx.SerializeSize());
    // Sizes and output counts include the coinbase; total_out, the fees and the averages do not.
    totalSize += size;
    outs += static_cast<int64_t>(tx.Outputs.size());
    int64_t out = 0;
    for (const auto& o : tx.Outputs) out += o.Value;
    // The coinbase spends no earlier output and has no undo entry. Letting it take one would shift
    // the values of all later inputs.
    if (t == 0) {
      coinbaseOut = out;
      continue;
    }
    int64_t in = 0;
    for (size_t i = 0; i < tx.Inputs.size(); ++i) {
      // The record holds one spent output per non-coinbase input; one that
      // runs short does not belong to this block.
      if (next >= undo.Spent.size()) return base::Fail(newErr(-20, "undo data does not match block"));
      in += undo.Spent[next++].Entry.Value;
    }
    ins += static_cast<int64_t>(tx.Inputs.size());
    const int64_t fee = in - out;
    fees.push_back(fee);
    // Fee per 1000 bytes, rounded down: a fee of 10000 on 250 bytes gives 40000.
    rates.push_back(fee * 1000 / (size == 0 ? 1 : size));
    sizes.push_back(size);
    totalOut += out;
    totalFee += fee;
    nonCbSize += size;
  }
  // Entries left over show a mismatch just as a shortage does, so the totals are refused here too.
  if (next != undo.Spent.size()) return base::Fail(newErr(-20, "undo data does not match block"));
  // Can be 0, or -1 for a block without transactions, so each average tests it before dividing.
  const int64_t others = static_cast<int64_t>(block->Txs.size()) - 1;
  // An empty vector has no smallest element to dereference; a block with only a coinbase reports
  // 0.
  auto minOf = [](const std::vector<int64_t>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); };
  auto maxOf = [](const std::vector<int64_t>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); };

  json::Node m = json::Node::Map();
  m.Set("blockhash", json::Node::String(idx->Hash.String()));
  m.Set("height", json::Node::Int(idx->Height));
  m.Set("time", json::Node::Int(idx->Header.Time));
  m.Set("mediantime", json::Node::Int(idx->MedianTimePast()));
  m.Set("algo", json::Node::String(std::string(types::AlgoName(idx->Algo))));
  m.Set("txs", json::Node::Int(static_cast<int64_t>(block->Txs.size())));
  m.Set("ins", json::Node::Int(ins));
  m.Set("outs", json::Node::Int(outs));
  m.Set("total_out", json::Node::Int(totalOut));
  m.Set("total_size", json::Node::Int(totalSize));
  m.Set("totalfee", json::Node::Int(totalFee));
  // The coinbase pays out the new coins plus the fees, so the fees are taken off again: 50010000
  // paid with 10000 in fees gives 50000000.
  m.Set("subsidy", json::Node::Int(coinbaseOut - totalFee));
  // The coinbase input is not in ins, so a block holding only a coinbase with one output reports
  // 1.
  m.Set("utxo_increase", json::Node::Int(outs - ins));
  m.Set("minfee", json::Node::Int(minOf(fees)));
  m.Set("maxfee", json::Node::Int(maxOf(fees)));
  m.Set("medianfee", json::Node::Int(median(fees)));
  m.Set("avgfee", json::Node::Int(others > 0 ? totalFee / others : 0));
  // Weighted by size, not the mean of the rates. Fees of 1000 on 200 bytes and 1000 on 800 bytes
  // give 2000, while the two rates, 5000 and 1250, average 3125.
  m.Set("avgfeerate", json::Node::Int(others > 0 ? totalFee * 1000 / std::max<int64_t>(nonCbSize, 1) : 0));
  m.Set("avgtxsize", json::Node::Int(others > 0 ? nonCbSize / others : 0));
  m.Set("minfeerate", json::Node::Int(minOf(rates)));
  m.Set("maxfeerate", json::Node::Int(maxOf(rates)));
  m.Set("mediantxsize", json::Node::Int(median(sizes)));
  if (badSelection) return base::Fail(*badSelection);
  if (!select) return m;
  // Only the named keys: rebuild from the full object's text.
  auto full = m.ToJSON();
  if (!full) return base::Fail(full.error());
  auto doc = json::Parse(*full);
  json::Node out = json::Node::Map();
  // Find cannot come back empty here: each name passed the check against kStatKeys, and all of
  // those were set above.
  for (const std::string& k : selected) out.Set(k, json::Node::Raw(std::string(doc->Root().Find(k)->Raw())));
  return out;
}

base::Result<json::Node> gettxoutsetinfo(Server& s, const Params&) {
  const chain::Chain& c = *s.backend().Chain;
  json::Node m = json::Node::Map();
  // The tip and the scan belong to the same callback. Reading either outside it could pair the
  // totals with another tip.
  c.Locked([&](const BlockIndex* tip) {
    int64_t txouts = 0, bogo = 0, total = 0;
    // One transaction may have several unspent outputs; the set counts it once. It holds every
    // distinct id during the scan, so memory grows with the set.
    std::unordered_set<types::Hash> txids;
    c.Utxo().ForEach([&](const types::OutPoint& o, const store::UtxoEntry& e) {
      ++txouts;
      total += e.Value;
      // A nominal size, not bytes on disk: 50 per output plus its script, so a 25-byte script
      // counts 75.
      bogo += 50 + static_cast<int64_t>(e.Script.size());
      txids.insert(o.TxID);
    });
    m.Set("height", json::Node::Int(tip->Height));
    m.Set("bestblock", json::Node::String(tip->Hash.String()));
    m.Set("txouts", json::Node::Int(txouts));
    m.Set("transactions", json::Node::Int(static_cast<int64_t>(txids.size())));
    m.Set("bogosize", json::Node::Int(bogo));
    m.Set("total_amount", Amount(total));
    m.Set("disk_size", json::Node::Int(0));
  });
  return m;
}

}  // namespace

// The handlers are local to this source, so the table is the way to reach them.
void registerStatsMethods(MethodTable& t) {
  t.Add("getblockstats", "getblockstats hash_or_height [stats]", getblockstats);
  t.Add("gettxoutsetinfo", "gettxoutsetinfo", gettxoutsetinfo);
}

}  // namespace quarlex::rpc
