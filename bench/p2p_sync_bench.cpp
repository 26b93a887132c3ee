// Block download between two in-process nodes on loopback against connecting
// the same blocks locally: 2,000 regtest blocks, those after the first 101
// carrying P2PKH spends.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "consensus/network.h"
#include "node/chain/chain.h"
#include "node/chain/testutil/miner.h"
#include "node/p2p/server.h"

namespace {

using quarlex::chain::Chain;
namespace ct = quarlex::chain::testutil;
namespace types = quarlex::types;

constexpr int kBlocks = 2000;
constexpr int kSpendsPerBlock = 8;

class quietLog : public quarlex::chain::Logger {
 public:
  void Print(std::string_view) override {}
};

const quarlex::consensus::Params& regtest() { return **quarlex::consensus::ParamsFor("regtest"); }

const std::vector<types::Block>& downloadBlocks() {
  static const std::vector<types::Block> blocks = [] {
    ct::Miner m(regtest());
    std::vector<types::Block> out = m.MineChain(regtest().GenesisHash, 101);
    const ct::Key& key = m.Payee();
    const ct::Coin cb = m.CoinbaseOf(out[0]);
    const int n = (kBlocks - 102) * kSpendsPerBlock;
    std::vector<int64_t> values(static_cast<size_t>(n), cb.Value / (n + 1));
    types::Tx fan = ct::Spend({cb}, values, key);
    const types::Hash fanID = fan.TxID();
    out.push_back(m.Mine(out.back().Hash(), {fan}));
    uint32_t next = 0;
    while (static_cast<int>(out.size()) < kBlocks) {
      std::vector<types::Tx> txs;
      for (int i = 0; i < kSpendsPerBlock; ++i, ++next) {
        ct::Coin c{types::OutPoint{fanID, next}, values[next], key.Script};
        txs.push_back(ct::Spend({c}, {c.Value - 1000}, key));
      }
      out.push_back(m.Mine(out.back().Hash(), std::move(txs)));
    }
    return out;
  }();
  return blocks;
}

std::unique_ptr<Chain> openChain(const std::string& dir) {
  quarlex::chain::Options opt;
  opt.NoSync = true;
  auto c = Chain::OpenWithOptions(dir, regtest(), std::make_shared<quietLog>(), opt);
  return c ? std::move(*c) : nullptr;
}

quarlex::p2p::Config serverConfig(const std::string& dir) {
  quarlex::p2p::Config cfg;
  cfg.Params = &regtest();
  cfg.Log = std::make_shared<quietLog>();
  cfg.DataDir = dir;
  cfg.DialInterval = std::chrono::hours(1);
  return cfg;
}

// Node B, fresh each time, downloads the chain from node A.
void BM_BlockDownload(benchmark::State& state) {
  const auto& blocks = downloadBlocks();
  ct::TempDir aDir;
  auto a = openChain(aDir / "chain");
  if (!a) {
    state.SkipWithError("open failed");
    return;
  }
  for (const auto& b : blocks) (void)a->ProcessBlock(b);
  auto cfgA = serverConfig(aDir.Path());
  cfgA.Listen = "127.0.0.1:0";
  auto srvA = quarlex::p2p::Server::New(a.get(), nullptr, cfgA);
  if (!srvA->Start()) {
    state.SkipWithError("listen failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    ct::TempDir bDir;
    auto b = openChain(bDir / "chain");
    auto cfgB = serverConfig(bDir.Path());
    cfgB.Connect = {srvA->ListenAddr()};
    auto srvB = quarlex::p2p::Server::New(b.get(), nullptr, cfgB);
    state.ResumeTiming();
    if (!srvB->Start()) {
      state.SkipWithError("start failed");
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (b->Height() < kBlocks && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool done = b->Height() >= kBlocks;
    state.PauseTiming();
    srvB->Stop();
    srvB.reset();
    (void)b->Close();
    state.ResumeTiming();
    if (!done) {
      state.SkipWithError("download did not finish");
      break;
    }
  }
  srvA->Stop();
  (void)a->Close();
  state.counters["blocks/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBlocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same blocks submitted to a fresh chain on this thread.
void BM_BlockDownloadLocalBaseline(benchmark::State& state) {
  const auto& blocks = downloadBlocks();
  for (auto _ : state) {
    state.PauseTiming();
    ct::TempDir dir;
    auto c = openChain(dir / "chain");
    state.ResumeTiming();
    for (const auto& b : blocks) {
      if (auto s = c->ProcessBlock(b); !s) {
        state.SkipWithError(s.error().Message().c_str());
        break;
      }
    }
    state.PauseTiming();
    (void)c->Close();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBlocks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockDownloadLocalBaseline)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
