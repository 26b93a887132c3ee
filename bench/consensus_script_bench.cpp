#include <benchmark/benchmark.h>

#include "consensus/p2pkh.h"
#include "consensus/script.h"
#include "consensus/sighash.h"

namespace {

using namespace quarlex;

consensus::PrivateKey Key() {
  consensus::PrivateKey k{};
  k[31] = 9;
  return k;
}

// A transaction of `inputs` signed P2PKH-sized inputs (107-byte scriptSigs)
// and two outputs; 13,500 inputs make it about 2,000,000 bytes.
types::Tx BigTx(int inputs) {
  types::Tx tx;
  tx.Version = 1;
  for (int i = 0; i < inputs; ++i) {
    types::TxIn in;
    in.Prev.TxID[0] = static_cast<uint8_t>(i);
    in.Prev.TxID[1] = static_cast<uint8_t>(i >> 8);
    in.Prev.Index = static_cast<uint32_t>(i);
    in.ScriptSig.assign(107, 0x42);
    in.Sequence = 0xFFFFFFFF;
    tx.Inputs.push_back(std::move(in));
  }
  for (int i = 0; i < 2; ++i) {
    tx.Outputs.push_back({1000, consensus::P2PKHScript(consensus::KeyHash{})});
  }
  return tx;
}

void BM_VerifyP2PKH(benchmark::State& state) {
  types::Tx tx = BigTx(2);
  const consensus::PubKey pub = *consensus::CompressedPubKey(Key());
  const base::Bytes prev = consensus::P2PKHScript(consensus::Hash160(pub));
  tx.Inputs[0].ScriptSig = *consensus::SignP2PKH(tx, 0, prev, Key());
  for (auto _ : state) {
    auto st = consensus::VerifyP2PKH(tx, 0, prev);
    if (!st) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_VerifyP2PKH);

// One legacy digest of a 2 MB transaction; signing or verifying all of its
// inputs costs this times the input count (13,500).
void BM_SignatureHash2MB(benchmark::State& state) {
  const types::Tx tx = BigTx(13500);
  state.counters["tx_bytes"] = static_cast<double>(tx.SerializeSize());
  const base::Bytes prev = consensus::P2PKHScript(consensus::KeyHash{});
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(consensus::SignatureHash(tx, i, prev));
    i = (i + 1) % 13500;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignatureHash2MB)->Unit(benchmark::kMillisecond);

}  // namespace
