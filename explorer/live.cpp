/*
 * Builds snapshots of a node's state from seven RPC answers and derives small views from them,
 * such as sorted tags. Get hands out the stored snapshot while it is younger than the TTL;
 * otherwise one caller runs fetch under fetchMu_ while the rest queue, then find the new one.
 * fetch starts from a copy of the previous snapshot and overwrites only what successful calls
 * delivered, so old values survive failures. fetchMu_ is taken before mu_, and mu_ is held only to
 * read or swap the pointer.
 */
#include "explorer/live.h"

#include <algorithm>

namespace quarlex::explorer {

namespace {
// Sets the output order of EnabledAlgos; a name in Algos that is missing here is not listed.
constexpr const char* kAlgoOrder[] = {"sha256d", "scrypt",      "kawpow",      "x11",
                                      "groestl", "equihash200", "equihash144", "randomx"};
}

std::vector<std::string> Live::EnabledAlgos() const {
  std::vector<std::string> out;
  for (const char* a : kAlgoOrder)
    if (Algos.contains(a)) out.push_back(a);
  // Also reached when Algos holds only names outside the table, not just when it is empty.
  if (out.empty()) out = {"sha256d", "scrypt", "kawpow", "x11", "groestl"};
  return out;
}

// Counts alerts, not tags: two deep alerts for one tag give 2 here but one entry in AlertTags.
int Live::DeepAlerts() const {
  return static_cast<int>(std::count_if(Alerts.begin(), Alerts.end(),
                                        [](const ParentAlert& a) { return a.Deep; }));
}

std::map<std::string, bool> Live::AlertTags() const {
  std::map<std::string, bool> out;
  // A new tag starts as false, and the OR keeps an earlier true, so the order of alerts does not
  // matter.
  for (const auto& a : Alerts) out[a.Tag] = out[a.Tag] || a.Deep;
  return out;
}

std::vector<std::string> Live::SortedTags() const {
  std::vector<std::pair<std::string, int64_t>> v(Registry.begin(), Registry.end());
  // The pairs arrive in the map's byte order and a stable sort keeps it for ties: A=3, B=3, C=5
  // gives C, A, B.
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto& [t, n] : v) out.push_back(t);
  return out;
}

// Keeps a reference to rpc, which must outlive the cache.
LiveCache::LiveCache(Caller& rpc, std::chrono::milliseconds ttl, std::chrono::milliseconds timeout)
    : rpc_(rpc),
      ttl_(ttl.count() > 0 ? ttl : std::chrono::milliseconds(5000)),
      timeout_(timeout.count() > 0 ? timeout : std::chrono::milliseconds(8000)) {}

// Null means either no snapshot yet or one whose age has reached the TTL. It locks mu_ itself, so
// callers must not hold it.
std::shared_ptr<const Live> LiveCache::fresh() {
  std::lock_guard lock(mu_);
  if (cur_ && std::chrono::steady_clock::now() - cur_->FetchedMono < ttl_) return cur_;
  return nullptr;
}

std::shared_ptr<const Live> LiveCache::Get(const Context& ctx) {
  if (auto c = fresh()) return c;
  std::lock_guard fetchLock(fetchMu_);
  if (auto c = fresh()) return c;  // another caller fetched while we queued
  std::shared_ptr<const Live> prev;
  {
    // mu_ is released again before the slow calls, and the copied pointer keeps the old snapshot
    // alive.
    std::lock_guard lock(mu_);
    prev = cur_;
  }
  // A caller that goes away does not abort the fetch that others wait for.
  Context fctx = ctx.WithoutCancel().WithTimeout(timeout_);
  // All seven calls share fctx, so the timeout is set once per fetch, not once per call.
  std::shared_ptr<const Live> next = fetch(fctx, prev);
  std::lock_guard lock(mu_);
  // Stored even when calls failed, so a node that is down is not asked again until the TTL has
  // passed.
  cur_ = next;
  return next;
}

