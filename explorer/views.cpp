/*
 * Turns ids and query text into view records, then turns those records into JSON nodes. Blocks,
 * transactions and searches consult both the index and the node. The index supplies resolved
 * inputs and chain positions, and the node supplies what the index lacks. The home, parents and
 * network views start from one Live snapshot taken from the cache and fill the rest from the
 * index. Registry, peer and mempool answers pass through SharedAnswers, whose mutex and time limit
 * are shared by all requests using it. Amounts stay integers through the sums and are formatted to
 * text beside the raw value, so both forms travel in the same record.
 */
#include "explorer/views.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "explorer/errors.h"
#include "explorer/format.h"
#include "internal/base/hex.h"

namespace quarlex::explorer {

namespace {

// Strips a fixed set of ASCII blanks from both ends, independent of locale. Text made only of
// blanks gives an empty string, because the second loop stops at b.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Changes only A to Z, so other bytes pass through untouched. Hashes and transaction ids go
// through here before index lookups, so that upper-case input finds the same entry.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Replaces NaN and infinities with 0, so that later arithmetic and the JSON numbers stay finite.
double finite(double x) { return std::isfinite(x) ? x : 0; }

// Adds through unsigned integers because signed overflow is undefined behaviour in C++. A sum out
// of range wraps around instead.
int64_t wsum(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Inputs minus outputs, 0 when negative or out of range; 0 for a coinbase.
int64_t feeOf(bool coinbase, const std::vector<IOView>& ins, const std::vector<IOView>& outs) {
  if (coinbase) return 0;
  int64_t in = 0, out = 0, fee = 0;
  // An input that could not be resolved comes in with value 0, which can push the difference below
  // zero and so give a fee of 0. With inputs 500 and 300 and an output of 780 the result is 20.
  for (auto& i : ins)
    if (__builtin_add_overflow(in, i.Value, &in)) return 0;
  for (auto& o : outs)
    if (__builtin_add_overflow(out, o.Value, &out)) return 0;
  if (__builtin_sub_overflow(in, out, &fee) || fee < 0) return 0;
  return fee;
}

int64_t totalOf(const std::vector<IOView>& outs) {
  int64_t t = 0;
  for (auto& o : outs) t = wsum(t, o.Value);
  return t;
}

// Derives the amounts from the finished lists, so Coinbase, Ins and Outs must be filled before
// this call. Changing them afterwards leaves the fee and total stale.
void finishTx(TxView& v) {
  v.Fee = feeOf(v.Coinbase, v.Ins, v.Outs);
  v.Total = totalOf(v.Outs);
  v.FeeQLX = FormatQLXPlain(v.Fee);
  v.TotalQLX = FormatQLXPlain(v.Total);
}

}  // namespace

// One entry of "getrawmempool" [true].
struct MempoolEntry {
  int64_t size = 0;
  // A decimal coin amount as the node reports it. Network converts it with Sat before formatting,
  // and also keeps the raw double.
  double fee = 0;
  int64_t time = 0;
};

// Supplies the decoding of a single mempool entry, so that Network can read the whole answer into
// a map keyed by transaction id.
base::Status decodeValue(const json::Value& v, MempoolEntry& o) {
  return decode::Object(v).Field("size", o.size).Field("fee", o.fee).Field("time", o.time).Status();
}

int64_t BaseSubsidy(int64_t height) {
  if (height < 0) return 0;
  // The integer quotient is the number of halvings passed. Height 1,051,199 gives 0 and the full
  // 1,000,000,000, while height 1,051,200 gives 1 and 500,000,000.
  int64_t q = height / kHalvingInterval;
  // Keeps the shift count below the width of the type, since a larger shift is undefined. The
  // result is already 0 from 30 halvings on, as 1,000,000,000 is less than 2 to the power 30.
  if (q > 62) return 0;
  return kBaseSubsidy >> q;
}

double NextRewardMultiplier(int64_t rewardSat, int64_t indexedHeight) {
  // The reward belongs to the next block, so the base must be taken one height above the tip. With
  // the tip at 1,051,199 the base is 500,000,000, and a reward of 750,000,000 gives 1.5.
  int64_t base = BaseSubsidy(indexedHeight + 1);
  return base != 0 ? static_cast<double>(rewardSat) / static_cast<double>(base) : 0;
}

const std::vector<APIEndpoint>& apiEndpoints() {
  // Built once on first use and kept until the program ends, so callers may hold the returned
  // reference.
  static const std::vector<APIEndpoint> k = {
      {"/api/status", "chain tip, sync state, per-algo difficulty/hashrate/reward/share, finality, supply, mempool, alerts"},
      {"/api/supply", "circulating and max supply (JSON)"},
      {"/api/supply/circulating", "circulating supply in QLX (plain text, CoinGecko/CMC style)"},
      {"/api/supply/max", "max supply in QLX (plain text)"},
      {"/api/blocks?limit=20&from=<height>", "latest blocks (summary), newest first, limit <= 100"},
      {"/api/block/<height|hash>", "one block with its transactions"},
      {"/api/tx/<txid>", "one transaction (inputs resolved with address and value)"},
      {"/api/address/<address>?page=1", "balance, totals and history (50 per page, newest first)"},
      {"/api/algos", "per-algo difficulty, estimated hashrate, auto-balanced reward and share of the last 360 blocks"},
      {"/api/parents", "merged-mining parent-chain registry and reorg alerts"},
      {"/api/network", "peers, mempool, top addresses"},
      {"/api/search?q=<query>", "resolve a height, hash, txid or address"},
  };
  return k;
}

// ---- Shared node answers ----

std::map<std::string, std::optional<std::vector<RegistryEntry>>> SharedAnswers::Registry(
    const Context& ctx, Caller& rpc, const std::vector<std::string>& tags, int n) {
  // Taken before the clock is read and the cache checked. A request that waited for another's
  // fetch then finds the fresh answer instead of calling the node again.
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  auto it = reg_.find(n);
  if (it != reg_.end() && now - it->second.at < ttl_) {
    // A young entry serves only if it covers every requested tag. It may hold further tags, so
    // callers look up the ones they want rather than iterate over the result.
    bool all = true;
    for (auto& t : tags) all = all && it->second.byTag.contains(t);
    if (all) return it->second.byTag;
  }
  RegEntry e;
  // The age counts from before the calls, so slow node answers use up part of their own lifetime.
  e.at = now;
  for (const std::string& tag : tags) {
    std::vector<RegistryEntry> list;
    if (CallInto(rpc, ctx, "getparentregistry", Params(tag, n), list))
      e.byTag[tag] = std::move(list);
    else
      e.byTag[tag] = std::nullopt;
  }
  // Replaces the whole entry for this n, including tags that an earlier request fetched but this
  // one did not ask for.
  reg_[n] = e;
  return e.byTag;
}

SharedAnswers::Pool SharedAnswers::Network(const Context& ctx, Caller& rpc) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (pool_ && now - pool_->first < ttl_) return pool_->second;
  Pool p;
  // Clears whatever a failed decode may have left behind. The pool is cached even when a call
  // fails, so an empty peer list or mempool can be served until the time limit passes.
  if (!CallInto(rpc, ctx, "getpeerinfo", "", p.peers)) p.peers.clear();
  std::map<std::string, MempoolEntry> mp;
  if (CallInto(rpc, ctx, "getrawmempool", Params(true), mp)) {
    for (auto& [id, e] : mp)
      p.mempool.push_back(MempoolTx{id, e.size, e.fee, FormatQLXPlain(Sat(e.fee)), e.time});
    // The map is ordered by id, so the list must be sorted by time here. Ties fall back to the id,
    // which keeps the order the same between fetches.
    std::sort(p.mempool.begin(), p.mempool.end(), [](const MempoolTx& a, const MempoolTx& b) {
      if (a.Time != b.Time) return a.Time > b.Time;
      return a.TxID < b.TxID;
    });
  }
  pool_.emplace(now, p);
  return p;
}

// ---- Single things ----

base::Result<std::string> resolveBlock(const ViewEnv& env, const Context& ctx, std::string_view id) {
  // A height is resolved to a hash through the index first and the node second. A hash is only put
  // in lower case, not looked up, so success does not prove that the block exists.
  std::string s = trim(id);
  if (heightPattern.MatchString(s)) {
    // Relies on heightPattern admitting only digits that fit 64 bits, because stoll throws on
    // anything else.
    int64_t h = std::stoll(s);
    if (auto m = env.ix->Meta(h)) return m->Hash;
    std::string hash;
    if (auto st = CallInto(*env.rpc, ctx, "getblockhash", Params(h), hash); !st) {
      if (IsNotFound(st.error())) return base::Fail(errNotFound("no block at this height"));
      return base::Fail(errNode(st.error()));
    }
    return hash;
  }
  if (hashPattern.MatchString(s)) return lower(s);
  return base::Fail(errBadRequest("a block is identified by its height or its 64-hex hash"));
}

TxView txViewFromRec(const TxRec& rec) {
  // Fills only what the record itself holds. The block hash, height, confirmations and time keep
  // their defaults until the caller sets them.
  TxView v;
  v.TxID = rec.ID;
  v.Coinbase = rec.Coinbase;
  v.Size = rec.Size;
  // The initialiser follows the field order of IOView, so reordering that struct would misplace
  // values here. The last entry, Known, is false only when both the address is empty and the value
  // is 0.
  for (const IO& i : rec.Ins)
    v.Ins.push_back(IOView{i.Addr, i.Value, FormatQLXPlain(i.Value), i.TxID, i.N, "",
                           !i.Addr.empty() || i.Value != 0});
  for (const IO& o : rec.Outs)
    v.Outs.push_back(IOView{o.Addr, o.Value, FormatQLXPlain(o.Value), "", o.N, o.Type, true});
  finishTx(v);
  return v;
}

base::Result<BlockView> blockView(const ViewEnv& env, const Context& ctx, std::string_view id) {
  auto hash = resolveBlock(env, ctx, id);
  if (!hash) return base::Fail(hash.error());
  auto fb = FetchBlock(ctx, *env.rpc, *hash);
  if (!fb) {
    if (IsNotFound(fb.error())) return base::Fail(errNotFound("block not found"));
    return base::Fail(errNode(fb.error()));
  }
  const RPCBlock& b = fb->Block;
  // The indexed record is preferred. If the hash has no height in the index, or no record is
  // returned for that height, an equivalent is built from the block just fetched.
  std::optional<BlockRec> rec;
  if (auto h = env.ix->HeightOf(b.Hash))
    if (auto r = env.ix->Record(*h)) rec = std::move(*r);
  if (!rec) {
    auto r = env.ix->Build(b, fb->Txs);
    if (!r) return base::Fail(errNode(r.error()));
    rec = std::move(*r);
  }
  BlockView v;
  v.Height = b.Height;
  v.Hash = b.Hash;
  v.Prev = b.Prev;
  v.Next = b.Next;
  v.Time = b.Time;
  v.MedianTime = b.MedianTime;
  v.Algo = b.Algo;
  v.Family = familyOf(b.Algo);
  v.AuxPow = b.AuxPow;
  v.Parent = b.AuxPowData;
  v.Difficulty = finite(b.Difficulty);
  v.Bits = b.Bits;
  v.Nonce = b.Nonce;
  v.Version = b.Version;
  v.MerkleRoot = b.MerkleRoot;
  v.ChainWork = b.ChainWork;
  v.Size = b.Size;
  v.NTx = static_cast<int>(fb->Txs.size());
  v.Confirmations = b.Confirmations;
  v.Final = b.Final;
  v.BaseSubsidy = BaseSubsidy(b.Height);
  // One pass collects the coinbase total as Reward and sums the fees of the other transactions.
  // The subsidy can only be worked out after the loop, when both are complete.
  for (const TxRec& t : rec->Txs) {
    TxView tv = txViewFromRec(t);
    tv.BlockHash = b.Hash;
    tv.BlockHeight = b.Height;
    tv.Confirmations = b.Confirmations;
    tv.Time = b.Time;
    if (t.Coinbase) {
      v.Reward = tv.Total;
      if (v.Miner.empty())
        for (const IOView& o : tv.Outs)
          if (!o.Address.empty()) {
            // The miner shown is the first coinbase output that has an address. Outputs without
            // one are skipped.
            v.Miner = o.Address;
            break;
          }
    } else {
      v.Fees = wsum(v.Fees, tv.Fee);
    }
    v.Txs.push_back(std::move(tv));
  }
  // The coinbase pays subsidy and fees together, so the fees are taken off again, with a floor of
  // 0. A reward of 750,000,300 with fees of 300 leaves 750,000,000, which against a base of
  // 500,000,000 is a multiplier of 1.5.
  v.Subsidy = v.Reward - v.Fees > 0 ? v.Reward - v.Fees : 0;
  v.Multiplier = v.BaseSubsidy > 0 ? static_cast<double>(v.Subsidy) / static_cast<double>(v.BaseSubsidy) : 0;
  v.RewardQLX = FormatQLXPlain(v.Reward);
  if (v.AuxPow && v.Parent) {
    // The snapshot is requested only for blocks that carry parent data, so other blocks skip this
    // step.
    auto live = env.live->Get(ctx);
    // The flag marks a block whose carrying parent block was replaced: the
    // alert's old entry names it.
    for (const ParentAlert& a : live->Alerts)
      if (a.Tag == v.Parent->ParentChainTag && a.Old.QlxHash == v.Hash) v.ParentAlert = true;
  }
  return v;
}

base::Result<TxView> txView(const ViewEnv& env, const Context& ctx, std::string_view id) {
  std::string txid = lower(trim(id));
  if (!hashPattern.MatchString(txid)) return base::Fail(errBadRequest("a transaction id is 64 hex characters"));
  RPCTx node;
  bool nodeKnows = false;
  if (auto st = CallInto(*env.rpc, ctx, "getrawtransaction", Params(txid, 1), node); !st) {
    // A transaction unknown to the node may still be in the index, so only other failures end the
    // lookup here.
    if (!IsNotFound(st.error())) return base::Fail(errNode(st.error()));
  } else {
    nodeKnows = true;
  }
  // The index wins when both know the transaction, because its record already has input addresses
  // and values. The node's answer then serves only for confirmations.
  if (auto found = env.ix->FindTx(txid)) {
    TxView v = txViewFromRec(found->Tx);
    v.BlockHeight = found->Height;
    if (auto m = env.ix->Meta(found->Height)) {
      v.BlockHash = m->Hash;
      v.Time = m->Time;
    }
    // The containing block counts as the first confirmation: with the tip at 100 and the block at
    // 98 this gives 3. A positive count from the node replaces it, as the index may trail the
    // node.
    v.Confirmations = env.ix->Height() - found->Height + 1;
    if (nodeKnows && node.Confirmations > 0) v.Confirmations = node.Confirmations;
    return v;
  }
  if (!nodeKnows) return base::Fail(errNotFound("transaction not found"));
  TxView v;
  v.TxID = node.TxID.empty() ? txid : node.TxID;
  v.Size = node.Size;
  for (const RPCVin& in : node.Vin) {
    if (!in.Coinbase.empty() || in.TxID.empty()) {
      // A coinbase input spends no earlier output, so it sets the flag and adds no row to Ins.
      v.Coinbase = true;
      continue;
    }
    IOView io;
    io.TxID = in.TxID;
    io.N = in.Vout;
    // The unspent set is tried first. If the output is no longer there, the earlier transaction is
    // looked up and its output read by position, after a bounds check. If both fail, the input
    // keeps an empty address and value 0 and is marked as not known.
    if (auto u = env.ix->LookupUTXO(in.TxID, in.Vout)) {
      io.Address = u->Addr;
      io.Value = u->Value;
    } else if (auto prev = env.ix->FindTx(lower(in.TxID)); prev && in.Vout < prev->Tx.Outs.size()) {
      io.Address = prev->Tx.Outs[in.Vout].Addr;
      io.Value = prev->Tx.Outs[in.Vout].Value;
    }
    io.ValueQLX = FormatQLXPlain(io.Value);
    io.Known = !io.Address.empty() || io.Value != 0;
    v.Ins.push_back(std::move(io));
  }
  for (const RPCOut& o : node.Vout) {
    int64_t val = Sat(o.Value);
    v.Outs.push_back(IOView{o.ScriptPubKey.Address, val, FormatQLXPlain(val), "", o.N,
                            o.ScriptPubKey.Type, true});
  }
  // Must follow both loops, since the fee needs all inputs and outputs.
  finishTx(v);
  v.BlockHash = node.BlockHash;
  v.Confirmations = node.Confirmations;
  v.Time = node.Time;
  v.Mempool = node.BlockHash.empty();
  // Stays at -1 for a mempool transaction, and also for one whose block the index does not have.
  v.BlockHeight = -1;
  if (!node.BlockHash.empty())
    if (auto h = env.ix->HeightOf(node.BlockHash)) v.BlockHeight = *h;
  return v;
}

base::Result<AddressView> addressView(const ViewEnv& env, std::string_view addrIn,
                                      std::string_view pageText) {
  std::string addr = trim(addrIn);
  auto version = DecodeAddress(addr);
  if (!version) return base::Fail(errBadRequest("invalid Quarlex address"));
  // Anything unusable falls back to page 1 instead of failing the request: empty text, letters, 0,
  // a negative number or more than a million. Both "3" and "+3" give page 3.
  int page = 1;
  {
    std::string_view p = pageText;
    bool neg = false;
    if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
      neg = p[0] == '-';
      p.remove_prefix(1);
    }
    int64_t v = 0;
    // At most ten digits are accepted, so the 64-bit accumulation below cannot overflow.
    bool ok = !p.empty() && p.size() <= 10;
    for (char c : p) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      for (char c : p) v = v * 10 + (c - '0');
      if (!neg && v >= 1 && v <= 1'000'000) page = static_cast<int>(v);
    }
  }
  AddressView v;
  v.Address = addr;
  v.Network = *version == 70    ? "mainnet"
              : *version == 127 ? "testnet/regtest"
                                : base::Sprintf("unknown (version 0x%02x)", *version);
  // Converts the page into an offset: page 3 skips 100 entries. The limit of a million pages keeps
  // this product within an int.
  auto a = env.ix->Address(addr, (page - 1) * kHistPage, kHistPage);
  v.Balance = a.State.Balance;
  v.Received = a.State.Received;
  v.Sent = a.State.Sent;
  v.BalanceQLX = FormatQLXPlain(v.Balance);
  v.ReceivedQLX = FormatQLXPlain(v.Received);
  v.SentQLX = FormatQLXPlain(v.Sent);
  v.UTXOs = a.State.UTXOs;
  v.TxCount = a.Total;
  v.Page = page;
  // Rounds up, so 101 entries make 3 pages, and an address with no history still has one. Page is
  // not lowered to this count when a later page was asked for.
  v.Pages = std::max(1, (a.Total + kHistPage - 1) / kHistPage);
  for (const HistEntry& h : a.State.Hist) {
    HistView hv;
    // History ids are held as bytes in the index and become hex text here.
    hv.TxID = base::HexEncode(h.TxID);
    hv.Height = h.Height;
    if (auto m = env.ix->Meta(h.Height)) hv.Time = m->Time;
    hv.Delta = h.Delta;
    hv.DeltaQLX = FormatQLXPlain(h.Delta);
    v.History.push_back(std::move(hv));
  }
  return v;
}

