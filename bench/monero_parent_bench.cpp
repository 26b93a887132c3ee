#include <benchmark/benchmark.h>

#include "consensus/aux_contextual.h"
#include "consensus/monero_parent.h"
#include "consensus/monero_synthetic.h"
#include "consensus/params.h"
#include "consensus/testutil/chain_builder.h"

namespace {

using namespace quarlex;

constexpr uint32_t kTime = 1800000000;

// The link of a synthetic Monero parent: parsing the header and the miner
// transaction, the tree root, the merge-mining tag and its branch. Every
// randomx header pays it before any RandomX hash.
void BM_MoneroCheckLink(benchmark::State& state) {
  const consensus::Params params = consensus::RegTestParams();
  types::Hash block{};
  block[0] = 1;
  const types::AuxPow proof = consensus::BuildMoneroAuxPow(
      consensus::RegtestMoneroHeight, kTime, 0, "XMR", block, consensus::RegtestRandomXSeed());
  const consensus::AuxIDs ids = params.AuxIDs();
  for (auto _ : state) {
    auto s = consensus::moneroParent().CheckLink(types::AlgoRandomx, proof, block, ids);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_MoneroCheckLink);

// The seed rule behind 1000 blocks of other algorithms and one recorded
// randomx block: the time and seed bounds and the walk to that block.
void BM_RandomXSeedRule(benchmark::State& state) {
  const consensus::Params params = consensus::RegTestParams();
  consensus::testutil::ChainBuilder chain(params);
  consensus::testutil::BlockPlan rx = consensus::testutil::OfAlgo(types::AlgoRandomx);
  rx.auxpow = true;
  consensus::BlockIndex* recorded = chain.Add(rx);
  recorded->SetParentFields(recorded->ParentTag(), recorded->ParentHash(),
                            consensus::RegtestMoneroHeight, consensus::RegtestRandomXSeed());
  const int others[] = {types::AlgoSha256d, types::AlgoScrypt};
  chain.Extend(others, 1000, 60);
  const consensus::BlockIndex* tip = chain.Last();

  types::Block b;
  b.Header.Version = 0x20000000 | types::AuxPowFlag;
  b.Header.SetAlgo(types::AlgoRandomx);
  b.Header.Time = kTime;
  b.AuxPow = consensus::BuildMoneroAuxPow(consensus::RegtestMoneroHeight + 10, kTime, 0, "XMR",
                                          types::Hash{}, consensus::RegtestRandomXSeed());
  for (auto _ : state) {
    auto s = consensus::CheckAuxContextual(b, &*b.AuxPow, tip);
    if (!s) state.SkipWithError("seed rule refused the block");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RandomXSeedRule);

}  // namespace
