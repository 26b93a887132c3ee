#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "consensus/params.h"
#include "consensus/script.h"
#include "consensus/validation.h"
#include "core/types/algo.h"
#include "node/chain/chain.h"
#include "node/chain/testutil/miner.h"
#include "node/mempool/mempool.h"
#include "node/mining/fake_parent.h"
#include "node/mining/template.h"
#include "node/mining/test_util.h"

namespace {

namespace mining = quarlex::mining;
namespace consensus = quarlex::consensus;
namespace types = quarlex::types;

class SilentLog : public quarlex::chain::Logger {
 public:
  void Print(std::string_view) override {}
};

const consensus::Params& Regtest() {
  static const consensus::Params p = consensus::RegTestParams();
  return p;
}

quarlex::base::Bytes PayScript() { return consensus::P2PKHScript(consensus::KeyHash{1, 2, 3}); }

// A memory pool holding about twice a block's worth of one-input, one-output
// P2PKH spends with varied fees, over a chain whose tip is past coinbase
// maturity. Built once: signing and admitting the transactions takes seconds.
struct FullPool {
  class View : public quarlex::mempool::ChainView {
   public:
    View(const consensus::BlockIndex* tip, const quarlex::store::UtxoSet& utxo)
        : tip_(tip), utxo_(utxo) {}
    const consensus::BlockIndex* Tip() const override { return tip_; }
    const consensus::Params& Params() const override { return Regtest(); }
    const quarlex::store::UtxoSet& Utxo() const override { return utxo_; }

   private:
    const consensus::BlockIndex* tip_;
    const quarlex::store::UtxoSet& utxo_;
  };

  static constexpr int kTxs = 20'000;

  FullPool() : chain(Regtest()) {
    for (int i = 0; i < 101; ++i) chain.Extend(i % 2 ? types::AlgoSha256d : types::AlgoX11);
    const auto key = quarlex::chain::testutil::MakeKey(1);
    // One coinbase with an output for every spend.
    types::Block funding;
    funding.Txs.push_back(consensus::CreateCoinbase(1, 0, key.Script, {}));
    funding.Txs[0].Outputs.assign(kTxs, types::TxOut{1'000'000, key.Script});
    if (!utxo.ApplyBlock(funding, 1)) std::abort();
    const types::Hash id = funding.Txs[0].TxID();
    view = std::make_unique<View>(chain.Tip(), utxo);
    pool = std::make_unique<quarlex::mempool::Mempool>(*view);
    for (uint32_t i = 0; i < kTxs; ++i) {
      const quarlex::chain::testutil::Coin coin{{id, i}, 1'000'000, key.Script};
      const int64_t fee = 1'000 + (i * 7919) % 50'000;
      if (!pool->Accept(quarlex::chain::testutil::Spend({coin}, {1'000'000 - fee}, key))) {
        std::abort();
      }
    }
  }

