// Explorer web server: /api/status with a warm live cache and rendered pages,
// each against the same bytes served as a fixed answer by the same HTTP
// server over a kept-alive loopback connection; the rate limiter's allow at
// many keys and one sweep.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "explorer/pages.h"
#include "explorer/server.h"
#include "explorer/syncer.h"
#include "internal/http/client.h"
#include "internal/json/json.h"

namespace {

using namespace quarlex;
using namespace quarlex::explorer;

// Answers the live calls with fixed texts and getblock with one big block.
struct BenchNode final : Caller {
  // Set while the fixture is built, before the HTTP server starts, and only read afterwards, so
  // Call needs no lock for it.
  std::string blockJSON;
  // Looks up a text by method name, parses it and lets the target decode it. The parameters are
  // ignored, so getblock gives the same block for any hash. An unknown method fails, and a null
  // target skips the parsing.
  base::Status Call(const Context&, std::string_view method, std::string_view, Target* t) override {
    // The transparent comparator std::less<> lets find take the string_view without building a
    // std::string.
    static const std::map<std::string, std::string, std::less<>> k = {
        {"getblockchaininfo", R"({"chain":"regtest","blocks":100,"headers":100,"bestblockhash":"ab","lastfinal":{"hash":"f","height":50}})"},
        {"getmininginfo", R"({"algos":{"sha256d":{"difficulty":2,"family":"asic","direct":true,"rewardsat":1000000000},"scrypt":{"difficulty":3,"family":"asic","direct":true,"rewardsat":1000000000}}})"},
        {"getfinality", R"({"finalitydepth":10,"finalityperfamily":2,"finalityfamilies":2})"},
        {"getparentalerts", "[]"}, {"getparentregistry", "{}"}, {"getnetworkinfo", R"({"connections":1})"},
        {"getmempoolinfo", R"({"size":0,"bytes":0})"}, {"getblockhash", "\"00\""}};
    std::string a;
    if (method == "getblock") a = blockJSON;
    else if (auto it = k.find(method); it != k.end()) a = it->second;
    else return base::Fail("no");
    if (!t) return base::Ok();
    auto doc = json::Parse(a);
    return t->Decode(doc->Root());
  }
};

std::string hex64(uint64_t i) {
  char b[65];
  // Pads to 64 hex digits, with one more byte in b for the terminator: 99 becomes 62 zeros
  // followed by 63.
  std::snprintf(b, sizeof b, "%064llx", static_cast<unsigned long long>(i));
  return b;
}

// Holds an index of 101 small blocks, the explorer server on top of it and an HTTP server in
// front. Members are destroyed in reverse order, so srv goes before the index and the node that
// its configuration points to.
struct WebFixture {
  std::filesystem::path dir;
  BenchNode node;
  std::unique_ptr<Index> ix;
  std::unique_ptr<Server> srv;
  std::unique_ptr<http::Server> httpSrv;
  std::map<std::string, std::string> fixed;  // target -> bytes served as they are
  // Guards fixed, which serve fills while the HTTP server may be reading it.
  std::mutex mu;

