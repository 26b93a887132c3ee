// Transaction methods against the pool they wrap: sendrawtransaction over a
// kept-alive connection against Mempool::Accept in-process, and the fee
// estimate on a full 64 MiB pool.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "consensus/params.h"
#include "internal/base/hex.h"
#include "internal/http/client.h"
#include "internal/platform/platform.h"
#include "node/chain/chain.h"
#include "node/chain/testutil/miner.h"
#include "node/mempool/chain_view.h"
#include "node/mempool/mempool.h"
#include "node/rpc/fees.h"
#include "node/rpc/server.h"

namespace {

using namespace quarlex;
namespace ct = chain::testutil;

// A regtest chain whose blocks fan coinbases out into many small outputs,
// and a pool over it.
struct spendable : bench::PooledChain {
  // Ordered fan by fan: output i of fan f sits at f * perFan + i. With 44,000 outputs per fan,
  // coins[44000] is the first output of the second.
  std::vector<ct::Coin> coins;
  ct::Key key;

  // fans fan-out transactions of perFan outputs each.
  spendable(int fans, int perFan) {
    ct::Miner m(bench::Regtest());
    key = m.Payee();
    // The extra blocks keep each coinbase deep enough when it is spent. With 8 fans, 108 blocks
    // come first, then block 109 spends the coinbase of block 1 and block 116 that of block 8,
    // always 108 blocks apart.
    auto blocks = m.MineChain(bench::Regtest().GenesisHash, 100 + fans);
    for (const auto& b : blocks) {
      if (auto st = chain->ProcessBlock(b); !st) base::Panic(st.error().Message());
    }
    types::Hash tip = blocks.back().Hash();
    for (int f = 0; f < fans; ++f) {
      const ct::Coin cb = m.CoinbaseOf(blocks[static_cast<size_t>(f)]);
      std::vector<int64_t> values(static_cast<size_t>(perFan), cb.Value / perFan);
      types::Tx fan = ct::Spend({cb}, values, key);
      ct::BlockOpts o;
      // What the division leaves over is the fan's fee, passed on to the miner of its block.
      o.extraValue = cb.Value - (cb.Value / perFan) * perFan;
      auto b = m.Mine(tip, {fan}, o);
      if (auto st = chain->ProcessBlock(b); !st) base::Panic(st.error().Message());
      // Each fan block builds on the previous one, so the tip must advance before the next is
      // mined.
      tip = b.Hash();
      const types::Hash id = fan.TxID();
      for (uint32_t i = 0; i < static_cast<uint32_t>(perFan); ++i) {
        coins.push_back(ct::Coin{types::OutPoint{id, i}, cb.Value / perFan, key.Script});
      }
    }
  }
  // One-input, one-output spends of coins[from, from + n), with fees that differ.
  std::vector<types::Tx> spends(size_t from, size_t n) const {
    // The range isn't checked, so from + n must not exceed coins.size(). Fees cycle from 1,000 to
    // 5,999 with the coin's index.
    std::vector<types::Tx> out;
    out.reserve(n);
    for (size_t i = from; i < from + n; ++i) {
      out.push_back(ct::Spend({coins[i]}, {coins[i].Value - 1000 - static_cast<int64_t>(i % 5000)}, key));
    }
    return out;
  }
};

constexpr int kSends = 2000;

// One chain and pool shared by two benchmarks. Of the 4,000 coins, the accept benchmark spends the
// first 2,000 and the RPC one the rest, so neither offers the pool a double spend of the other's
// coins.
spendable& small() {
  static spendable s(1, 2 * kSends);
  return s;
}

void BM_MempoolAcceptSpends(benchmark::State& state) {
  spendable& s = small();
  static const std::vector<types::Tx> txs = s.spends(0, kSends);
  // Walks the list once without wrapping, so the iteration count registered below must not exceed
  // kSends.
  size_t k = 0;
  for (auto _ : state) {
    auto r = s.pool->Accept(txs[k++]);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MempoolAcceptSpends)->Iterations(kSends)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SendRawTransactionKeepAlive(benchmark::State& state) {
  spendable& s = small();
  static const std::vector<types::Tx> txs = s.spends(kSends, kSends);
  // Bodies are built ahead of the loop to keep hex encoding and string building out of the timing.
  std::vector<std::string> bodies;
  for (const auto& tx : txs) {
    bodies.push_back("{\"method\":\"sendrawtransaction\",\"params\":[\"" + base::HexEncode(tx.Bytes()) +
                     "\"],\"id\":1}");
  }
  rpc::Backend b;
  b.Params = &bench::Regtest();
  b.Chain = s.chain.get();
  b.Mempool = s.pool.get();
  rpc::Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.User = std::string("u");
  cfg.Password = std::string("p");
  cfg.Log = std::make_shared<bench::QuietLog>();
  auto server = rpc::Server::New(cfg, b);
  if (!server || !(*server)->Start()) base::Panic("server");
  // The server listens on port 0, which lets the system choose a free port, so the real one is
  // known only after Start().
  const uint16_t port = http::SplitHostPort(*(*server)->Addr())->second;
  http::Client client("127.0.0.1", port);
  const std::vector<http::Field> fields = {{"Authorization", http::BasicAuthValue("u", "p")}};
  size_t k = 0;
  for (auto _ : state) {
    auto r = client.Post("/", fields, bodies[k++]);
    // Either a transport failure or any status other than 200 marks the run as failed, with the
    // response body as the message in the second case.
    if (!r || r->status != 200) state.SkipWithError(r ? r->body.c_str() : r.error().Message().c_str());
  }
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  (*server)->Stop();
}
// Wall time is used because the client thread spends much of each request waiting, which its own
// CPU time would not show.
BENCHMARK(BM_SendRawTransactionKeepAlive)->Iterations(kSends)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A pool at its 64 MiB limit of small spends (about 350,000 entries).
void BM_EstimateSmartFeeFullPool(benchmark::State& state) {
  platform::TuneAllocator();
  constexpr int kFans = 8;
  constexpr int kPerFan = 44'000;
  static spendable full(kFans, kPerFan);
  // A static initializer, so the pool is filled once even though the library may call this
  // function several times while choosing an iteration count. The lambda needs no capture because
  // full is static too.
  static const bool filled = [] {
    for (size_t i = 0; i < full.coins.size(); ++i) {
      const auto tx = ct::Spend({full.coins[i]}, {full.coins[i].Value - 1000 - static_cast<int64_t>(i % 7919)},
                                full.key);
      (void)full.pool->Accept(tx);
    }
    return true;
  }();
  (void)filled;
  // Accept results are ignored during the fill, so this counter shows how many entries the pool
  // really holds.
  state.counters["entries"] = static_cast<double>(full.pool->Info().Count);
  state.counters["MiB"] = static_cast<double>(full.pool->Info().Bytes) / (1 << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rpc::estimateFeeRate(full.pool.get(), 2));
  }
}
BENCHMARK(BM_EstimateSmartFeeFullPool)->Unit(benchmark::kMillisecond);

}  // namespace
