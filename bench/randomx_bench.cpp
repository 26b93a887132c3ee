// RandomX light mode: cache build and hash latency of pow_randomx (its
// interpreter and its compiled code) side by side with the reference library
// librandomx (its interpreter with hardware AES, and its JIT). The library is
// loaded at run time so that nothing in the tree links against it; without it
// only our own figures are reported. BM_RandomXLightHashInterleaved runs the
// four one after another on the same inputs, so that a busy machine slows
// them alike, and reports their ratios.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <randomx.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pow/randomx/cache.h"
#include "pow/randomx/jit.h"
#include "pow/randomx/vm.h"

namespace {

namespace rx = quarlex::pow::randomx;

// Both implementations build their caches from this one key, which keeps their work comparable.
const std::vector<uint8_t> kKey = {'b', 'e', 'n', 'c', 'h', ' ', 'k', 'e', 'y'};

// Overwrites bytes 39 to 42 of a constant 76-byte input with the first four bytes of n. On a
// little-endian machine these are its low 32 bits, so Input(1) has 1 at byte 39 and zeros at 40 to
// 42.
std::vector<uint8_t> Input(int64_t n) {
  std::vector<uint8_t> in(76, 0x5a);
  std::memcpy(in.data() + 39, &n, 4);
  return in;
}

// The pointers take their types from randomx.h through decltype, which does not evaluate its
// operand. The header is therefore enough to compile against, and no library symbol has to be
// linked.
struct Library {
  decltype(&randomx_alloc_cache) allocCache = nullptr;
  decltype(&randomx_init_cache) initCache = nullptr;
  decltype(&randomx_release_cache) releaseCache = nullptr;
  decltype(&randomx_create_vm) createVm = nullptr;
  decltype(&randomx_destroy_vm) destroyVm = nullptr;
  decltype(&randomx_calculate_hash) calculateHash = nullptr;
  bool ok = false;

  // Loads the library on the first call and returns the same object afterwards. Callers must check
  // ok before using a pointer. The handle is not closed, so the pointers stay valid.
  static const Library& Get() {
    static const Library lib = [] {
      Library l;
      // RTLD_NOW makes unresolved symbols fail here instead of during a timed call, and RTLD_LOCAL
      // keeps the library's names out of global symbol lookup.
      void* h = dlopen("librandomx.so.0", RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) return l;
      // Casts the address to whatever pointer type the field has and reports whether the symbol
      // was found.
      auto sym = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
        return fn != nullptr;
      };
      // The chain stops at the first missing symbol, so ok is true only when all six pointers are
      // set.
      l.ok = sym(l.allocCache, "randomx_alloc_cache") && sym(l.initCache, "randomx_init_cache") &&
             sym(l.releaseCache, "randomx_release_cache") && sym(l.createVm, "randomx_create_vm") &&
             sym(l.destroyVm, "randomx_destroy_vm") &&
             sym(l.calculateHash, "randomx_calculate_hash");
      return l;
    }();
    return lib;
  }
};

// Built once, on first use. The hash benchmarks call it before their loops, so the build is not
// part of their times.
std::shared_ptr<const rx::cache> OurCache() {
  static std::shared_ptr<const rx::cache> c = rx::newCache(kKey);
  return c;
}

void BM_RandomXCacheBuild_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rx::newCache(kKey));
}
BENCHMARK(BM_RandomXCacheBuild_Ours)->Unit(benchmark::kMillisecond)->Iterations(1);

// Times allocation, initialisation and release together, with a fresh cache in each iteration. The
// flags choose which of the library's implementations does the work.
void LibraryCacheBuild(benchmark::State& state, randomx_flags flags) {
  const Library& lib = Library::Get();
  if (!lib.ok) {
    state.SkipWithError("librandomx not available");
    return;
  }
  for (auto _ : state) {
    randomx_cache* c = lib.allocCache(flags);
    lib.initCache(c, kKey.data(), kKey.size());
    lib.releaseCache(c);
  }
}

// The library's portable Argon2 (what its interpreter uses by default) and its
// JIT cache, which also compiles the SuperscalarHash programs.
void BM_RandomXCacheBuild_LibInterpreter(benchmark::State& state) {
  LibraryCacheBuild(state, RANDOMX_FLAG_DEFAULT);
}
BENCHMARK(BM_RandomXCacheBuild_LibInterpreter)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RandomXCacheBuild_LibJit(benchmark::State& state) {
  LibraryCacheBuild(state, RANDOMX_FLAG_JIT);
}
BENCHMARK(BM_RandomXCacheBuild_LibJit)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RandomXHash_Ours(benchmark::State& state) {
  const auto c = OurCache();
  // One machine state serves the whole loop, so constructing it is not timed, while n++ gives each
  // hash a new input.
  rx::vmState vm;
  int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rx::hash(vm, *c, Input(n++)));
}
BENCHMARK(BM_RandomXHash_Ours)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_RandomXHash_OursJit(benchmark::State& state) {
  const auto c = OurCache();
  rx::vmState vm;
  // An untimed trial call: an empty result means this machine cannot run the compiled form. It
  // also keeps any first-call work out of the measurement.
  if (!rx::hashCompiled(vm, *c, Input(0))) {
    state.SkipWithError("no compiled code on this machine");
    return;
  }
  int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rx::hashCompiled(vm, *c, Input(n++)));
}
BENCHMARK(BM_RandomXHash_OursJit)->Unit(benchmark::kMillisecond)->Iterations(20);

