/*
 * Measures the in-memory set of unspent outputs: applying and undoing a block, heap use per entry,
 * and saving and loading snapshots. Each benchmark first fills a set through ApplyBlock with
 * linked blocks that hold nothing but a coinbase, so entries get there the way block processing
 * puts them. Snapshots go to temporary directories that are removed afterwards.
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
#include "node/store/utxo.h"

namespace {

using quarlex::store::UtxoSet;
using quarlex::types::Block;
using quarlex::types::Hash;
using quarlex::types::OutPoint;
using quarlex::types::Tx;
using quarlex::types::TxIn;
using quarlex::types::TxOut;

const quarlex::base::Bytes kP2PKH(25, 0x76);

// The tag is stored as the input's sequence. Without it, coinbases with equal output counts would
// share one transaction id and their outpoints would collide.
Tx Coinbase(uint32_t tag, int outputs) {
  Tx tx;
  tx.Inputs = {TxIn{OutPoint{Hash{}, 0xFFFFFFFF}, {}, tag}};
  for (int i = 0; i < outputs; ++i) tx.Outputs.push_back(TxOut{1000, kP2PKH});
  return tx;
}

// A set of n P2PKH outputs, built from coinbases of 1000 outputs each.
void Fill(UtxoSet& s, int n) {
  Hash prev{};
  // For n = 2,500 this applies blocks of 1,000, 1,000 and 500 outputs at heights 0, 1 and 2.
  for (int done = 0, tag = 0; done < n; done += 1000, ++tag) {
    Block b;
    b.Header.PrevBlock = prev;
    b.Txs = {Coinbase(static_cast<uint32_t>(tag), std::min(1000, n - done))};
    (void)s.ApplyBlock(b, tag);
    // Links the next block to this one, starting from a zero hash for the first.
    prev = b.Hash();
  }
}

// Applies and undoes a block of 1000 one-input, two-output transactions
// against a set of 100,000 entries; reports inputs per second.
void BM_UtxoApplyUndo(benchmark::State& state) {
  UtxoSet s;
  Fill(s, 100000);
  std::vector<OutPoint> spendable;
  s.ForEach([&](const OutPoint& o, const quarlex::store::UtxoEntry&) {
    // ForEach still visits the whole set, but only the first 1,000 outpoints are kept.
    if (spendable.size() < 1000) spendable.push_back(o);
  });
  Block b;
  b.Header.PrevBlock = s.Tip().first;
  // Fill used tags 0 to 99 here, so this tag gives a coinbase id that isn't in the set yet.
  b.Txs = {Coinbase(999999, 1)};
  for (const OutPoint& o : spendable) {
    Tx tx;
    tx.Inputs = {TxIn{o, quarlex::base::Bytes(107, 1), 0}};
    // Spends an output of 1,000 into 500 + 499, leaving 1 as the fee.
    tx.Outputs = {TxOut{500, kP2PKH}, TxOut{499, kP2PKH}};
    b.Txs.push_back(tx);
  }
  const int64_t height = s.Tip().second + 1;
  for (auto _ : state) {
    // Undoing right away restores the set, which is what lets the same block be applied again in
    // the next iteration.
    auto undo = s.ApplyBlock(b, height);
    if (!undo || !s.UndoBlock(b, *undo)) state.SkipWithError("apply/undo failed");
  }
  state.counters["inputs/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * spendable.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UtxoApplyUndo)->Unit(benchmark::kMillisecond);

// Heap bytes per entry of a set of P2PKH outputs, the table's slack included.
void BM_UtxoMemoryPerEntry(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const size_t before = quarlex::bench::HeapInUse();
    // Created after the first heap reading, so the empty set's own memory counts towards the
    // result.
    auto s = std::make_unique<UtxoSet>();
    state.ResumeTiming();
    Fill(*s, n);
    state.PauseTiming();
    const size_t after = quarlex::bench::HeapInUse();
    state.counters["bytes/entry"] = static_cast<double>(after - before) / n;
    s.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UtxoMemoryPerEntry)->Arg(100000)->Arg(1000000)->Arg(1600000)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qlbench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void BM_UtxoSnapshotSave(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  UtxoSet s;
  Fill(s, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!s.SaveSnapshot(dir)) state.SkipWithError("save failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UtxoSnapshotSave)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_UtxoSnapshotLoad(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  {
    // Scoped so that the source set is freed before loading starts.
    UtxoSet s;
    Fill(s, static_cast<int>(state.range(0)));
    (void)s.SaveSnapshot(dir);
  }
  // Reused by every iteration, so from the second load on it already holds the entries of the one
  // before.
  UtxoSet s;
  for (auto _ : state) {
    if (!s.LoadSnapshot(dir)) state.SkipWithError("load failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UtxoSnapshotLoad)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
