/*
 * Measures hashing a block header, and decoding a block of about 2 MB followed by computing its
 * merkle root. The block is built and serialized once before timing, so the loop starts from raw
 * bytes each time.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "core/types/block.h"
#include "core/types/merkle.h"

namespace {

using quarlex::types::Block;
using quarlex::types::Hash;
using quarlex::types::Header;
using quarlex::types::Tx;
using quarlex::types::TxIn;
using quarlex::types::TxOut;

void BM_HeaderHash(benchmark::State& state) {
  Header h;
  h.Version = 0x20000300;
  h.Bits = 0x1d00ffff;
  for (auto _ : state) {
    // Changing the nonce gives each iteration a different header to hash.
    h.Nonce++;
    benchmark::DoNotOptimize(h.Hash());
  }
}
BENCHMARK(BM_HeaderHash);

// About 2 MB of two-input, two-output transactions with P2PKH-sized scripts.
quarlex::base::Bytes SyntheticBlock() {
  Block b;
  b.Header.Version = 0x20000000;
  size_t size = 0;
  for (uint32_t i = 0; size < 2'000'000; ++i) {
    Tx tx;
    tx.Version = 1;
    for (uint32_t k = 0; k < 2; ++k) {
      TxIn in;
      // The low 16 bits of i go into two bytes of the previous id, so i = 300 gives 44 and 1.
      in.Prev.TxID[0] = static_cast<uint8_t>(i);
      in.Prev.TxID[1] = static_cast<uint8_t>(i >> 8);
      in.Prev.Index = k;
      in.ScriptSig.assign(107, static_cast<uint8_t>(i + k));
      in.Sequence = 0xFFFFFFFF;
      tx.Inputs.push_back(std::move(in));
      tx.Outputs.push_back(TxOut{1000 + i, quarlex::base::Bytes(25, 0x76)});
    }
    // Counts transactions only, and the loop stops after the one that reaches 2,000,000, so the
    // serialized block is slightly larger.
    size += tx.SerializeSize();
    b.Txs.push_back(std::move(tx));
  }
  return b.Bytes();
}

void BM_BlockDecodeTxidsMerkle(benchmark::State& state) {
  const quarlex::base::Bytes raw = SyntheticBlock();
  for (auto _ : state) {
    // Decoding advances the reader, so each iteration needs a new one at the start of the bytes.
    quarlex::base::Reader r(raw);
    auto b = quarlex::types::DeserializeBlock(r);
    if (!b) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b->TxMerkleRoot());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_BlockDecodeTxidsMerkle)->Unit(benchmark::kMillisecond);

}  // namespace
