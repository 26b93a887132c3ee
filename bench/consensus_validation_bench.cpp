/*
 * Times CheckBlockSanity on one nearly full block built in memory. FullBlock adds spends until the
 * size limit is close, puts the Merkle root of the transaction ids into the header and searches a
 * nonce last, because the hash covers the root. The block is built once, outside the timed loop,
 * and each iteration checks that same block.
 */
#include <benchmark/benchmark.h>

#include "consensus/compact.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "consensus/validation.h"
#include "core/types/merkle.h"

namespace {

using namespace quarlex;

// A regtest sha256d block of about 2,000,000 bytes: the coinbase and
// P2PKH-sized spends (one 107-byte scriptSig, two outputs).
types::Block FullBlock() {
  types::Block b;
  b.Txs.push_back(consensus::CreateCoinbase(1, 5000, consensus::P2PKHScript({}), {}));
  size_t size = consensus::blockSerializeSize(b) + 2;  // room for a longer count
  // One of these spends takes about 226 bytes, so a margin of 300 keeps the last one added below
  // the limit.
  for (uint32_t i = 0; size + 300 < consensus::MaxBlockSize; ++i) {
    types::Tx tx;
    tx.Version = 1;
    types::TxIn in;
    // The loop index in the previous id gives each input its own outpoint, so no two spends
    // collide.
    base::StoreLE32(in.Prev.TxID.data(), i);
    in.ScriptSig.assign(107, 0x42);
    in.Sequence = 0xFFFFFFFF;
    tx.Inputs.push_back(in);
    tx.Outputs.push_back({1000, consensus::P2PKHScript({})});
    tx.Outputs.push_back({2000, consensus::P2PKHScript({})});
    size += tx.SerializeSize();
    b.Txs.push_back(std::move(tx));
  }
  std::vector<types::Hash> ids;
  for (const auto& tx : b.Txs) ids.push_back(tx.TxID());
  b.Header.Version = 0x20000000;
  b.Header.MerkleRoot = types::MerkleRoot(ids);
  b.Header.Bits = 0x207fffff;
  // The compact value 0x207fffff expands to 7fffff followed by 29 zero bytes, about half the
  // 256-bit range, so the search takes two tries on average.
  const consensus::BigInt target = consensus::CompactToBig(b.Header.Bits);
  while (consensus::HashToBig(b.Header.Hash()) > target) ++b.Header.Nonce;
  return b;
}

void BM_CheckBlockSanity2MB(benchmark::State& state) {
  const consensus::Params reg = consensus::RegTestParams();
  const types::Block b = FullBlock();
  state.counters["bytes"] = static_cast<double>(consensus::blockSerializeSize(b));
  state.counters["txs"] = static_cast<double>(b.Txs.size());
  for (auto _ : state) {
    auto st = consensus::CheckBlockSanity(b, reg);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
}
BENCHMARK(BM_CheckBlockSanity2MB)->Unit(benchmark::kMillisecond);

}  // namespace
