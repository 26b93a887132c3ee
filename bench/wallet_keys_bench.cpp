// Unlocking a wallet (one scrypt derivation, then one key derivation per
// key) against a bare scrypt derivation, and deriving keys against a bare
// secp256k1 public-key computation.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "consensus/params.h"
#include "internal/testproc/testproc.h"
#include "node/store/utxo.h"
#include "node/wallet/crypt.h"
#include "node/wallet/keys.h"
#include "node/wallet/wallet.h"

namespace {

using namespace quarlex;
using Clock = std::chrono::steady_clock;

// The argument is the number of keys the wallet holds when it is unlocked. Each pass times an
// unlock, then a bare derivation from the same passphrase, so both see the same machine
// conditions.
void BM_WalletUnlock(benchmark::State& state) {
  testproc::TempDir dir;
  auto w = wallet::Wallet::Open(dir.Path(), std::make_unique<bench::NoBlocksView>(), nullptr,
                                std::make_shared<bench::QuietLog>());
  if (!w) std::abort();
  // Encrypting fills the pool to next + 100 keys: hand out the rest first.
  for (int64_t i = 100; i < state.range(0); ++i) {
    // For an argument of 10,000 this runs 9,900 times, and the 100 keys beyond next complete the
    // number. For 100 it does not run at all.
    if (!(*w)->NewAddress()) std::abort();
  }
  if (!(*w)->KeypoolRefill(0) || !(*w)->Encrypt("bench passphrase")) std::abort();
  // Settings for the bare derivation: scrypt with N = 32768, r = 8 and p = 1. The ratio means
  // something only while these match what the wallet itself uses.
  wallet::cryptedSeed rec{"scrypt", "aes-256-gcm", 32768, 8, 1,
                          "00112233445566778899aabbccddeeff", "", ""};
  Clock::duration unlockTime{}, scryptTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!(*w)->Unlock("bench passphrase", std::chrono::seconds(60))) std::abort();
    auto t1 = Clock::now();
    auto key = wallet::kdf("bench passphrase", rec);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(key);
    // Locks the wallet again for the next pass, outside both timed spans.
    if (!(*w)->Lock()) std::abort();
    unlockTime += t1 - t0;
    scryptTime += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double u = std::chrono::duration<double, std::milli>(unlockTime).count() / n;
  const double s = std::chrono::duration<double, std::milli>(scryptTime).count() / n;
  state.counters["unlock_ms"] = u;
  state.counters["scrypt_ms"] = s;
  // A value near 1 means scrypt takes nearly all of the unlock; what lies above 1 is mostly the
  // work per key.
  state.counters["unlock_per_scrypt"] = u / s;
  (void)(*w)->Close();
}
BENCHMARK(BM_WalletUnlock)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DeriveKey(benchmark::State& state) {
  wallet::Seed seed;
  for (size_t i = 0; i < 32; ++i) seed.b[i] = static_cast<uint8_t>(i * 7 + 1);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  // Many keys per clock reading keep the cost of the clock itself out of the result.
  const int rounds = 200;
  Clock::duration derive{}, bare{};
  // Runs on across passes, so the derivations do not repeat an index from an earlier pass.
  uint32_t index = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(wallet::deriveKey(seed, index++));
    auto t1 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      consensus::PrivateKey k{};
      // The last byte runs from 1 to 200, so the key is never zero, and the zero bytes in between
      // keep it below the curve order. The library therefore accepts each of these keys.
      k[31] = static_cast<uint8_t>(i + 1);
      k[0] = static_cast<uint8_t>(index);
      secp256k1_pubkey pub;
      benchmark::DoNotOptimize(secp256k1_ec_pubkey_create(ctx, &pub, k.data()));
    }
    auto t2 = Clock::now();
    derive += t1 - t0;
    bare += t2 - t1;
  }
  secp256k1_context_destroy(ctx);
  // Counts keys, not passes: 10 passes make 2,000.
  const double n = static_cast<double>(state.iterations()) * rounds;
  const double d = n / std::chrono::duration<double>(derive).count();
  const double b = n / std::chrono::duration<double>(bare).count();
  state.counters["derive_per_s"] = d;
  state.counters["pubkey_create_per_s"] = b;
  // A ratio of rates, so below 1 means deriving a key is slower than the bare computation.
  state.counters["derive_per_bare"] = d / b;
}
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond);

}  // namespace
