#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "consensus/params.h"
#include "consensus/script.h"
#include "core/types/algo.h"
#include "node/mining/fake_parent.h"
#include "node/mining/template.h"
#include "node/mining/test_util.h"

namespace {

namespace mining = quarlex::mining;
namespace consensus = quarlex::consensus;
namespace types = quarlex::types;

const consensus::Params& Regtest() {
  static const consensus::Params p = consensus::RegTestParams();
  return p;
}

quarlex::base::Bytes PayScript() { return consensus::P2PKHScript(consensus::KeyHash{1, 2, 3}); }

// A template over a selection that fills the whole budget with one-input,
// two-output transactions of about 226 bytes.
void BM_NewTemplateFullPool(benchmark::State& state) {
  mining::testutil::FakeChain chain(Regtest());
  mining::testutil::FakePool pool;
  size_t bytes = 0;
  for (uint32_t i = 0;; ++i) {
    types::Tx tx = mining::testutil::SpendTx(i, 10'000);
    tx.Inputs[0].ScriptSig.assign(107, 0x30);
    tx.Outputs.push_back(tx.Outputs[0]);
    if (bytes + tx.SerializeSize() > mining::TxBudget) break;
    bytes += tx.SerializeSize();
    pool.Add(std::move(tx), 226);
  }
  for (auto _ : state) {
    auto t = mining::NewTemplate(chain, &pool, types::AlgoSha256d, false, PayScript());
    if (!t) std::abort();
    benchmark::DoNotOptimize(t->Block.Header.MerkleRoot);
  }
  state.counters["txs"] = static_cast<double>(pool.selection.size());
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

}  // namespace
