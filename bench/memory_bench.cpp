// Resident heap of the chain state per block, for a chain of empty regtest
// blocks (one coin and one transaction each): the whole chain (header tree,
// block records, unspent outputs, transaction index), the block store's
// records alone and the header tree alone.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "consensus/headertree.h"
#include "node/chain/chain.h"
#include "node/chain/testutil/miner.h"
#include "node/store/block_store.h"

namespace {

namespace ct = quarlex::chain::testutil;

// Opens the chain in dir without syncing writes to disk, and returns null if that fails.
std::unique_ptr<quarlex::chain::Chain> openChain(const std::string& dir) {
  auto c = quarlex::chain::Chain::OpenWithOptions(dir, quarlex::bench::Regtest(),
                                                  std::make_shared<quarlex::bench::QuietLog>(),
                                                  {.NoSync = true});
  if (!c) return nullptr;
  // A fixed clock 100,000,000 seconds after the genesis block, about three years. For 10,000
  // blocks this leaves 10,000 seconds per block before a timestamp would lie in the future. The
  // lambda copies the value because it outlives this function.
  const int64_t far = quarlex::bench::Regtest().Genesis.Header.Time + 100'000'000;
  (*c)->SetNow([far] { return far; });
  return std::move(*c);
}

// Mines a chain of n blocks on the first call for that length and reuses its directory afterwards,
// so the three benchmarks measure the same data. The directories last until the program ends.
const std::string& chainOf(int n) {
  static std::map<int, std::unique_ptr<ct::TempDir>> dirs;
  auto& d = dirs[n];
  // The slot is null until this length is first asked for. The chain is closed again below, so
  // that each benchmark can open the directory itself.
  if (!d) {
    d = std::make_unique<ct::TempDir>();
    auto c = openChain(d->Path());
    ct::Miner m(quarlex::bench::Regtest());
    for (const auto& b : m.MineChain(quarlex::bench::Regtest().GenesisHash, n)) {
      (void)c->ProcessBlock(b);
    }
    (void)c->Close();
  }
  return d->Path();
}

void BM_ChainMemoryPerBlock(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& dir = chainOf(n);
  for (auto _ : state) {
    // Returns free heap memory from earlier work to the system before the baseline is read.
    malloc_trim(0);
    const size_t before = quarlex::bench::HeapInUse();
    auto c = openChain(dir);
    // A chain that opened with fewer blocks would falsify the average, so the height must match.
    if (!c || c->Height() != n) {
      state.SkipWithError("open failed");
      break;
    }
    // Read while the chain is still open. The divisor counts the genesis block: growth of
    // 1,001,000 bytes at n = 1000 gives 1000 bytes per block.
    state.counters["bytes/block"] = static_cast<double>(quarlex::bench::HeapInUse() - before) / (n + 1);
    state.counters["coins"] = static_cast<double>(c->Utxo().Len());
    (void)c->Close();
  }
}
// The result is a difference in heap size, not a time, so one iteration is enough.
BENCHMARK(BM_ChainMemoryPerBlock)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_StoreMemoryPerBlock(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& dir = chainOf(n);
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = quarlex::bench::HeapInUse();
    auto s = quarlex::store::OpenBlockStoreOpts(dir, {});
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    // The store lives until the end of the iteration, so its records are still in memory here.
    state.counters["bytes/block"] = static_cast<double>(quarlex::bench::HeapInUse() - before) / (n + 1);
  }
}
BENCHMARK(BM_StoreMemoryPerBlock)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The header tree as the chain's open builds it: every stored header
// replayed and connected, nodes and hash map included.
void BM_TreeMemoryPerBlock(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& dir = chainOf(n);
  auto s = quarlex::store::OpenBlockStoreOpts(dir, {});
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  // The headers are copied out before the baseline is read, so neither the store nor this list
  // counts towards the tree.
  const std::vector<quarlex::store::BlockMeta> all = (*s)->Index();
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = quarlex::bench::HeapInUse();
    auto tree = std::make_unique<quarlex::consensus::Chain>(quarlex::bench::Regtest());
    for (const auto& m : all) {
      auto r = tree->AcceptStoredHeader(m.Header, nullptr);
      // A node without a parent is the root of the tree and has nothing to be connected to.
      // Failures are ignored here because the height check after the loop catches an incomplete
      // replay.
      if (r.Node != nullptr && r.Node->Parent != nullptr) (void)tree->Connect(r.Node);
    }
    if (tree->Height() != n) {
      state.SkipWithError("replay failed");
      break;
    }
    state.counters["bytes/block"] = static_cast<double>(quarlex::bench::HeapInUse() - before) / (n + 1);
  }
}
BENCHMARK(BM_TreeMemoryPerBlock)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
