// Indexing 250 regtest blocks from a real quarlexd against the node's own
// getblock [hash, 2] answers for the same blocks over the same client. The
// node is the quarlexd built next to this benchmark; without it the
// benchmarks are skipped.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "explorer/index.h"
#include "explorer/rpc.h"
#include "explorer/syncer.h"
#include "internal/testproc/testproc.h"

namespace {

using namespace quarlex;
using namespace quarlex::explorer;
namespace fs = std::filesystem;

// Keep this a multiple of five, since mining runs kBlocks / 5 rounds of five blocks. With 252
// there would still be 50 rounds and 250 blocks, and the hashes of heights 251 and 252 would be
// asked for in vain.
constexpr int kBlocks = 250;

// Starts a node, mines the chain and collects the block hashes, all in the constructor. A failing
// step stores its text in error and returns early, which can leave client null, so users must
// check error before they touch the other members.
struct SyncFixture {
  // Declared first and so destroyed last: the node's data and the benchmarks' index directories
  // lie inside it.
  std::unique_ptr<testproc::TempDir> dir;
  std::unique_ptr<testproc::Process> node;
  std::unique_ptr<Client> client;
  std::vector<std::string> hashes;
  std::string error;

  SyncFixture() {
    // On Linux this link names the running binary, so the node is found from any working
    // directory. For build/bench/x the two parent_path calls give build, and the node is expected
    // at build/cmd/quarlexd/quarlexd.
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path bin = self.parent_path().parent_path() / "cmd" / "quarlexd" / "quarlexd";
    if (!fs::exists(bin)) {
      error = "quarlexd not built";
      return;
    }
    dir = std::make_unique<testproc::TempDir>();
    int port = testproc::FreePort();
    auto p = testproc::StartDaemon(bin.string(), *dir / "node", {"-listen=false", "-rpcport=" + std::to_string(port)});
    if (!p) {
      error = p.error().Message();
      return;
    }
    node = std::move(*p);
    client = std::move(*NewClient("http://127.0.0.1:" + std::to_string(port) + "/", "", "", *dir / "node/.cookie",
                                  std::chrono::seconds(120)));
    auto ctx = Context::Background();
    std::string addr;
    if (!CallInto(*client, ctx, "getnewaddress", "", addr)) {
      error = "getnewaddress failed";
      return;
    }
    // Runs of five: a chain takes at most six blocks of one algorithm in a row.
    for (int i = 0; i < kBlocks / 5; ++i) {
      std::vector<std::string> h;
      // Even rounds use sha256d and odd ones scrypt, so the algorithm changes after every five
      // blocks and the 50 rounds give 125 blocks of each.
      if (!CallInto(*client, ctx, "generatetoaddress", Params(5, addr, i % 2 ? "scrypt" : "sha256d", false), h)) {
        error = "mining failed";
        return;
      }
    }
    // Height 0 is included, so there are 251 hashes; the rates below use kBlocks + 1 for the same
    // reason.
    for (int h = 0; h <= kBlocks; ++h) {
      std::string hash;
      (void)CallInto(*client, ctx, "getblockhash", Params(h), hash);
      hashes.push_back(hash);
    }
  }
  ~SyncFixture() {
    // The node is null if the constructor gave up before the daemon started. Otherwise it is asked
    // to stop and given up to 60 seconds, before the members and the directory go.
    if (node) {
      node->Signal(SIGTERM);
      node->Wait(std::chrono::seconds(60));
    }
  }
};

SyncFixture& syncFixture() {
  // Built on first use and shared by the three benchmarks, so the chain is mined once per process.
  static SyncFixture f;
  return f;
}

void ExplorerSync(benchmark::State& state) {
  auto& f = syncFixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a new directory: an index that already held the blocks would leave
    // nothing to sync.
    std::string ixdir = *f.dir / ("ix" + std::to_string(n++));
    auto ix = std::move(*OpenIndex(ixdir));
    Syncer s(*f.client, *ix, nullptr, std::chrono::milliseconds(10), 0);
    state.ResumeTiming();
    // Step is repeated until it yields false, which ends the run, or an error, which also marks
    // the benchmark as skipped.
    while (true) {
      auto r = s.Step(Context::Background());
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        break;
      }
      if (!*r) break;
    }
    state.PauseTiming();
    // The index is closed before its directory is removed, and both happen with the timer paused.
    ix.reset();
    fs::remove_all(ixdir);
    state.ResumeTiming();
  }
  state.counters["blocks/s"] = benchmark::Counter(double(kBlocks + 1) * state.iterations(), benchmark::Counter::kIsRate);
}
// Part of the work is done in the node's process, whose CPU time is not counted here, so the rate
// must rest on wall-clock time.
BENCHMARK(ExplorerSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The floor: the node's answers for the same blocks, read but not decoded.
void ExplorerSyncNodeCalls(benchmark::State& state) {
  auto& f = syncFixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto ctx = Context::Background();
  for (auto _ : state) {
    for (const std::string& h : f.hashes)
      if (!f.client->Call(ctx, "getblock", Params(h, 2), nullptr)) state.SkipWithError("getblock failed");
  }
  state.counters["blocks/s"] = benchmark::Counter(double(kBlocks + 1) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ExplorerSyncNodeCalls)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The two above interleaved: each iteration fetches the node's answers once
// and indexes the same blocks once; "ratio" is sync time over answer time.
void ExplorerSyncOverNodeCalls(benchmark::State& state) {
  auto& f = syncFixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto ctx = Context::Background();
  double sync = 0, calls = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string& h : f.hashes)
      if (!f.client->Call(ctx, "getblock", Params(h, 2), nullptr)) state.SkipWithError("getblock failed");
    // Opening the index falls between t1 and t2 and so counts for neither side.
    auto t1 = std::chrono::steady_clock::now();
    std::string ixdir = *f.dir / ("ratio" + std::to_string(n++));
    auto ix = std::move(*OpenIndex(ixdir));
    Syncer s(*f.client, *ix, nullptr, std::chrono::milliseconds(10), 0);
    auto t2 = std::chrono::steady_clock::now();
    while (true) {
      auto r = s.Step(ctx);
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        break;
      }
      if (!*r) break;
    }
    auto t3 = std::chrono::steady_clock::now();
    ix.reset();
    fs::remove_all(ixdir);
    calls += std::chrono::duration<double>(t1 - t0).count();
    sync += std::chrono::duration<double>(t3 - t2).count();
  }
  // If the calls took 2 s in total and the syncs 3 s, the ratio is 1.5. Only this counter is meant
  // for comparison, as the benchmark's own time also includes opening and removing the index.
  state.counters["ratio"] = calls > 0 ? sync / calls : 0;
}
BENCHMARK(ExplorerSyncOverNodeCalls)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
