/*
 * Times one double SHA-256 over a fixed 80-byte buffer, the input built once outside the loop.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "internal/base/sha256.h"

namespace {

void BM_DoubleSha256_80(benchmark::State& state) {
  std::vector<uint8_t> data(80, 7);
  for (auto _ : state) benchmark::DoNotOptimize(quarlex::base::DoubleSha256(data));
}
BENCHMARK(BM_DoubleSha256_80);

}  // namespace
