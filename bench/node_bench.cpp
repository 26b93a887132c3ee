// The daemon's assembly: New + Start + Stop of a node on a stored regtest
// chain against opening and closing the chain state alone (the node should
// add little beyond the chain).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "bench/bench_util.h"
#include "consensus/params.h"
#include "node/chain/chain.h"
#include "node/chain/testutil/miner.h"
#include "node/node.h"

namespace {

namespace ct = quarlex::chain::testutil;
using quarlex::chain::Chain;

constexpr int kBlocks = 10'000;

// A data directory holding a regtest chain of kBlocks blocks, made once.
const std::string& dataDir() {
  static ct::TempDir dir;
  static const std::string path = [] {
    const std::string data = dir / "data";
    std::filesystem::create_directories(data);
    auto c = Chain::OpenWithOptions(data + "/chain", quarlex::bench::Regtest(), std::make_shared<quarlex::bench::QuietLog>(),
                                    {.NoSync = true});
    if (!c) quarlex::base::Panic(c.error().Message());
    // Opening a stored chain does not judge block times against the clock,
    // so the chain may run ahead of the wall clock.
    const int64_t now = quarlex::bench::Regtest().Genesis.Header.Time + 100'000'000;
    (*c)->SetNow([now] { return now; });
    ct::Miner m(quarlex::bench::Regtest());
    quarlex::types::Hash tip = quarlex::bench::Regtest().GenesisHash;
    for (int i = 0; i < kBlocks; ++i) {
      auto b = m.Mine(tip);
      if (auto st = (*c)->ProcessBlock(b); !st) quarlex::base::Panic(st.error().Message());
      tip = b.Hash();
    }
    if (auto st = (*c)->Close(); !st) quarlex::base::Panic(st.error().Message());
    return data;
  }();
  return path;
}

void BM_ChainOpenClose(benchmark::State& state) {
  const std::string& data = dataDir();
  for (auto _ : state) {
    auto c = Chain::OpenWithOptions(data + "/chain", quarlex::bench::Regtest(), std::make_shared<quarlex::bench::QuietLog>(), {});
    if (!c) state.SkipWithError(c.error().Message().c_str());
    if (auto st = (*c)->Close(); !st) state.SkipWithError(st.error().Message().c_str());
  }
}
BENCHMARK(BM_ChainOpenClose)->Unit(benchmark::kMillisecond);

void BM_NodeNewStartStop(benchmark::State& state) {
  const std::string& data = dataDir();
  for (auto _ : state) {
    quarlex::node::Config cfg;
    cfg.Network = "regtest";
    cfg.DataDir = data;
    cfg.NoRPC = true;
    cfg.NoWallet = true;
    cfg.Log = std::make_shared<quarlex::bench::QuietLog>();
    auto n = quarlex::node::Node::New(cfg);
    if (!n) {
      state.SkipWithError(n.error().Message().c_str());
      break;
    }
    if (auto st = (*n)->Start(); !st) state.SkipWithError(st.error().Message().c_str());
    (*n)->Stop();
  }
}
BENCHMARK(BM_NodeNewStartStop)->Unit(benchmark::kMillisecond);

}  // namespace
