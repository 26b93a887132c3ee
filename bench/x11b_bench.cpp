#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "pow/x11/cubehash/cubehash.h"
#include "pow/x11/echo/echo.h"
#include "pow/x11/jh/jh.h"
#include "pow/x11/keccak/keccak.h"
#include "pow/x11/luffa/luffa.h"
#include "pow/x11/shavite/shavite.h"
#include "pow/x11/x11.h"

namespace {

namespace x11 = quarlex::pow::x11;

// X11 of an 80-byte header, the nonce changing each time as a miner or a
// validating node would see it.
void BM_X11_Header80(benchmark::State& state) {
  std::array<uint8_t, 80> header;
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(i * 37 + 11);
  uint32_t nonce = 0;
  for (auto _ : state) {
    ++nonce;
    header[76] = static_cast<uint8_t>(nonce);
    header[77] = static_cast<uint8_t>(nonce >> 8);
    benchmark::DoNotOptimize(x11::Sum(header));
  }
  state.counters["hashes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_X11_Header80);

// One digest of a 64-byte message, the input of every step after the first.
template <class D>
void BM_Digest64(benchmark::State& state) {
  std::array<uint8_t, 64> msg;
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  for (auto _ : state) {
    D d;
    d.Write(msg);
    d.Close64(msg);
    benchmark::DoNotOptimize(msg);
  }
  state.counters["hashes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Digest64<x11::jh::Digest>)->Name("BM_JH512_64");
BENCHMARK(BM_Digest64<x11::keccak::Digest>)->Name("BM_Keccak512_64");
BENCHMARK(BM_Digest64<x11::luffa::Digest>)->Name("BM_Luffa512_64");
BENCHMARK(BM_Digest64<x11::cubehash::Digest>)->Name("BM_CubeHash512_64");
BENCHMARK(BM_Digest64<x11::shavite::Digest>)->Name("BM_Shavite512_64");
BENCHMARK(BM_Digest64<x11::echo::Digest>)->Name("BM_Echo512_64");

}  // namespace
