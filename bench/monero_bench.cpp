#include <benchmark/benchmark.h>

#include <vector>

#include "pow/randomx/monero.h"
#include "pow/randomx/monero_merge_mining.h"

namespace {

namespace rx = quarlex::pow::randomx;
using quarlex::base::Bytes;

// A version-2 miner transaction as a pool would build it: one output, a
// transaction key, a merge-mining tag and a 16-byte extra nonce.
Bytes TypicalMinerTx() {
  // A public key, a merge-mining tag and a 16-byte nonce, as a pool writes them.
  Bytes extra(1 + 32 + 3 + 32 + 2 + 16);
  extra[0] = 0x01;
  std::fill_n(extra.begin() + 1, 32, 0x11);
  extra[33] = 0x03;
  extra[34] = 33;
  extra[35] = 0x00;
  std::fill_n(extra.begin() + 36, 32, 0x22);
  extra[68] = 0x02;
  extra[69] = 16;
  std::fill_n(extra.begin() + 70, 16, 0x33);
  Bytes tx;
  for (uint64_t v : {2ull, 3000060ull, 1ull}) rx::AppendVarint(tx, v);
  tx.push_back(0xff);
  for (uint64_t v : {3000000ull, 1ull, 600000000000ull}) rx::AppendVarint(tx, v);
  tx.push_back(0x03);
  tx.resize(tx.size() + 32, 0x44);
  tx.push_back(0x55);
  rx::AppendVarint(tx, extra.size());
  tx.insert(tx.end(), extra.begin(), extra.end());
  tx.push_back(0x00);
  return tx;
}

Bytes TypicalHeader() {
  Bytes h;
  for (uint64_t v : {16ull, 16ull, 1700000000ull}) rx::AppendVarint(h, v);
  h.resize(h.size() + 32 + 4, 0x66);
  return h;
}

// The parent side of verifying one RandomX merged-mining proof, without the
// RandomX hash: blob of a block of 100 transactions, tag, aux branch, block id.
void BM_MoneroParentCheck(benchmark::State& state) {
  const Bytes header = TypicalHeader();
  const Bytes tx = TypicalMinerTx();
  // Leaf 0 of 100 is not paired on the first level: 6 siblings.
  const std::vector<rx::Hash32> txBranch(6, rx::Hash32{});
  for (auto _ : state) {
    auto p = rx::ParentHashingBlob(header, tx, txBranch, 100);
    if (!p) return state.SkipWithError(p.error().Message().c_str());
    auto tag = rx::FindMergeMiningTag(p->Tx.Extra);
    if (!tag) return state.SkipWithError(tag.error().Message().c_str());
    benchmark::DoNotOptimize(rx::VerifyAuxProof({}, *tag, rx::Hash32{}, rx::Hash32{}));
    benchmark::DoNotOptimize(rx::BlockIDFromHashingBlob(p->Blob));
  }
}
BENCHMARK(BM_MoneroParentCheck);

void BM_MoneroParseMinerTx(benchmark::State& state) {
  const Bytes tx = TypicalMinerTx();
  for (auto _ : state) benchmark::DoNotOptimize(rx::ParseMinerTx(tx));
}
BENCHMARK(BM_MoneroParseMinerTx);

}  // namespace

namespace {

void BM_MoneroKeccak256_64(benchmark::State& state) {
  const quarlex::base::Bytes data(64, 7);
  for (auto _ : state) benchmark::DoNotOptimize(quarlex::pow::randomx::Keccak256(data));
}
BENCHMARK(BM_MoneroKeccak256_64);

}  // namespace