  WebFixture() {
    dir = std::filesystem::temp_directory_path() / ("explorer-webbench-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    ix = std::move(*OpenIndex(dir.string()));
    std::string prev;
    for (int h = 0; h <= 100; ++h) {
      BlockRec r{h, hex64(1000 + h), prev, 1'700'000'000 + h * 60, h % 2 ? "scrypt" : "sha256d", false, "", 0, "", 300, 2.0, {}};
      // Seven addresses take turns, so each receives 14 or 15 of the 101 outputs.
      r.Txs.push_back(TxRec{hex64(5000 + h), true, 100, {}, {IO{"Qaddr" + std::to_string(h % 7), 1'000'000'000, "", 0, "pubkeyhash"}}});
      (void)ix->Append(r);
      prev = r.Hash;
    }
    // A block of 2,000 transactions for the block page.
    json::Writer w;
    w.StartObject();
    // The indexed hashes run from hex64(1000) to hex64(1100), so this block is not in the index
    // and its contents come from BenchNode.
    w.Key("hash"); w.String(hex64(99));
    w.Key("height"); w.Int(101);
    w.Key("algo"); w.String("x11");
    w.Key("confirmations"); w.Int(1);
    w.Key("tx"); w.StartArray();
    for (int i = 0; i < 2000; ++i) {
      w.StartObject();
      w.Key("txid"); w.String(hex64(100000 + i));
      w.Key("size"); w.Int(226);
      w.Key("vin"); w.StartArray(); w.StartObject();
      // The first transaction is the coinbase. The others name output 0 of hex64(5000) to
      // hex64(5099), which are ids of indexed transactions.
      if (i == 0) { w.Key("coinbase"); w.String("01"); }
      else { w.Key("txid"); w.String(hex64(5000 + i % 100)); w.Key("vout"); w.Int(0); }
      w.EndObject(); w.EndArray();
      w.Key("vout"); w.StartArray(); w.StartObject();
      w.Key("value"); w.Raw("0.50000000"); w.Key("n"); w.Int(0);
      w.Key("scriptPubKey"); w.StartObject(); w.Key("type"); w.String("pubkeyhash"); w.Key("address"); w.String("Qpayee" + std::to_string(i)); w.EndObject();
      w.EndObject(); w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    node.blockJSON = w.Take();
    Config cfg;
    cfg.RPC = &node;
    cfg.Index = ix.get();
    // These limits are far beyond what one client can send, so requests are not refused and the
    // pages themselves are measured.
    cfg.APIRate = 1e12;
    cfg.APIBurst = 1'000'000'000;
    cfg.PageRate = 1e12;
    cfg.PageBurst = 1'000'000'000;
    srv = std::move(*NewServer(cfg));
    Server* s = srv.get();
    // Port 0 lets the system choose a free port, which port() later reads back from the address.
    httpSrv = std::move(*http::Server::Listen("127.0.0.1:0", [this, s](const http::Request& r, http::Response& w) {
      {
        // The lock ends with this inner block, so pages are rendered without it. Rendered requests
        // pay for the same lookup as fixed ones, which keeps the two comparable.
        std::lock_guard lock(mu);
        if (auto it = fixed.find(r.target); it != fixed.end()) {
          w.Set("Content-Type", "text/plain");
          w.body = it->second;
          return;
        }
      }
      s->ServeHTTP(r, w);
    }));
    httpSrv->Start();
  }
  ~WebFixture() {
    // The server must stop first, because its handler uses fixed, mu and srv.
    httpSrv->Shutdown(std::chrono::milliseconds(0));
    std::filesystem::remove_all(dir);
  }
  uint16_t port() { return http::SplitHostPort(httpSrv->Addr())->second; }
};

WebFixture& fixture() {
  static WebFixture f;
  return f;
}

// The first request warms the caches and supplies the body. For a fixed run that body is stored
// under a new path, such as /fixed/api/status for /api/status, and the loop then asks for the
// copy, so both runs transfer the same body.
void serve(benchmark::State& state, const std::string& target, bool asFixed) {
  auto& f = fixture();
  http::Client c("127.0.0.1", f.port());
  auto first = c.Do("GET", target, {}, "");
  if (!first || first->status != 200) {
    state.SkipWithError("first request failed");
    return;
  }
  std::string t = target;
  if (asFixed) {
    t = "/fixed" + target;
    // The lock must be released before the loop: the handler takes the same mutex, and a request
    // sent while it is held here would wait for it.
    std::lock_guard lock(f.mu);
    f.fixed[t] = first->body;
  }
  for (auto _ : state) {
    auto r = c.Do("GET", t, {}, "");
    if (!r) state.SkipWithError("request failed");
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(first->body.size());
}

void ExplorerApiStatus(benchmark::State& s) { serve(s, "/api/status", false); }
void ExplorerApiStatusFixed(benchmark::State& s) { serve(s, "/api/status", true); }
void ExplorerRenderHome(benchmark::State& s) { serve(s, "/", false); }
void ExplorerRenderHomeFixed(benchmark::State& s) { serve(s, "/", true); }
void ExplorerRenderBlock(benchmark::State& s) { serve(s, "/block/" + hex64(99), false); }
void ExplorerRenderBlockFixed(benchmark::State& s) { serve(s, "/block/" + hex64(99), true); }
BENCHMARK(ExplorerApiStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ExplorerApiStatusFixed)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ExplorerRenderHome)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ExplorerRenderHomeFixed)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ExplorerRenderBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ExplorerRenderBlockFixed)->Unit(benchmark::kMillisecond)->UseRealTime();

void ExplorerLimiterAllow(benchmark::State& state) {
  auto now = Clock::now();
  // The clock stands still here, since now is never changed, so no entry ages during the run.
  limiter l(5, 20, [&] { return now; });
  const int keys = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int i = 0; i < keys; ++i) names.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  // Each key is seen once before timing, so the loop meets known keys rather than inserting new
  // ones.
  for (auto& n : names) l.allow(n);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.allow(names[i]));
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(ExplorerLimiterAllow)->Arg(1000)->Arg(100000);

void ExplorerLimiterSweep(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto now = Clock::now();
    // The lambda captures now by reference, so the later change to now moves the limiter's clock.
    limiter l(5, 20, [&] { return now; });
    // The limiter is filled anew in each iteration, with the timer paused, because a sweep uses up
    // the idle entries.
    for (int i = 0; i < 100000; ++i) l.allow(std::string("k").append(std::to_string(i)));
    now += std::chrono::seconds(301);
    state.ResumeTiming();
    benchmark::DoNotOptimize(l.allow("sweeper"));  // sweeps 10^5 idle buckets
  }
}
BENCHMARK(ExplorerLimiterSweep)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
