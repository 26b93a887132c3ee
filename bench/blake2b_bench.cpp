/*
 * Times single BLAKE2b compressions of one constant message block, the state array h being carried
 * from one iteration to the next.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "pow/blake2b/blake2b.h"

namespace {

void BM_Blake2bCompress(benchmark::State& state) {
  uint64_t h[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t m[16] = {};
  for (auto _ : state) {
    quarlex::pow::blake2b::Compress(h, m, 128, 0, false);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_Blake2bCompress);

}  // namespace
