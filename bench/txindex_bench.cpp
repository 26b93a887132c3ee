/*
 * Measures the transaction index: heap use per entry, time to reopen it from disk, and lookup
 * speed. Synthetic blocks are added to an index in a temporary directory, which is then either
 * closed and reopened or queried directly. The index is released before its directory is deleted.
 */
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/types/block.h"
#include "node/store/tx_index.h"

namespace {

using quarlex::store::TxIndex;
using quarlex::types::Block;
using quarlex::types::Hash;
using quarlex::types::OutPoint;
using quarlex::types::Tx;
using quarlex::types::TxIn;
using quarlex::types::TxOut;

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qlbench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Blocks of 1,000 distinct one-input transactions, n transactions in all.
std::vector<Block> Blocks(int n) {
  std::vector<Block> out;
  // The last block takes the remainder: n = 2,500 gives blocks of 1,000, 1,000 and 500
  // transactions.
  for (int done = 0, tag = 0; done < n; done += 1000, ++tag) {
    Block b;
    b.Header.Nonce = static_cast<uint32_t>(tag);
    for (int k = 0; k < 1000 && done + k < n; ++k) {
      Tx tx;
      // The running number used as the previous output index is what makes each transaction id
      // unique.
      tx.Inputs = {TxIn{OutPoint{Hash{}, static_cast<uint32_t>(done + k)}, {}, 0}};
      tx.Outputs = {TxOut{1, quarlex::base::Bytes(25, 0x76)}};
      b.Txs.push_back(tx);
    }
    out.push_back(std::move(b));
  }
  return out;
}

// Heap bytes per indexed transaction, the table's slack included, and the
// time to open the file again.
void BM_TxIndexMemoryPerEntry(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string dir = MakeTempDir();
  const std::vector<Block> blocks = Blocks(n);
  {
    // The inner scope closes this index, so the loop measures a fresh open of the finished file.
    auto x = quarlex::store::OpenTxIndex(dir).value();
    x->SetNoSync(true);
    for (const Block& b : blocks) (void)x->AddBlock(b, b.Bytes());
  }
  for (auto _ : state) {
    // Taken after the blocks are allocated, so their memory cancels out of the difference.
    const size_t before = quarlex::bench::HeapInUse();
    auto x = quarlex::store::OpenTxIndex(dir).value();
    state.PauseTiming();
    // Must be read while the index is still open. Closing it then happens with the timer stopped.
    state.counters["bytes/entry"] = static_cast<double>(quarlex::bench::HeapInUse() - before) / n;
    x->SetNoSync(true);
    x.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TxIndexMemoryPerEntry)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Lookups of indexed transactions.
void BM_TxIndexGet(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  const std::vector<Block> blocks = Blocks(100000);
  auto x = quarlex::store::OpenTxIndex(dir).value();
  x->SetNoSync(true);
  std::vector<Hash> ids;
  for (const Block& b : blocks) {
    (void)x->AddBlock(b, b.Bytes());
    for (const Tx& tx : b.Txs) ids.push_back(tx.TxID());
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(x->Get(ids[i]));
    // 7,919 shares no factor with 100,000, so the walk jumps around yet visits every id before
    // repeating: 0, 7919, up to 95028, then 2947.
    i = (i + 7919) % ids.size();
  }
  x.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TxIndexGet);

}  // namespace
