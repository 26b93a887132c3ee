/*
 * Times the proof-of-work hash functions: the dispatch by algorithm number, scrypt from two
 * libraries, and the parts of KawPoW. The scrypt, dispatch and verification cases take their bytes
 * from one fixed 80-byte header, so runs can be compared. KawPoW cases that need an epoch context
 * or a computed mix get it before their timed loop, so those loops measure only the hash or the
 * item. The epoch build alone creates contexts inside its loop.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <vector>

#include "pow/kawpow.h"
#include "pow/kawpow_epoch.h"
#include "pow/kawpow_item.h"
#include "pow/pow.h"

namespace {

namespace pow = quarlex::pow;

// Byte i is i * 13 + 1 modulo 256: bytes 0 and 1 are 1 and 14, and byte 20 wraps from 261 to 5.
std::vector<uint8_t> Header80() {
  std::vector<uint8_t> h(80);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 13 + 1);
  return h;
}

void BM_PowHash(benchmark::State& state) {
  const int algo = static_cast<int>(state.range(0));
  std::vector<uint8_t> h = Header80();
  uint32_t nonce = 0;
  for (auto _ : state) {
    // The nonce fills the last four bytes, 76 to 79, so successive iterations hash different
    // headers.
    quarlex::base::StoreLE32(h.data() + 76, nonce++);
    benchmark::DoNotOptimize(pow::Hash(algo, h));
  }
  state.SetItemsProcessed(state.iterations());
}
// Algorithm 2 is left out because it takes the 124-byte parent that BM_KawPowVerifyWarm builds.
BENCHMARK(BM_PowHash)->Arg(0)->Arg(1)->Arg(3)->Arg(4)->ArgName("algo");

// The two scrypt facilities the dispatch could use, on the same input.
void BM_ScryptSodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const std::vector<uint8_t> h = Header80();
  uint8_t out[32];
  for (auto _ : state) {
    // The header is both password and salt. N = 1024 and r = 1 need 128 * 1024 bytes, or 128 KiB,
    // of working memory.
    if (crypto_pwhash_scryptsalsa208sha256_ll(h.data(), h.size(), h.data(), h.size(), 1024, 1, 1,
                                              out, sizeof out) != 0) {
      state.SkipWithError("scrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScryptSodium);

void BM_ScryptOpenSSL(benchmark::State& state) {
  const std::vector<uint8_t> h = Header80();
  uint8_t out[32];
  for (auto _ : state) {
    // Same inputs and cost as the libsodium case; 0 selects OpenSSL's default memory limit, far
    // above 128 KiB.
    EVP_PBE_scrypt(reinterpret_cast<const char*>(h.data()), h.size(), h.data(), h.size(), 1024, 1,
                   1, 0, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScryptOpenSSL);

// Full KawPoW verification of a valid 124-byte parent with its epoch built.
void BM_KawPowVerifyWarm(benchmark::State& state) {
  const std::vector<uint8_t> h = Header80();
  const uint32_t height = 100;
  auto r = pow::KawPowCompute(h, height, 1);
  if (!r) {
    state.SkipWithError("kawpow compute");
    return;
  }
  // The layout is 76 header bytes, a 4-byte zero, height at 80, nonce at 84 and the 32-byte mix at
  // 92. Height and nonce must repeat what KawPowCompute was given, or the mix would not belong to
  // them.
  std::vector<uint8_t> parent(h.begin(), h.begin() + 76);
  quarlex::base::Writer w;
  w.WriteU32(0);
  w.WriteU32(height);
  w.WriteU64(1);
  w.WriteBytes(r->mix);
  parent.insert(parent.end(), w.Data().begin(), w.Data().end());
  for (auto _ : state) benchmark::DoNotOptimize(pow::Hash(2, parent));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KawPowVerifyWarm)->Unit(benchmark::kMillisecond);

void BM_KawPowFinalNoVerify(benchmark::State& state) {
  std::vector<uint8_t> parent(124, 0x33);
  for (auto _ : state) benchmark::DoNotOptimize(pow::KawPowFinalNoVerify(parent));
}
BENCHMARK(BM_KawPowFinalNoVerify);

void BM_KawPowDatasetItem(benchmark::State& state) {
  auto ctx = pow::getEpochContext(0);
  if (!ctx) {
    state.SkipWithError("epoch 0");
    return;
  }
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pow::datasetItem2048(**ctx, i));
    // The stride scatters the lookups, and the modulus keeps i below half of fullItems.
    i = (i + 104729) % ((*ctx)->fullItems / 2);
  }
}
BENCHMARK(BM_KawPowDatasetItem)->Unit(benchmark::kMicrosecond);

// The same with the inner loop in a given form: 0 portable, 1 AVX2.
void BM_KawPowDatasetItemForm(benchmark::State& state) {
  namespace item = pow::kawpowitem;
  const item::ParentMixer mixer =
      state.range(0) == 0 ? &item::mixParentsPortable : item::avx2Mixer();
  auto ctx = pow::getEpochContext(0);
  if (!ctx || mixer == nullptr) {
    state.SkipWithError(!ctx ? "epoch 0" : "no AVX2");
    return;
  }
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(item::datasetItem2048With(**ctx, i, mixer));
    i = (i + 104729) % ((*ctx)->fullItems / 2);
  }
}
BENCHMARK(BM_KawPowDatasetItemForm)->Arg(0)->Arg(1)->ArgName("avx2")->Unit(benchmark::kMicrosecond);

// One epoch context: light cache and L1. Later epochs cost in proportion to
// their light-cache size (lightCacheNumItems).
void BM_KawPowEpochBuild(benchmark::State& state) {
  const int epoch = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(pow::newEpochContext(epoch));
  state.counters["cache_items"] = pow::lightCacheNumItems(epoch);
}
BENCHMARK(BM_KawPowEpochBuild)
    ->Arg(0)
    ->ArgName("epoch")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