std::shared_ptr<Live> LiveCache::fetch(const Context& ctx, const std::shared_ptr<const Live>& prev) {
  // Works on a copy because readers may still hold prev and read it without a lock.
  auto s = prev ? std::make_shared<Live>(*prev) : std::make_shared<Live>();
  s->FetchedAt = std::chrono::system_clock::now();
  // Age counts from the start of the fetch: with a TTL of 5 s, a fetch that takes 2 s leaves 3 s
  // of freshness.
  s->FetchedMono = std::chrono::steady_clock::now();
  // The copy brought along the previous fetch's errors; the list must describe this fetch alone.
  s->Errors.clear();
  auto failed = [&](std::string_view method, const base::Error& e) {
    s->Errors.push_back(std::string(method) + ": " + e.Message());
  };

  struct ChainInfo {
    std::string chain, best;
    int64_t blocks = 0, headers = 0, median = 0;
    bool ibd = false;
    std::optional<FinalRef> lastFinal;
  } ci;
  // Decodes into a local struct, so an answer that fails halfway leaves the snapshot's fields
  // untouched.
  struct ChainTarget final : Target {
    ChainInfo* o;
    base::Status Decode(const json::Value& v) override {
      return decode::Object(v)
          .Field("chain", o->chain)
          .Field("blocks", o->blocks)
          .Field("headers", o->headers)
          .Field("bestblockhash", o->best)
          .Field("initialblockdownload", o->ibd)
          .Field("mediantime", o->median)
          .Field("lastfinal", o->lastFinal)
          .Status();
    }
  } ct;
  ct.o = &ci;
  if (auto st = rpc_.Call(ctx, "getblockchaininfo", "", &ct); !st) {
    failed("getblockchaininfo", st.error());
    // Without chain info the other six calls are skipped; the snapshot keeps its previous values,
    // or defaults on a first fetch, plus this one error.
    return s;
  }
  s->Chain = ci.chain;
  s->Blocks = ci.blocks;
  s->Headers = ci.headers;
  s->BestHash = ci.best;
  s->IBD = ci.ibd;
  s->MedianTime = ci.median;
  // Assigned even when empty, which drops the previous snapshot's value; getfinality below may
  // still set it.
  s->LastFinal = ci.lastFinal;

  struct MiningTarget final : Target {
    // When this stays unset after a successful call, the previous table is kept and no error is
    // recorded.
    std::optional<std::map<std::string, AlgoInfo>> algos;
    base::Status Decode(const json::Value& v) override {
      return decode::Object(v).Field("algos", algos).Status();
    }
  } mt;
  if (auto st = rpc_.Call(ctx, "getmininginfo", "", &mt); !st) {
    failed("getmininginfo", st.error());
  } else if (mt.algos) {
    s->Algos = std::move(*mt.algos);
  }

  struct FinalTarget final : Target {
    int64_t depth = 0, perFam = 0, fams = 0;
    std::optional<FinalRef> last;
    base::Status Decode(const json::Value& v) override {
      return decode::Object(v)
          .Field("finalitydepth", depth)
          .Field("finalityperfamily", perFam)
          .Field("finalityfamilies", fams)
          .Field("lastfinal", last)
          .Status();
    }
  } ft;
  if (auto st = rpc_.Call(ctx, "getfinality", "", &ft); !st) {
    failed("getfinality", st.error());
  } else {
    s->FinalDepth = ft.depth;
    s->FinalPerFam = ft.perFam;
    s->FinalFams = ft.fams;
    // A null here must not erase the value taken from getblockchaininfo.
    if (ft.last) s->LastFinal = ft.last;
  }

  std::vector<ParentAlert> alerts;
  if (auto st = CallInto(rpc_, ctx, "getparentalerts", "", alerts); !st)
    failed("getparentalerts", st.error());
  else
    s->Alerts = std::move(alerts);

  std::map<std::string, int64_t> reg;
  if (auto st = CallInto(rpc_, ctx, "getparentregistry", "", reg); !st)
    failed("getparentregistry", st.error());
  else
    s->Registry = std::move(reg);

  struct NetTarget final : Target {
    int conns = 0, in = 0, out = 0;
    std::string sub;
    base::Status Decode(const json::Value& v) override {
      return decode::Object(v)
          .Field("connections", conns)
          .Field("connections_in", in)
          .Field("connections_out", out)
          .Field("subversion", sub)
          .Status();
    }
  } nt;
  if (auto st = rpc_.Call(ctx, "getnetworkinfo", "", &nt); !st) {
    failed("getnetworkinfo", st.error());
  } else {
    s->Connections = nt.conns;
    s->ConnIn = nt.in;
    s->ConnOut = nt.out;
    s->SubVersion = nt.sub;
  }

  struct PoolTarget final : Target {
    int64_t size = 0, bytes = 0;
    base::Status Decode(const json::Value& v) override {
      return decode::Object(v).Field("size", size).Field("bytes", bytes).Status();
    }
  } pt;
  if (auto st = rpc_.Call(ctx, "getmempoolinfo", "", &pt); !st) {
    failed("getmempoolinfo", st.error());
  } else {
    s->MempoolSize = pt.size;
    s->MempoolBytes = pt.bytes;
  }
  return s;
}

}  // namespace quarlex::explorer
