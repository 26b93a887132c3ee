#include <benchmark/benchmark.h>

#include "consensus/finality.h"
#include "consensus/params.h"
#include "consensus/testutil/chain_builder.h"

namespace {

using namespace quarlex::consensus;

// Linking one header the way the header tree does: its required bits
// (NextBits), its weight (NextBits of every other enabled algorithm), its
// reward and the new final height, on a chain of 100,000 headers whose
// algorithms cycle through the enabled ones. Reported per header.
void LinkChain(benchmark::State& state, const Params& params) {
  constexpr int kHeaders = 100000;
  const std::vector<int> algos = params.EnabledAlgos(0).List();
  for (auto _ : state) {
    testutil::ChainBuilder chain(params);
    for (int i = 0; i < kHeaders; ++i) {
      BlockIndex* n = chain.Add(testutil::OfAlgo(algos[static_cast<size_t>(i) % algos.size()]));
      benchmark::DoNotOptimize(finalHeight(n, params));
    }
  }
  state.counters["us_per_header"] = benchmark::Counter(
      static_cast<double>(kHeaders) * 1e-6,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LinkHeader_FiveAlgos(benchmark::State& state) { LinkChain(state, MainNetParams()); }
void BM_LinkHeader_EightAlgos(benchmark::State& state) { LinkChain(state, TestNetParams()); }
BENCHMARK(BM_LinkHeader_FiveAlgos)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinkHeader_EightAlgos)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
