#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "consensus/p2pkh.h"
#include "core/types/block.h"
#include "core/types/tx.h"
#include "node/mempool/fake_chain.h"
#include "node/mempool/mempool.h"

namespace {

using namespace quarlex;
using mempool::testutil::FakeChain;

struct Spendable {
  types::OutPoint prev;
  int64_t value = 0;
};

// A chain view whose unspent-output set holds n coinbase outputs of one
// coin each, mature at the fake tip, all paying one key.
struct Funded {
  FakeChain chain;
  consensus::PrivateKey key = mempool::testutil::TestKey(1);
  base::Bytes script = mempool::testutil::ScriptOf(key);
  std::vector<Spendable> coins;

  explicit Funded(size_t n) {
    types::Block b;
    types::Tx cb;
    cb.Version = 1;
    cb.Inputs.push_back(types::TxIn{types::OutPoint{types::Hash{}, 0xFFFFFFFF}, {0x01, 0x01}, 0});
    cb.Outputs.assign(n, types::TxOut{100'000'000, script});
    b.Txs.push_back(cb);
    if (!chain.utxo.ApplyBlock(b, 1)) std::abort();
    const types::Hash id = cb.TxID();
    for (uint32_t k = 0; k < n; ++k) coins.push_back({types::OutPoint{id, k}, 100'000'000});
  }

  // Spends ins into two outputs, paying fee.
  types::Tx Spend(const std::vector<Spendable>& ins, int64_t fee) const {
    types::Tx tx;
    tx.Version = 1;
    int64_t in = 0;
    for (const Spendable& s : ins) {
      tx.Inputs.push_back(types::TxIn{s.prev, {}, 0xFFFFFFFF});
      in += s.value;
    }
    const int64_t half = (in - fee) / 2;
    tx.Outputs = {types::TxOut{half, script}, types::TxOut{in - fee - half, script}};
    for (size_t i = 0; i < ins.size(); ++i) {
      auto sig = consensus::SignP2PKH(tx, static_cast<int64_t>(i), script, key);
      if (!sig) std::abort();
      tx.Inputs[i].ScriptSig = *sig;
    }
    return tx;
  }
};

// Signs on a few threads: the setups below need hundreds of thousands of
// signatures.
template <class Fn>
std::vector<types::Tx> SignAll(size_t n, Fn make) {
  std::vector<types::Tx> out(n);
  const size_t workers = 4;
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (size_t i = w; i < n; i += workers) out[i] = make(i);
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

// Admissions per second of independent one- or two-input transactions into
// an empty pool (each input costs a signature check).
void BM_MempoolAccept(benchmark::State& state) {
  const auto inputs = static_cast<size_t>(state.range(0));
  const size_t n = 4000;
  static std::unique_ptr<Funded> funded[3];
  static std::vector<types::Tx> txs[3];
  if (!funded[inputs]) {
    funded[inputs] = std::make_unique<Funded>(n * inputs);
    const Funded& f = *funded[inputs];
    txs[inputs] = SignAll(n, [&](size_t i) {
      std::vector<Spendable> ins(f.coins.begin() + static_cast<ptrdiff_t>(i * inputs),
                                 f.coins.begin() + static_cast<ptrdiff_t>((i + 1) * inputs));
      return f.Spend(ins, 1000 + static_cast<int64_t>(i));
    });
  }
  auto pool = std::make_unique<mempool::Mempool>(funded[inputs]->chain);
  size_t i = 0;
  for (auto _ : state) {
    if (i == n) {
      state.PauseTiming();
      pool = std::make_unique<mempool::Mempool>(funded[inputs]->chain);
      i = 0;
      state.ResumeTiming();
    }
    if (!pool->Accept(txs[inputs][i++])) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MempoolAccept)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A default pool filled to its 64 MiB budget with one-input, two-output
// transactions of varied fee rates, every tenth spending its predecessor, so
// that chains of parents exist.
struct FullPool {
  std::unique_ptr<Funded> funded;
  std::unique_ptr<mempool::Mempool> pool;

  FullPool() {
    const size_t n = 64 * 1024 * 1024 / 220;
    funded = std::make_unique<Funded>(n);
    const Funded& f = *funded;
    auto fee = [](size_t i) { return 230 + static_cast<int64_t>((i * 2654435761u) % 50'000); };
    // Chained transactions need their parent's id, so they are signed after it.
    std::vector<types::Tx> txs = SignAll(
        n, [&](size_t i) { return i % 10 == 9 ? types::Tx{} : f.Spend({f.coins[i]}, fee(i)); });
    pool = std::make_unique<mempool::Mempool>(f.chain);
    for (size_t i = 0; i < n; ++i) {
      if (i % 10 == 9) {
        const types::Tx& parent = txs[i - 1];
        txs[i] = f.Spend({Spendable{types::OutPoint{parent.TxID(), 0}, parent.Outputs[0].Value}},
                         fee(i));
      }
      const auto size = static_cast<int64_t>(txs[i].SerializeSize());
      if (pool->Info().Bytes + size > pool->MaxBytes) break;
      if (!pool->Accept(txs[i])) std::abort();
    }
  }
};

void BM_MempoolSelectForBlockFull(benchmark::State& state) {
  static FullPool full;
  const mempool::PoolInfo info = full.pool->Info();
  size_t chosen = 0;
  for (auto _ : state) {
    mempool::Selection s = full.pool->SelectForBlock(1'980'000);
    chosen = s.Txs.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["entries"] = static_cast<double>(info.Count);
  state.counters["pool_MiB"] = static_cast<double>(info.Bytes) / (1 << 20);
  state.counters["chosen"] = static_cast<double>(chosen);
}
BENCHMARK(BM_MempoolSelectForBlockFull)->Unit(benchmark::kMillisecond);

}  // namespace
