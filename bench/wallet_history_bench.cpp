// Opening a wallet history log of 100,000 records against a bare read and
// CRC check of the same file; following a block of 1,000 transactions none
// of which concerns the wallet.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/bench_util.h"
#include "consensus/block_index.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "internal/base/hex.h"
#include "internal/testproc/testproc.h"
#include "node/store/file.h"
#include "node/store/utxo.h"
#include "node/wallet/history.h"
#include "node/wallet/wallet.h"

namespace {

using namespace quarlex;
using Clock = std::chrono::steady_clock;

// The number n goes into both the spent transaction's id and the key hash of the two outputs, so
// different n give different transactions with different ids, and the same n gives the same
// transaction again.
types::Tx someTx(uint32_t n) {
  types::Tx tx;
  tx.Version = 1;
  types::TxIn in;
  base::StoreLE32(in.Prev.TxID.data(), n);
  in.Prev.Index = 0;
  in.ScriptSig.assign(107, 0x42);
  tx.Inputs.push_back(in);
  consensus::KeyHash h{};
  base::StoreLE32(h.data(), n);
  tx.Outputs.push_back(types::TxOut{50'000, consensus::P2PKHScript(h)});
  tx.Outputs.push_back(types::TxOut{60'000, consensus::P2PKHScript(h)});
  return tx;
}

void BM_HistoryOpen(benchmark::State& state) {
  testproc::TempDir dir;
  const std::string path = dir.Path() + "/wallettx.dat";
  {
    base::Bytes all;
    // Every record gets its own id from someTx(i), which is what lets the check after opening
    // expect exactly 100,000 entries. Heights run from 1 to 100,000.
    for (uint32_t i = 0; i < 100'000; ++i) {
      wallet::histRec r;
      types::Tx tx = someTx(i);
      r.k = "tx";
      r.id = tx.TxID().String();
      r.raw = base::HexEncode(tx.Bytes());
      r.b = std::string(64, 'a');
      r.h = i + 1;
      r.bt = 1'700'000'000 + i;
      r.rt = 1'700'000'000 + i;
      base::Bytes f = wallet::history::frame(r);
      all.insert(all.end(), f.begin(), f.end());
    }
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the first timed open reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(all.data()),
                                                static_cast<std::streamsize>(all.size()));
  }
  Clock::duration open{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto h = wallet::history::openHistory(path, nullptr);
    if (!h || h->txs.size() != 100'000) std::abort();
    auto t1 = Clock::now();
    auto bytes = store::ReadFile(path);
    if (!bytes) std::abort();
    uint64_t off = 0;
    uint32_t sum = 0;
    // A frame is a four-byte little-endian length, four more bytes, then the payload. With a
    // length of 300 at offset 0 the payload fills bytes 8 to 307 and the next frame starts at 308.
    while (off + 8 <= bytes->size()) {
      uint32_t len = base::LoadLE32(bytes->data() + off);
      sum ^= static_cast<uint32_t>(::crc32(0L, bytes->data() + off + 8, len));
      off += 8 + len;
    }
    // Without this the compiler could drop the CRC loop, since sum has no other use.
    benchmark::DoNotOptimize(sum);
    // Taken before the log is closed, so closing counts in neither span.
    auto t2 = Clock::now();
    (void)h->close();
    open += t1 - t0;
    bare += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = std::chrono::duration<double, std::milli>(open).count() / n;
  state.counters["read_crc_ms"] = std::chrono::duration<double, std::milli>(bare).count() / n;
  state.counters["open_per_read_crc"] =
      std::chrono::duration<double>(open).count() / std::chrono::duration<double>(bare).count();
}
// The fixed count keeps the library from calling the function again with growing counts, each time
// rebuilding the file.
BENCHMARK(BM_HistoryOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WalletBlockConnectedIrrelevant(benchmark::State& state) {
  testproc::TempDir dir;
  auto w = wallet::Wallet::Open(dir.Path(), std::make_unique<bench::NoBlocksView>(), nullptr,
                                std::make_shared<bench::QuietLog>());
  if (!w || !(*w)->KeypoolRefill(1000)) std::abort();
  types::Block block;
  // These outputs pay made-up key hashes, a counter followed by zero bytes, so none belongs to the
  // wallet. The block holds 1,000 inputs and 2,000 outputs to look through.
  for (uint32_t i = 0; i < 1000; ++i) block.Txs.push_back(someTx(i));
  consensus::BlockIndex idx(block.Header, nullptr);
  for (auto _ : state) (*w)->BlockConnected(block, &idx);
  (void)(*w)->Close();
}
BENCHMARK(BM_WalletBlockConnectedIrrelevant)->Unit(benchmark::kMicrosecond);

}  // namespace
