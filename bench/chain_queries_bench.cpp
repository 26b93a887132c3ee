// The chain manager's read paths that peers and JSON-RPC hit most: a
// locator, a full "getheaders" answer (2000 headers), a "getblocks" answer
// (500 hashes), a confirmed transaction through the index, and one tip query
// alone and inside Locked.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "consensus/params.h"
#include "node/chain/chain.h"
#include "node/chain/testutil/miner.h"

namespace {

using quarlex::chain::Chain;
using quarlex::chain::Logger;
using quarlex::chain::Options;
namespace ct = quarlex::chain::testutil;
namespace types = quarlex::types;

constexpr int kHeight = 2'500;

// One chain of kHeight blocks, opened once for every benchmark here.
struct servedChain {
  quarlex::consensus::Params params = quarlex::consensus::RegTestParams();
  ct::TempDir dir;
  std::unique_ptr<Chain> chain;
  std::vector<types::Block> blocks;

  servedChain() {
    Options opt;
    opt.NoSync = true;
    auto c = Chain::OpenWithOptions(dir.Path(), params, std::make_shared<quarlex::bench::QuietLog>(), opt);
    if (!c) std::abort();
    chain = std::move(*c);
    chain->SetNow([t = params.Genesis.Header.Time + int64_t{100'000'000}] { return t; });
    ct::Miner m(params);
    blocks = m.MineChain(params.GenesisHash, kHeight);
    for (const auto& b : blocks) {
      if (!chain->ProcessBlock(b)) std::abort();
    }
  }
  ~servedChain() { (void)chain->Close(); }
};

servedChain& served() {
  static servedChain s;
  return s;
}

void BM_Locator(benchmark::State& state) {
  Chain& c = *served().chain;
  for (auto _ : state) benchmark::DoNotOptimize(c.Locator());
}
BENCHMARK(BM_Locator);

// A peer that shares only genesis with us asks for headers.
void BM_MainHeaders2000(benchmark::State& state) {
  Chain& c = *served().chain;
  const std::vector<types::Hash> loc = {served().params.GenesisHash};
  for (auto _ : state) {
    const int64_t fork = c.FindLocatorFork(loc);
    benchmark::DoNotOptimize(c.MainHeaders(fork, 2000, types::Hash{}));
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_MainHeaders2000);

void BM_MainChainHashes500(benchmark::State& state) {
  Chain& c = *served().chain;
  for (auto _ : state) benchmark::DoNotOptimize(c.MainChainHashes(1, 500));
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_MainChainHashes500);

void BM_FindTx(benchmark::State& state) {
  Chain& c = *served().chain;
  const types::Hash txid = served().blocks[kHeight / 2].Txs[0].TxID();
  for (auto _ : state) {
    auto r = c.FindTx(txid);
    if (!r) state.SkipWithError("transaction not found");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FindTx);

void BM_Height(benchmark::State& state) {
  Chain& c = *served().chain;
  for (auto _ : state) benchmark::DoNotOptimize(c.Height());
}
BENCHMARK(BM_Height)->Threads(1)->Threads(4);

void BM_HeightInsideLocked(benchmark::State& state) {
  Chain& c = *served().chain;
  c.Locked([&](const quarlex::consensus::BlockIndex*) {
    for (auto _ : state) benchmark::DoNotOptimize(c.Height());
  });
}
BENCHMARK(BM_HeightInsideLocked);

}  // namespace