void LibraryHash(benchmark::State& state, randomx_flags cacheFlags, randomx_flags vmFlags) {
  const Library& lib = Library::Get();
  if (!lib.ok) {
    state.SkipWithError("librandomx not available");
    return;
  }
  randomx_cache* c = lib.allocCache(cacheFlags);
  lib.initCache(c, kKey.data(), kKey.size());
  // The null dataset means light mode: the machine works from the cache alone. It refers to that
  // cache, so the cache must outlive it, hence the order of release at the end.
  randomx_vm* vm = lib.createVm(vmFlags, c, nullptr);
  // The library returns null when it cannot provide a machine with these flags; the cache then
  // still has to be released here.
  if (vm == nullptr) {
    lib.releaseCache(c);
    state.SkipWithError("librandomx machine not available");
    return;
  }
  int64_t n = 0;
  uint8_t out[32];
  for (auto _ : state) {
    const auto in = Input(n++);
    lib.calculateHash(vm, in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  lib.destroyVm(vm);
  lib.releaseCache(c);
}

void BM_RandomXHash_LibInterpreter(benchmark::State& state) {
  LibraryHash(state, RANDOMX_FLAG_DEFAULT, RANDOMX_FLAG_HARD_AES);
}
BENCHMARK(BM_RandomXHash_LibInterpreter)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_RandomXHash_LibJit(benchmark::State& state) {
  LibraryHash(state, RANDOMX_FLAG_JIT, RANDOMX_FLAG_JIT | RANDOMX_FLAG_HARD_AES);
}
BENCHMARK(BM_RandomXHash_LibJit)->Unit(benchmark::kMillisecond)->Iterations(20);

// One hash of each of the four per iteration, in a fixed order, on the same
// input; the counters are milliseconds per hash (median over the iterations)
// and the ratios of ours to the library's.
void BM_RandomXLightHashInterleaved(benchmark::State& state) {
  const Library& lib = Library::Get();
  if (!lib.ok) {
    state.SkipWithError("librandomx not available");
    return;
  }
  const auto c = OurCache();
  // Two separate states, so the interpreter and the compiled code do not work in each other's
  // memory.
  rx::vmState interp, jit;
  if (!rx::hashCompiled(jit, *c, Input(0))) {
    state.SkipWithError("no compiled code on this machine");
    return;
  }
  // Both library machines share this one cache, so it is initialised only once.
  randomx_cache* lc = lib.allocCache(RANDOMX_FLAG_JIT);
  lib.initCache(lc, kKey.data(), kKey.size());
  randomx_vm* libInterp = lib.createVm(RANDOMX_FLAG_HARD_AES, lc, nullptr);
  randomx_vm* libJit = lib.createVm(RANDOMX_FLAG_JIT | RANDOMX_FLAG_HARD_AES, lc, nullptr);
  if (libInterp == nullptr || libJit == nullptr) {
    // One of the two may have been created, so each is checked before it is destroyed, and the
    // cache goes last.
    if (libInterp) lib.destroyVm(libInterp);
    if (libJit) lib.destroyVm(libJit);
    lib.releaseCache(lc);
    state.SkipWithError("librandomx machine not available");
    return;
  }
  using clock = std::chrono::steady_clock;
  // Samples in milliseconds by slot: 0 our interpreter, 1 our compiled code, 2 the library's
  // interpreter, 3 its JIT. The order of m below depends on this.
  std::vector<double> t[4];
  int64_t n = 0;
  uint8_t out[32];
  for (auto _ : state) {
    const auto in = Input(n++);
    // Appends one sample per call. The input is built before the first call, so no slot is charged
    // for it.
    auto timed = [&](int slot, auto fn) {
      const auto t0 = clock::now();
      fn();
      t[slot].push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    };
    timed(0, [&] { benchmark::DoNotOptimize(rx::hash(interp, *c, in)); });
    timed(1, [&] { benchmark::DoNotOptimize(rx::hashCompiled(jit, *c, in)); });
    timed(2, [&] {
      lib.calculateHash(libInterp, in.data(), in.size(), out);
      benchmark::DoNotOptimize(out);
    });
    timed(3, [&] {
      lib.calculateHash(libJit, in.data(), in.size(), out);
      benchmark::DoNotOptimize(out);
    });
  }
  lib.destroyVm(libInterp);
  lib.destroyVm(libJit);
  lib.releaseCache(lc);
  // Takes a copy, so sorting leaves the samples in place. With an even count it picks the upper
  // middle: 30 samples give index 15, the sixteenth smallest. No samples give 0.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double m[4] = {median(t[0]), median(t[1]), median(t[2]), median(t[3])};
  state.counters["ours_interp_ms"] = m[0];
  state.counters["ours_jit_ms"] = m[1];
  state.counters["lib_interp_ms"] = m[2];
  state.counters["lib_jit_ms"] = m[3];
  // Below 1 means ours is faster: 12 ms against 10 ms gives 1.2. A zero divisor yields 0 instead
  // of a division by zero.
  state.counters["jit_vs_lib_jit"] = m[3] > 0 ? m[1] / m[3] : 0;
  state.counters["interp_vs_lib_interp"] = m[2] > 0 ? m[0] / m[2] : 0;
  state.counters["jit_vs_our_interp"] = m[0] > 0 ? m[1] / m[0] : 0;
}
BENCHMARK(BM_RandomXLightHashInterleaved)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
