// RandomX light mode: cache build and hash latency of pow_randomx side by side
// with the reference library librandomx (its interpreter with hardware AES,
// and its JIT). The library is loaded at run time so that nothing in the tree
// links against it; without it only our own figures are reported.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <randomx.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pow/randomx/cache.h"
#include "pow/randomx/vm.h"

namespace {

namespace rx = quarlex::pow::randomx;

const std::vector<uint8_t> kKey = {'b', 'e', 'n', 'c', 'h', ' ', 'k', 'e', 'y'};

std::vector<uint8_t> Input(int64_t n) {
  std::vector<uint8_t> in(76, 0x5a);
  std::memcpy(in.data() + 39, &n, 4);
  return in;
}

struct Library {
  decltype(&randomx_alloc_cache) allocCache = nullptr;
  decltype(&randomx_init_cache) initCache = nullptr;
  decltype(&randomx_release_cache) releaseCache = nullptr;
  decltype(&randomx_create_vm) createVm = nullptr;
  decltype(&randomx_destroy_vm) destroyVm = nullptr;
  decltype(&randomx_calculate_hash) calculateHash = nullptr;
  bool ok = false;

  static const Library& Get() {
    static const Library lib = [] {
      Library l;
      void* h = dlopen("librandomx.so.0", RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) return l;
      auto sym = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
        return fn != nullptr;
      };
      l.ok = sym(l.allocCache, "randomx_alloc_cache") && sym(l.initCache, "randomx_init_cache") &&
             sym(l.releaseCache, "randomx_release_cache") && sym(l.createVm, "randomx_create_vm") &&
             sym(l.destroyVm, "randomx_destroy_vm") &&
             sym(l.calculateHash, "randomx_calculate_hash");
      return l;
    }();
    return lib;
  }
};

std::shared_ptr<const rx::cache> OurCache() {
  static std::shared_ptr<const rx::cache> c = rx::newCache(kKey);
  return c;
}

void BM_RandomXCacheBuild_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rx::newCache(kKey));
}
BENCHMARK(BM_RandomXCacheBuild_Ours)->Unit(benchmark::kMillisecond)->Iterations(1);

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
  rx::vmState vm;
  int64_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rx::hash(vm, *c, Input(n++)));
}
BENCHMARK(BM_RandomXHash_Ours)->Unit(benchmark::kMillisecond)->Iterations(8);

void LibraryHash(benchmark::State& state, randomx_flags cacheFlags, randomx_flags vmFlags) {
  const Library& lib = Library::Get();
  if (!lib.ok) {
    state.SkipWithError("librandomx not available");
    return;
  }
  randomx_cache* c = lib.allocCache(cacheFlags);
  lib.initCache(c, kKey.data(), kKey.size());
  randomx_vm* vm = lib.createVm(vmFlags, c, nullptr);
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

}  // namespace
