#include <benchmark/benchmark.h>

#include "consensus/auxpow.h"
#include "consensus/compact.h"
#include "consensus/params.h"
#include "consensus/pow_memo.h"
#include "consensus/testutil/proof_builder.h"

namespace {

using namespace quarlex;
using consensus::testutil::ProofBuilder;
using consensus::testutil::TestHash;

struct Fixture {
  consensus::Params params = consensus::RegTestParams();
  types::Header header;
  types::AuxPow proof;

  // A proof with a full chain branch and a coinbase branch of a parent block
  // of about 4000 transactions.
  explicit Fixture(int algo, bool mine = true) {
    header.Version = 0x20000000 | types::AuxPowFlag;
    header.SetAlgo(algo);
    header.Time = 1800000000;
    header.Bits = 0x207fffff;
    ProofBuilder b;
    b.Algo = algo;
    b.BlockHash = header.Hash();
    b.ChainBranch.assign(consensus::MaxAuxChainBranch, TestHash(3));
    b.CoinbaseBranch.assign(12, TestHash(4));
    b.ScriptTail.assign(60, 0x20);
    proof = b.Build();
    if (mine) consensus::testutil::MineParent(proof, algo, consensus::CompactToBig(header.Bits));
  }
};

// The cheap part every merge-mined header pays before any parent hash.
void BM_CheckAuxPowLink(benchmark::State& state) {
  Fixture f(types::AlgoSha256d, false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(consensus::CheckAuxPowLink(f.header, &f.proof, f.params));
  }
}
BENCHMARK(BM_CheckAuxPowLink);

void BM_CheckAuxPowHeader(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(types::AlgoName(static_cast<int>(state.range(0)))));
  for (auto _ : state) {
    auto s = consensus::CheckAuxPowHeader(f.header, &f.proof, f.params);
    if (!s) state.SkipWithError(s.error().Message().c_str());
  }
}
BENCHMARK(BM_CheckAuxPowHeader)
    ->Arg(types::AlgoSha256d)
    ->Arg(types::AlgoScrypt)
    ->Arg(types::AlgoX11)
    ->Arg(types::AlgoGroestl);

// A KawPoW parent whose stated mix misses the target: refused without epoch
// data.
void BM_CheckAuxPowHeaderForgedKawpow(benchmark::State& state) {
  Fixture f(types::AlgoKawpow, false);
  f.header.Bits = 0x1d00ffff;
  for (auto _ : state) {
    benchmark::DoNotOptimize(consensus::CheckAuxPowHeader(f.header, &f.proof, f.params));
  }
}
BENCHMARK(BM_CheckAuxPowHeaderForgedKawpow);

// A memo hit: the key (SHA-256 of the serialized proof) and one lookup.
void BM_PowMemoHit(benchmark::State& state) {
  Fixture f(types::AlgoSha256d, false);
  consensus::PowMemo memo;
  auto pass = [] { return base::Ok(); };
  (void)memo.cachedPow(f.proof, 5, pass);
  for (auto _ : state) benchmark::DoNotOptimize(memo.cachedPow(f.proof, 5, pass));
}
BENCHMARK(BM_PowMemoHit);

}  // namespace