base::Result<SearchResult> search(const ViewEnv& env, const Context& ctx, std::string_view qIn) {
  std::string q = trim(qIn);
  if (q.empty() || q.size() > 128)
    return base::Fail(errBadRequest("enter a block height, a block hash, a transaction id or an address"));
  if (heightPattern.MatchString(q)) {
    // Used only to confirm that the height exists. The result keeps the height as typed, not the
    // hash it resolved to.
    auto h = resolveBlock(env, ctx, q);
    if (!h) return base::Fail(h.error());
    return SearchResult{"block", q, "/block/" + q};
  }
  if (hashPattern.MatchString(q)) {
    std::string h = lower(q);
    // Blocks and transactions share the 64-hex form, so each possibility is tried in turn. Both
    // index lookups come before the node calls, which sends a request to the node only for hashes
    // the index does not know.
    if (env.ix->HeightOf(h)) return SearchResult{"block", h, "/block/" + h};
    if (env.ix->TxHeight(h)) return SearchResult{"tx", h, "/tx/" + h};
    // Only success or failure matters here, so the answer itself is not decoded.
    if (env.rpc->Call(ctx, "getblockheader", Params(h, true), nullptr))
      return SearchResult{"block", h, "/block/" + h};
    if (env.rpc->Call(ctx, "getrawtransaction", Params(h, 1), nullptr))
      return SearchResult{"tx", h, "/tx/" + h};
    return base::Fail(errNotFound("no block or transaction with this hash"));
  }
  if (DecodeAddress(q)) return SearchResult{"address", q, "/address/" + q};
  return base::Fail(errNotFound("nothing matches this search"));
}