  mining::testutil::FakeChain chain;
  quarlex::store::UtxoSet utxo;
  std::unique_ptr<View> view;
  std::unique_ptr<quarlex::mempool::Mempool> pool;
};

// A direct template over the full pool: selection, coinbase, merkle root.
void BM_NewTemplateFullPool(benchmark::State& state) {
  static FullPool full;
  const mining::TxSourceOf<quarlex::mempool::Mempool> source(*full.pool);
  size_t txs = 0;
  for (auto _ : state) {
    auto t = mining::NewTemplate(full.chain, &source, types::AlgoSha256d, false, PayScript());
    if (!t) std::abort();
    txs = t->Block.Txs.size() - 1;
    benchmark::DoNotOptimize(t->Block.Header.MerkleRoot);
  }
  state.counters["pool"] = static_cast<double>(full.pool->Info().Count);
  state.counters["txs"] = static_cast<double>(txs);
}
BENCHMARK(BM_NewTemplateFullPool)->Unit(benchmark::kMillisecond);

// One regtest block of an algorithm from template to solved header or
// proof: SolveDirect for the four direct algorithms, a synthetic parent for
// the merge-mined-only ones.
void BM_SolveRegtestBlock(benchmark::State& state) {
  const int algo = static_cast<int>(state.range(0));
  const bool aux = !types::AlgoDirect(algo);
  mining::testutil::FakeChain chain(Regtest());
  chain.Extend(types::AlgoSha256d);
  auto solve = [&] {
    auto t = mining::NewTemplate(chain, nullptr, algo, aux, PayScript());
    if (!t) std::abort();
    if (aux) {
      auto proof = mining::FakeAuxPowForBlock(t->Block, t->Target, "REGT", t->Height, 1u << 20);
      if (!proof) std::abort();
      benchmark::DoNotOptimize(proof->ParentHeader.data());
    } else {
      types::Block b = t->Block;
      if (!mining::SolveDirect(b, 1u << 20)) std::abort();
      benchmark::DoNotOptimize(b.Header.Nonce);
    }
  };
  // The KawPoW epoch and the RandomX seed cache are built once, outside the
  // timing.
  solve();
  for (auto _ : state) solve();
  state.SetLabel(std::string(types::AlgoName(algo)));
}
BENCHMARK(BM_SolveRegtestBlock)
    ->Arg(types::AlgoSha256d)
    ->Arg(types::AlgoScrypt)
    ->Arg(types::AlgoX11)
    ->Arg(types::AlgoGroestl)
    ->Arg(types::AlgoKawpow)
    ->Arg(types::AlgoRandomx)
    ->Unit(benchmark::kMicrosecond);

// generatetoaddress of one block on a real regtest chain manager: template,
// solution or synthetic parent, and the block road. Between two timed blocks
// an untimed block of another algorithm keeps the chain clear of the
// consecutive-algorithm rule; the clock moves 240 s per block, which keeps
// each algorithm at its target spacing.
void BM_GenerateRegtest(benchmark::State& state) {
  const int algo = static_cast<int>(state.range(0));
  quarlex::chain::testutil::TempDir dir;
  quarlex::chain::Options opt;
  opt.NoSync = true;
  auto opened = quarlex::chain::Chain::OpenWithOptions(dir.Path(), Regtest(),
                                                       std::make_shared<SilentLog>(), opt);
  if (!opened) std::abort();
  auto& chain = **opened;
  int64_t now = Regtest().Genesis.Header.Time;
  chain.SetNow([&now] { return now; });
  const mining::ChainViewOf<quarlex::chain::Chain> view(chain, [&now] { return now; });

  auto generate = [&](int a) {
    now += 240;
    const bool aux = !types::AlgoDirect(a);
    auto t = mining::NewTemplate(view, nullptr, a, aux, PayScript());
    if (!t) std::abort();
    types::Block b;
    if (aux) {
      auto proof = mining::FakeAuxPowForBlock(t->Block, t->Target, "REGT", t->Height, 1u << 20);
      if (!proof) std::abort();
      b = *mining::AttachAuxPow(*t, std::move(*proof));
    } else {
      b = t->Block;
      if (!mining::SolveDirect(b, 1u << 20)) std::abort();
    }
    if (!chain.ProcessBlock(b)) std::abort();
  };
  const int filler = algo == types::AlgoSha256d ? types::AlgoX11 : types::AlgoSha256d;
  generate(algo);  // epoch data and seed caches outside the timing
  for (auto _ : state) {
    state.PauseTiming();
    generate(filler);
    state.ResumeTiming();
    generate(algo);
  }
  state.SetLabel(std::string(types::AlgoName(algo)));
  if (!chain.Close()) std::abort();
}
BENCHMARK(BM_GenerateRegtest)
    ->Arg(types::AlgoSha256d)
    ->Arg(types::AlgoScrypt)
    ->Arg(types::AlgoX11)
    ->Arg(types::AlgoGroestl)
    ->Arg(types::AlgoKawpow)
    ->Arg(types::AlgoRandomx)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
