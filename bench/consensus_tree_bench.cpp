#include <benchmark/benchmark.h>

#include <vector>

#include "consensus/arith_reference.h"
#include "consensus/headertree.h"
#include "consensus/params.h"
#include "consensus/registry.h"
#include "consensus/testutil/chain_builder.h"

namespace {

using namespace quarlex::consensus;

// Start-up replay: 100,000 stored headers, algorithms cycling through the
// enabled ones, each added with AcceptStoredHeader and its data marked with
// Connect, as the chain manager does when it opens. Reported in headers per
// second; the headers are made once, outside the timing. Argument gmp:1 runs
// the same replay with difficulty, weight and reward on the arbitrary-
// precision reference forms, gmp:0 on the fixed-width ones.
void ReplayStored(benchmark::State& state, const Params& params) {
  const bool reference = state.range(0) != 0;
  constexpr int kHeaders = 100000;
  const std::vector<int> algos = params.EnabledAlgos(0).List();
  std::vector<quarlex::types::Header> headers;
  headers.reserve(kHeaders);
  {
    testutil::ChainBuilder chain(params);
    for (int i = 0; i < kHeaders; ++i) {
      headers.push_back(
          chain.Add(testutil::OfAlgo(algos[static_cast<size_t>(i) % algos.size()]))->Header);
    }
  }
  UseReferenceArithmetic(reference);
  for (auto _ : state) {
    Chain tree(params);
    for (const auto& h : headers) {
      HeaderResult r = tree.AcceptStoredHeader(h, nullptr);
      ChainChange ch = tree.Connect(r.Node);
      benchmark::DoNotOptimize(ch);
    }
    if (tree.Height() != kHeaders) state.SkipWithError("replay did not reach the tip");
  }
  UseReferenceArithmetic(false);
  state.counters["headers_per_s"] = benchmark::Counter(
      static_cast<double>(kHeaders), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TreeReplay_FiveAlgos(benchmark::State& state) { ReplayStored(state, MainNetParams()); }
void BM_TreeReplay_EightAlgos(benchmark::State& state) { ReplayStored(state, TestNetParams()); }
BENCHMARK(BM_TreeReplay_FiveAlgos)
    ->ArgName("gmp")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_TreeReplay_EightAlgos)
    ->ArgName("gmp")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Recording one parent block per merge-mined block on a growing parent chain.
void BM_RegistryRecord(benchmark::State& state) {
  Registry r;
  RegistryEntry e;
  e.Tag = {'b', 't', 'c'};
  int64_t h = 0;
  for (auto _ : state) {
    e.ParentPrev = e.ParentHash;
    quarlex::base::StoreLE64(e.ParentHash.data(), static_cast<uint64_t>(++h));
    e.ParentHeight = h;
    benchmark::DoNotOptimize(r.Record(e));
  }
}
BENCHMARK(BM_RegistryRecord);

}  // namespace
