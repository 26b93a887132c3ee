// The chain manager: connecting full regtest blocks of P2PKH spends, with
// and without flushes to disk, opening a stored chain by its length, and
// re-validating a stored chain with flushes to disk.

#include <benchmark/benchmark.h>
#include <secp256k1.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "consensus/arith_reference.h"
#include "consensus/p2pkh.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "consensus/sighash.h"
#include "node/chain/chain.h"
#include "node/chain/input_checks.h"
#include "node/chain/testutil/miner.h"

namespace {

using quarlex::chain::Chain;
using quarlex::chain::Logger;
using quarlex::chain::Options;
namespace ct = quarlex::chain::testutil;
namespace types = quarlex::types;

int64_t farClock() { return quarlex::bench::Regtest().Genesis.Header.Time + 100'000'000; }

constexpr int kFullBlocks = 4;
constexpr int kSpendsPerBlock = 10'000;  // 1-in-1-out P2PKH, about 1.9 MB a block

// 101 blocks to mature the first coinbase, one block that fans it out into
// one output per spend, then the full blocks.
struct fullChain {
  std::vector<types::Block> prefix;
  std::vector<types::Block> full;
};

const fullChain& fullBlocks() {
  static const fullChain fc = [] {
    fullChain c;
    ct::Miner m(quarlex::bench::Regtest());
    c.prefix = m.MineChain(quarlex::bench::Regtest().GenesisHash, 101);
    const ct::Key& key = m.Payee();
    const ct::Coin cb = m.CoinbaseOf(c.prefix[0]);
    const int64_t n = int64_t{kFullBlocks} * kSpendsPerBlock;
    std::vector<int64_t> values(static_cast<size_t>(n), cb.Value / n);
    types::Tx fan = ct::Spend({cb}, values, key);
    const types::Hash fanID = fan.TxID();
    ct::BlockOpts o;
    o.extraValue = cb.Value - (cb.Value / n) * n;
    c.prefix.push_back(m.Mine(c.prefix.back().Hash(), {fan}, o));
    uint32_t next = 0;
    for (int b = 0; b < kFullBlocks; ++b) {
      std::vector<types::Tx> txs;
      for (int i = 0; i < kSpendsPerBlock; ++i, ++next) {
        ct::Coin coin{types::OutPoint{fanID, next}, cb.Value / n, key.Script};
        txs.push_back(ct::Spend({coin}, {coin.Value}, key));
      }
      const types::Hash prev = c.full.empty() ? c.prefix.back().Hash() : c.full.back().Hash();
      c.full.push_back(m.Mine(prev, std::move(txs)));
    }
    return c;
  }();
  return fc;
}

std::unique_ptr<Chain> open(const std::string& dir, bool noSync) {
  Options opt;
  opt.NoSync = noSync;
  auto c = Chain::OpenWithOptions(dir, quarlex::bench::Regtest(), std::make_shared<quarlex::bench::QuietLog>(), opt);
  if (!c) return nullptr;
  (*c)->SetNow(farClock);
  return std::move(*c);
}

// Seconds per spend of the checks the pool runs, measured one after another
// on this thread over the first full block: the bare library verification of
// each input's signature, and the whole script check (VerifyP2PKH: parsing,
// key hash, signature digest and verification).
struct checkCosts {
  double bareVerify = 0;
  double scriptCheck = 0;
};

const checkCosts& costs() {
  static const checkCosts c = [] {
    const fullChain& fc = fullBlocks();
    const types::Block& b = fc.full[0];
    const quarlex::base::Bytes& script = b.Txs[1].Outputs[0].ScriptPubKey;
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    struct prepared {
      secp256k1_ecdsa_signature sig;
      secp256k1_pubkey pub;
      types::Hash digest;
    };
    std::vector<prepared> items;
    for (size_t i = 1; i < b.Txs.size(); ++i) {
      const types::Tx& tx = b.Txs[i];
      auto pushes = quarlex::consensus::parsePushes(tx.Inputs[0].ScriptSig);
      prepared p{};
      const auto der = (*pushes)[0].first((*pushes)[0].size() - 1);
      if (secp256k1_ecdsa_signature_parse_der(ctx, &p.sig, der.data(), der.size()) != 1 ||
          secp256k1_ec_pubkey_parse(ctx, &p.pub, (*pushes)[1].data(), (*pushes)[1].size()) != 1) {
        std::abort();
      }
      p.digest = *quarlex::consensus::SignatureHash(tx, 0, script);
      items.push_back(p);
    }
    checkCosts out;
    int ok = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const prepared& p : items) ok += secp256k1_ecdsa_verify(ctx, &p.sig, p.digest.data(), &p.pub);
    auto t1 = std::chrono::steady_clock::now();
    for (size_t i = 1; i < b.Txs.size(); ++i) {
      ok += quarlex::consensus::VerifyP2PKH(b.Txs[i], 0, script) ? 1 : 0;
    }
    auto t2 = std::chrono::steady_clock::now();
    secp256k1_context_destroy(ctx);
    if (ok != static_cast<int>(2 * items.size())) std::abort();
    const double n = static_cast<double>(items.size());
    out.bareVerify = std::chrono::duration<double>(t1 - t0).count() / n;
    out.scriptCheck = std::chrono::duration<double>(t2 - t1).count() / n;
    return out;
  }();
  return c;
}

