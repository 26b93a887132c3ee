/*
 * Measures hashing speed for the proof-of-work code. One benchmark hashes a whole 80-byte header,
 * while a template times a single digest type over 64 bytes, with one registration per type. Both
 * turn the iteration count into a per-second rate.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "pow/groestl/groestl.h"
#include "pow/x11/blake/blake.h"
#include "pow/x11/bmw/bmw.h"
#include "pow/x11/simd/simd.h"
#include "pow/x11/skein/skein.h"

namespace {

std::array<uint8_t, 80> header() {
  std::array<uint8_t, 80> h;
  for (size_t i = 0; i < h.size(); i++) h[i] = static_cast<uint8_t>(i * 7 + 1);
  return h;
}

void BM_GroestlcoinHash_80(benchmark::State& state) {
  auto h = header();
  uint32_t nonce = 0;
  for (auto _ : state) {
    // The cast keeps the low eight bits of the counter, so the input changes on each pass and
    // repeats after 256.
    h[76] = static_cast<uint8_t>(nonce++);
    benchmark::DoNotOptimize(quarlex::pow::groestl::GroestlcoinHash(h));
  }
  state.counters["hashes/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GroestlcoinHash_80);

// One digest of a 64-byte message, the input every step of the X11 chain sees.
template <class D>
void BM_Digest_64(benchmark::State& state) {
  std::array<uint8_t, 64> buf{};
  D d;
  for (auto _ : state) {
    // The digest object is built once, outside the loop, so its construction is not timed.
    d.Write(buf);
    d.Close64(buf);
    benchmark::ClobberMemory();
  }
  state.counters["hashes/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Digest_64<quarlex::pow::groestl::Digest>)->Name("BM_Groestl512_64");
BENCHMARK(BM_Digest_64<quarlex::pow::x11::blake::Digest>)->Name("BM_Blake512_64");
BENCHMARK(BM_Digest_64<quarlex::pow::x11::bmw::Digest>)->Name("BM_Bmw512_64");
BENCHMARK(BM_Digest_64<quarlex::pow::x11::skein::Digest>)->Name("BM_Skein512_64");
BENCHMARK(BM_Digest_64<quarlex::pow::x11::simd::Digest>)->Name("BM_Simd512_64");

}  // namespace
