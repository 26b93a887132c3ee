// The chain manager: connecting full regtest blocks of P2PKH spends, with
// and without flushes to disk, and opening a stored chain by its length.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "consensus/params.h"
#include "node/chain/chain.h"
#include "node/chain/testutil/miner.h"

namespace {

using quarlex::chain::Chain;
using quarlex::chain::Logger;
using quarlex::chain::Options;
namespace ct = quarlex::chain::testutil;
namespace types = quarlex::types;

class quietLog : public Logger {
 public:
  void Print(std::string_view) override {}
};

const quarlex::consensus::Params& regtest() {
  static const quarlex::consensus::Params p = quarlex::consensus::RegTestParams();
  return p;
}

int64_t farClock() { return regtest().Genesis.Header.Time + 100'000'000; }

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
    ct::Miner m(regtest());
    c.prefix = m.MineChain(regtest().GenesisHash, 101);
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
  auto c = Chain::OpenWithOptions(dir, regtest(), std::make_shared<quietLog>(), opt);
  if (!c) return nullptr;
  (*c)->SetNow(farClock);
  return std::move(*c);
}

void BM_ConnectFullBlocks(benchmark::State& state) {
  const bool noSync = state.range(0) != 0;
  const fullChain& fc = fullBlocks();
  for (auto _ : state) {
    state.PauseTiming();
    ct::TempDir dir;
    auto c = open(dir.Path(), noSync);
    if (!c) {
      state.SkipWithError("open failed");
      break;
    }
    for (const auto& b : fc.prefix) (void)c->ProcessBlock(b);
    state.ResumeTiming();
    for (const auto& b : fc.full) {
      if (auto s = c->ProcessBlock(b); !s) {
        state.SkipWithError(s.error().Message().c_str());
        break;
      }
    }
    state.PauseTiming();
    (void)c->Close();
    c.reset();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFullBlocks), benchmark::Counter::kIsRate);
  state.counters["spends/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kFullBlocks * kSpendsPerBlock),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectFullBlocks)
    ->ArgName("nosync")
    ->Arg(1)
    ->Arg(0)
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
    ct::Miner m(regtest());
    for (const auto& b : m.MineChain(regtest().GenesisHash, n)) (void)c->ProcessBlock(b);
    (void)c->Close();
  }
  return d->Path();
}

// Opening with a usable snapshot (arg 1) or rebuilding without one (arg 0).
void BM_Open(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool snapshot = state.range(1) != 0;
  const std::string& dir = storedChain(n);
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
  state.counters["blocks"] = n;
}
BENCHMARK(BM_Open)
    ->ArgNames({"blocks", "snapshot"})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