// Connecting the full blocks with a given number of check threads. The
// counters set the rate against its bound, the bare verification rate times
// the threads (of_bound), and, with one thread, the serial share of a spend:
// its time beyond the script check (serial_us).
void BM_ConnectFullBlocks(benchmark::State& state) {
  const bool noSync = state.range(0) != 0;
  const int threads = static_cast<int>(state.range(1));
  const fullChain& fc = fullBlocks();
  const checkCosts& cost = costs();
  double serialSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ct::TempDir dir;
    auto c = open(dir.Path(), noSync);
    if (!c) {
      state.SkipWithError("open failed");
      break;
    }
    c->SetCheckThreads(threads);
    for (const auto& b : fc.prefix) (void)c->ProcessBlock(b);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& b : fc.full) {
      if (auto s = c->ProcessBlock(b); !s) {
        state.SkipWithError(s.error().Message().c_str());
        break;
      }
    }
    serialSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    (void)c->Close();
    c.reset();
    state.ResumeTiming();
  }
  const double spends = static_cast<double>(state.iterations() * kFullBlocks * kSpendsPerBlock);
  state.counters["blocks/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFullBlocks), benchmark::Counter::kIsRate);
  state.counters["spends/s"] = benchmark::Counter(spends, benchmark::Counter::kIsRate);
  state.counters["bound/s"] = threads / cost.bareVerify;
  // of_bound = spends/s / bound, from the per-spend times: the rate counter
  // is only divided by the elapsed time after this function returns.
  state.counters["us_per_spend"] =
      benchmark::Counter(spends / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["verify_us"] = cost.bareVerify * 1e6;
  state.counters["check_us"] = cost.scriptCheck * 1e6;
  if (threads == 1 && state.iterations() > 0) {
    // One thread runs every check itself: the rest of its time per spend is
    // the serial share (lookups, bookkeeping, undo, storage, index).
    const double wall = serialSeconds / static_cast<double>(state.iterations() * kFullBlocks *
                                                            kSpendsPerBlock);
    state.counters["serial_us"] = (wall - cost.scriptCheck) * 1e6;
  }
}
void connectArgs(benchmark::internal::Benchmark* b) {
  const int all = quarlex::chain::defaultCheckThreads();
  for (int t : {1, 2, 4, 8}) {
    if (t < all) b->Args({1, t});
  }
  b->Args({1, all});
  b->Args({0, all});
}
BENCHMARK(BM_ConnectFullBlocks)
    ->ArgNames({"nosync", "threads"})
    ->Apply(connectArgs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// A directory holding n empty regtest blocks, built once per n.
const std::string& storedChain(int n) {
  static std::map<int, std::unique_ptr<ct::TempDir>> dirs;
  auto& d = dirs[n];
  if (!d) {
    d = std::make_unique<ct::TempDir>();
    auto c = open(d->Path(), true);
    ct::Miner m(quarlex::bench::Regtest());
    for (const auto& b : m.MineChain(quarlex::bench::Regtest().GenesisHash, n)) (void)c->ProcessBlock(b);
    (void)c->Close();
  }
  return d->Path();
}

// Opening with a usable snapshot (arg 1) or rebuilding without one (arg 0).
// gmp:1 runs the header replay's difficulty, weight and reward on the
// arbitrary-precision reference forms.
void BM_Open(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool snapshot = state.range(1) != 0;
  const std::string& dir = storedChain(n);
  quarlex::consensus::UseReferenceArithmetic(state.range(2) != 0);
  for (auto _ : state) {
    if (!snapshot) {
      state.PauseTiming();
      std::filesystem::remove(dir + "/utxo.snap");
      state.ResumeTiming();
    }
    auto c = open(dir, true);
    if (!c || c->Height() != n) {
      state.SkipWithError("open failed");
      break;
    }
    state.PauseTiming();
    (void)c->Close();
    c.reset();
    state.ResumeTiming();
  }
  quarlex::consensus::UseReferenceArithmetic(false);
  state.counters["blocks"] = n;
}
BENCHMARK(BM_Open)
    ->ArgNames({"blocks", "snapshot", "gmp"})
    ->Args({1000, 1, 0})
    ->Args({1000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({10000, 1, 1})
    ->Args({10000, 0, 0})
    ->Unit(benchmark::kMillisecond);

// Opening after the block log was lost: the store rebuilds it from the data
// files and the chain rebuilds the set (the undo records went with the log).
// Against BM_Open with snapshot 0, the rebuild from an intact log.
void BM_OpenReindex(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& healthy = storedChain(n);
  for (auto _ : state) {
    state.PauseTiming();
    ct::TempDir copy;
    std::filesystem::copy(healthy, copy.Path(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(copy.Path() + "/blockindex.dat");
    state.ResumeTiming();
    auto c = open(copy.Path(), true);
    if (!c || c->Height() != n) {
      state.SkipWithError("open failed");
      break;
    }
    state.PauseTiming();
    (void)c->Close();
    c.reset();
    state.ResumeTiming();
  }
  state.counters["blocks"] = n;
}
BENCHMARK(BM_OpenReindex)
    ->ArgNames({"blocks"})
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// Re-validation: opening a stored chain without its snapshot, with flushes
// to disk as a node runs, so that every block is connected again and its
// undo record written. cpu_per_wall is the process's CPU time over the wall
// time of the openings: the share of the time not spent waiting on the disk.
void BM_Revalidate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string& dir = storedChain(n);
  double cpu = 0, wall = 0;
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir + "/utxo.snap");
    state.ResumeTiming();
    const double c0 = cpuNow();
    const auto w0 = std::chrono::steady_clock::now();
    auto c = open(dir, false);
    if (!c || c->Height() != n) {
      state.SkipWithError("open failed");
      break;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu += cpuNow() - c0;
    state.PauseTiming();
    (void)c->Close();
    c.reset();
    state.ResumeTiming();
  }
  state.counters["blocks"] = n;
  if (wall > 0) state.counters["cpu_per_wall"] = cpu / wall;
}
BENCHMARK(BM_Revalidate)
    ->ArgNames({"blocks"})
    ->Arg(10000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