// ---- Whole-chain views ----

std::vector<AlgoRow> algoRows(const ViewEnv& env, const Live& live) {
  auto share = env.ix->AlgoShare(kShareWindow);
  int64_t h = env.ix->Height();
  auto names = live.EnabledAlgos();
  // Cannot be 0 inside the loop, which makes the divisions by k below well defined.
  int k = static_cast<int>(names.size());
  std::vector<AlgoRow> rows;
  for (const std::string& name : names) {
    AlgoRow r;
    r.Name = name;
    AlgoInfo info;
    // A name without live data keeps the default AlgoInfo. Its row still appears, with zero
    // difficulty and reward and a family derived from the name.
    if (auto it = live.Algos.find(name); it != live.Algos.end()) info = it->second;
    r.Family = info.Family.empty() ? familyOf(name) : fn::upper(info.Family);
    r.Direct = info.Direct;
    r.Difficulty = finite(info.Difficulty);
    r.RewardSat = info.RewardSat;
    r.RewardQLX = FormatQLXPlain(r.RewardSat);
    // Difficulty times 2 to the power 32 is the expected work per block, and each algorithm is
    // assumed to find one every k * kSpacing seconds. With 5 algorithms and difficulty 1000 that
    // is 1000 * 4294967296 / 300, about 14.3 billion hashes per second.
    r.Hashrate = r.Difficulty > 0 ? finite(r.Difficulty * 4294967296.0 / (k * kSpacing)) : 0;
    auto c = share.Counts.find(name);
    r.Blocks = c == share.Counts.end() ? 0 : c->second;
    // The number of blocks actually examined, which is the divisor for the share. With 90 blocks
    // out of 360 the share is 25 percent, and an empty window gives 0.
    r.Window = share.Looked;
    r.SharePct = r.Window > 0 ? 100.0 * r.Blocks / r.Window : 0;
    r.TargetShare = 100.0 / k;
    r.NumAlgos = k;
    r.Multiplier = NextRewardMultiplier(r.RewardSat, h);
    if (auto last = env.ix->LastOfAlgo(name, kLastBlockDepth)) {
      r.LastHeight = last->Height;
      r.LastTime = last->Time;
      // Tells a block found at height 0 apart from no block found, since LastHeight is 0 in both
      // cases.
      r.HasLast = true;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

SyncStatus syncStatus(const ViewEnv& env) {
  // Without a syncer the index height stands in for the node's height too, so the view reports
  // itself as synced.
  if (env.syncer) return env.syncer->Status();
  SyncStatus s;
  s.NodeHeight = s.IndexHeight = env.ix->Height();
  s.Synced = true;
  return s;
}

HomeView homeView(const ViewEnv& env, const Context& ctx) {
  HomeView v;
  // Holding the shared pointer keeps this snapshot alive with the view. The algorithm rows, alert
  // tags and finality below all read the same one.
  v.Live = env.live->Get(ctx);
  v.Supply = env.ix->Supply();
  v.Sync = syncStatus(env);
  v.Algos = algoRows(env, *v.Live);
  v.Ribbon = env.ix->Recent(72, -1);
  // The block list is the first 20 entries of the ribbon, so both show the same blocks. The
  // minimum guards against a chain shorter than that.
  v.Blocks.assign(v.Ribbon.begin(), v.Ribbon.begin() + std::min<size_t>(20, v.Ribbon.size()));
  v.AlertTags = v.Live->AlertTags();
  // The divisor equals kMaxSupply, so a supply of 525,600,000,000,000 gives 25 percent.
  v.SupplyPct = 100.0 * static_cast<double>(v.Supply) / 2.1024e15;
  v.Errors = !v.Live->Errors.empty();
  if (v.Live->LastFinal) {
    v.HasFinal = true;
    v.FinalHeight = v.Live->LastFinal->Height;
    // Measured from the block count in the snapshot, not from the index height. A count of 1000
    // with finality at 994 gives 6.
    v.FinalBehind = v.Live->Blocks - v.FinalHeight;
  }
  return v;
}

ParentsView parents(const ViewEnv& env, const Context& ctx, int n) {
  ParentsView v;
  v.Live = env.live->Get(ctx);
  v.Deep = v.Live->DeepAlerts();
  v.Alerts = v.Live->Alerts;
  // Deepest alerts come first, and equal depths keep the order they had in the snapshot. The sort
  // works on the view's copy because the snapshot is const.
  std::stable_sort(v.Alerts.begin(), v.Alerts.end(),
                   [](const ParentAlert& a, const ParentAlert& b) { return a.Depth > b.Depth; });
  auto tags = v.Live->SortedTags();
  // Each tag can cost one node call, so the cut has to come before Registry is called. The entry
  // total below therefore covers only the tags kept.
  if (tags.size() > kMaxTags) tags.resize(kMaxTags);
  auto reg = env.shared->Registry(ctx, *env.rpc, tags, n);
  for (const std::string& tag : tags) {
    TagView t;
    t.Tag = tag;
    // The tags must come from this same snapshot, because at() throws for a key that is missing.
    t.Count = v.Live->Registry.at(tag);
    v.Entries = wsum(v.Entries, t.Count);
    for (const ParentAlert& a : v.Live->Alerts)
      if (a.Tag == tag) {
        t.Alerts++;
        t.Deep = t.Deep || a.Deep;
      }
    if (auto it = reg.find(tag); it != reg.end() && it->second) {
      // Copied in reverse, so the newest entry is at the front. The lookup below relies on this to
      // take the algorithm from the latest block. A failed node call leaves Entries and Algo
      // empty.
      t.Entries.assign(it->second->rbegin(), it->second->rend());
      if (!t.Entries.empty())
        if (auto h = env.ix->HeightOf(t.Entries.front().QlxHash))
          if (auto m = env.ix->Meta(*h)) t.Algo = m->Algo;
    }
    v.Tags.push_back(std::move(t));
  }
  return v;
}

NetworkView network(const ViewEnv& env, const Context& ctx) {
  NetworkView v;
  v.Live = env.live->Get(ctx);
  v.Sync = syncStatus(env);
  auto pool = env.shared->Network(ctx, *env.rpc);
  // The pool is this request's own copy, so moving from it leaves the shared cache intact.
  v.Peers = std::move(pool.peers);
  // Counted before the list is cut to 100, so the view can show the full size beside the shortened
  // list.
  v.MPTotal = static_cast<int>(pool.mempool.size());
  v.Mempool.assign(pool.mempool.begin(), pool.mempool.begin() + std::min<size_t>(100, pool.mempool.size()));
  int64_t supply = env.ix->Supply();
  int rank = 0;
  for (const RichEntry& e : env.ix->RichList(20))
    v.Rich.push_back(RichRow{++rank, e.Address, e.Balance, FormatQLXPlain(e.Balance),
                             supply > 0 ? 100.0 * static_cast<double>(e.Balance) / static_cast<double>(supply) : 0});
  return v;
}

// ---- JSON ----

namespace {
using json::Node;
Node S(std::string s) { return Node::String(std::move(s)); }
Node I(int64_t v) { return Node::Int(v); }
Node U(uint64_t v) { return Node::Uint(v); }
// JSON has no form for NaN or infinity, so such values are written as 0.
Node D(double v) { return Node::Double(finite(v)); }
Node B(bool v) { return Node::Bool(v); }
}  // namespace

std::string rfc3339Nano(std::chrono::system_clock::time_point t) {
  // A default time point means that no time was set, although its numeric value is the Unix epoch.
  // The exact epoch therefore also prints as the zero time.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t s = static_cast<std::time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  // The caller supplies the result struct to gmtime_r, so concurrent requests do not share a
  // static buffer.
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac > 0) {
    char f[16];
    // Nine padded digits keep leading zeros, then trailing zeros are dropped: 500,000,000 becomes
    // ".5" and 1,000 becomes ".000001". The trimming stops in time because a positive fraction has
    // a nonzero digit.
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

Node toJSON(const IOView& v, bool input) {
  Node n = Node::Record();
  if (!v.Address.empty()) n.Set("address", S(v.Address));
  n.Set("valuesat", I(v.Value)).Set("value", S(v.ValueQLX));
  // Only an input refers to an earlier transaction, so outputs never carry this key, and n is the
  // output index in both cases.
  if (input && !v.TxID.empty()) n.Set("txid", S(v.TxID));
  n.Set("n", U(v.N));
  if (!v.Type.empty()) n.Set("type", S(v.Type));
  return n;
}

Node toJSON(const TxView& v) {
  Node n = Node::Record();
  n.Set("txid", S(v.TxID)).Set("coinbase", B(v.Coinbase)).Set("size", I(v.Size));
  if (!v.BlockHash.empty()) n.Set("blockhash", S(v.BlockHash));
  // Written even when unknown, so a mempool transaction shows -1, while an absent block hash or
  // time drops its key.
  n.Set("blockheight", I(v.BlockHeight)).Set("confirmations", I(v.Confirmations));
  if (v.Time != 0) n.Set("time", I(v.Time));
  n.Set("feesat", I(v.Fee)).Set("fee", S(v.FeeQLX)).Set("totalsat", I(v.Total)).Set("total", S(v.TotalQLX));
  auto list = [](const std::vector<IOView>& l, bool input) {
    // An empty list becomes null, not an empty array, so API clients have to accept both forms.
    if (l.empty()) return Node::Null();
    Node a = Node::Array();
    for (auto& io : l) a.Push(toJSON(io, input));
    return a;
  };
  n.Set("vin", list(v.Ins, true)).Set("vout", list(v.Outs, false)).Set("mempool", B(v.Mempool));
  return n;
}

Node toJSON(const RPCAuxPowData& p) {
  return Node::Record()
      .Set("parentchaintag", S(p.ParentChainTag))
      .Set("parenthash", S(p.ParentHash))
      .Set("parentprevhash", S(p.ParentPrevHash))
      .Set("parentheight", I(p.ParentHeight))
      .Set("chainindex", U(p.ChainIndex))
      .Set("chainbranchlen", I(p.ChainBranchLen))
      .Set("coinbasebranchlen", I(p.CBBranchLen));
}

Node toJSON(const BlockView& v) {
  Node n = Node::Record();
  n.Set("height", I(v.Height)).Set("hash", S(v.Hash));
  if (!v.Prev.empty()) n.Set("previousblockhash", S(v.Prev));
  if (!v.Next.empty()) n.Set("nextblockhash", S(v.Next));
  n.Set("time", I(v.Time)).Set("mediantime", I(v.MedianTime)).Set("algo", S(v.Algo));
  n.Set("family", S(v.Family)).Set("auxpow", B(v.AuxPow));
  if (v.Parent) n.Set("parent", toJSON(*v.Parent));
  n.Set("parentalert", B(v.ParentAlert)).Set("difficulty", D(v.Difficulty)).Set("bits", S(v.Bits));
  n.Set("nonce", U(v.Nonce)).Set("version", I(v.Version)).Set("merkleroot", S(v.MerkleRoot));
  n.Set("chainwork", S(v.ChainWork)).Set("size", I(v.Size)).Set("ntx", I(v.NTx));
  n.Set("confirmations", I(v.Confirmations)).Set("final", B(v.Final));
  n.Set("rewardsat", I(v.Reward)).Set("reward", S(v.RewardQLX)).Set("subsidysat", I(v.Subsidy));
  n.Set("feessat", I(v.Fees)).Set("basesubsidysat", I(v.BaseSubsidy)).Set("rewardmultiplier", D(v.Multiplier));
  if (!v.Miner.empty()) n.Set("miner", S(v.Miner));
  Node txs = Node::Array();
  for (auto& t : v.Txs) txs.Push(toJSON(t));
  // The same rule as for the vin and vout lists: no transactions gives null.
  if (v.Txs.empty()) txs = Node::Null();
  n.Set("tx", std::move(txs));
  return n;
}

Node toJSON(const AddressView& v) {
  // Unlike the transaction lists, an address without history yields an empty array.
  Node hist = Node::Array();
  for (auto& h : v.History)
    hist.Push(Node::Record()
                  .Set("txid", S(h.TxID))
                  .Set("height", I(h.Height))
                  .Set("time", I(h.Time))
                  .Set("deltasat", I(h.Delta))
                  .Set("delta", S(h.DeltaQLX)));
  return Node::Record()
      .Set("address", S(v.Address))
      .Set("network", S(v.Network))
      .Set("balancesat", I(v.Balance))
      .Set("balance", S(v.BalanceQLX))
      .Set("receivedsat", I(v.Received))
      .Set("received", S(v.ReceivedQLX))
      .Set("sentsat", I(v.Sent))
      .Set("sent", S(v.SentQLX))
      .Set("utxos", I(v.UTXOs))
      .Set("txcount", I(v.TxCount))
      .Set("page", I(v.Page))
      .Set("pages", I(v.Pages))
      .Set("history", std::move(hist));
}

Node toJSON(const SearchResult& v) {
  return Node::Record().Set("type", S(v.Type)).Set("id", S(v.ID)).Set("url", S(v.URL));
}

Node toJSON(const AlgoRow& r) {
  return Node::Record()
      .Set("algo", S(r.Name))
      .Set("family", S(r.Family))
      .Set("direct", B(r.Direct))
      .Set("difficulty", D(r.Difficulty))
      .Set("hashrate_est", D(r.Hashrate))
      .Set("rewardsat", I(r.RewardSat))
      .Set("reward", S(r.RewardQLX))
      .Set("multiplier", D(r.Multiplier))
      .Set("blocks_window", I(r.Blocks))
      .Set("window", I(r.Window))
      .Set("share_pct", D(r.SharePct))
      .Set("last_height", I(r.LastHeight))
      .Set("last_time", I(r.LastTime))
      .Set("target_share_pct", D(r.TargetShare));
}

Node toJSON(const SyncStatus& s) {
  Node n = Node::Record();
  n.Set("nodeheight", I(s.NodeHeight)).Set("indexheight", I(s.IndexHeight)).Set("synced", B(s.Synced));
  // Before any sync time is set, this prints the zero time instead of dropping the key, unlike the
  // two optional texts below.
  n.Set("lastsync", S(rfc3339Nano(s.LastSync)));
  if (!s.LastError.empty()) n.Set("lasterror", S(s.LastError));
  n.Set("reorgs", I(s.Reorgs));
  if (!s.LastReorg.empty()) n.Set("lastreorg", S(s.LastReorg));
  return n;
}

Node toJSON(const FinalRef& f) { return Node::Record().Set("hash", S(f.Hash)).Set("height", I(f.Height)); }

Node toJSON(const RegistryEntry& e) {
  return Node::Record()
      .Set("tag", S(e.Tag))
      .Set("parenthash", S(e.ParentHash))
      .Set("parentprev", S(e.ParentPrev))
      .Set("parentheight", I(e.ParentHeight))
      .Set("qlxheight", I(e.QlxHeight))
      .Set("qlxhash", S(e.QlxHash));
}

Node toJSON(const ParentAlert& a) {
  return Node::Record()
      .Set("tag", S(a.Tag))
      .Set("parentheight", I(a.ParentHeight))
      .Set("depth", I(a.Depth))
      .Set("deep", B(a.Deep))
      .Set("old", toJSON(a.Old))
      .Set("new", toJSON(a.New));
}

Node toJSON(const PeerView& p) {
  return Node::Record()
      .Set("id", U(p.ID))
      .Set("addr", S(p.Addr))
      .Set("inbound", B(p.Inbound))
      .Set("subver", S(p.SubVer))
      .Set("synced_headers", I(p.Synced))
      .Set("pingtime", D(p.PingTime))
      .Set("conntime", I(p.ConnTime));
}

}  // namespace quarlex::explorer
