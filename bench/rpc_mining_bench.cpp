// Mining methods against the work they wrap: getblocktemplate on a full pool
// against NewTemplate alone, createauxblock from the cache against a fresh
// merged-mining template, and generatetoaddress against MineBlock.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "consensus/address.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "internal/platform/platform.h"
#include "node/chain/chain.h"
#include "node/chain/testutil/miner.h"
#include "node/mempool/chain_view.h"
#include "node/mempool/mempool.h"
#include "node/mining/aux_cache.h"
#include "node/mining/template.h"
#include "node/mining/views.h"
#include "node/rpc/mining.h"
#include "node/rpc/server.h"

namespace {

using namespace quarlex;
namespace ct = chain::testutil;

// Also the number of outputs the fixture splits one coinbase into. Each output is spent once, so
// the pool's entries don't depend on one another.
constexpr int kPoolTxs = 12'000;  // about 2.3 MB of one-in-one-out spends: more than a block holds

// Panics if the server can't be built. The backend carries raw pointers, so the chain, pool and
// cache behind it must outlive the returned server. The benchmarks here use call() without
// starting the server, which keeps HTTP out of their timings.
std::unique_ptr<rpc::Server> newServer(rpc::Backend b) {
  rpc::Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.User = std::string("u");
  cfg.Password = std::string("p");
  cfg.Log = std::make_shared<bench::QuietLog>();
  auto s = rpc::Server::New(cfg, b);
  if (!s) base::Panic(s.error().Message());
  return std::move(*s);
}

// A regtest chain whose pool is full of spends, with a server over both.
struct fullPool : bench::PooledChain {
  std::unique_ptr<mining::AuxCache> aux;
  // Declared after aux so that it is destroyed first. The chain and pool belong to the base class
  // and go later still, so the server's borrowed pointers stay valid for its whole life.
  std::unique_ptr<rpc::Server> server;
  std::string address;

  // Mines 101 blocks, splits the first coinbase in block 102, and feeds all the blocks to the
  // chain before offering any spend, because the spends use outputs that exist only once block 102
  // is connected.
  fullPool() {
    aux = mining::NewAuxCache();

    ct::Miner m(bench::Regtest());
    auto prefix = m.MineChain(bench::Regtest().GenesisHash, 101);
    const ct::Key& key = m.Payee();
    const ct::Coin cb = m.CoinbaseOf(prefix[0]);
    std::vector<int64_t> values(kPoolTxs, cb.Value / kPoolTxs);
    types::Tx fan = ct::Spend({cb}, values, key);
    ct::BlockOpts o;
    // Integer division leaves a remainder that the fan's outputs don't carry, so it becomes the
    // fan's fee, and the same amount goes to the miner as extraValue. A coinbase of 50,000 would
    // give outputs of 4 and a remainder of 2,000.
    o.extraValue = cb.Value - (cb.Value / kPoolTxs) * kPoolTxs;
    prefix.push_back(m.Mine(prefix.back().Hash(), {fan}, o));
    for (const auto& b : prefix) {
      if (auto st = chain->ProcessBlock(b); !st) base::Panic(st.error().Message());
    }
    const types::Hash fanID = fan.TxID();
    for (uint32_t i = 0; i < kPoolTxs; ++i) {
      // Fees differ so that the selection has an order to find.
      ct::Coin coin{types::OutPoint{fanID, i}, cb.Value / kPoolTxs, key.Script};
      // Fees run from 1,000 for the first spend to 12,999 for the last, so each output must be
      // worth more than that.
      auto tx = ct::Spend({coin}, {coin.Value - 1000 - i}, key);
      if (auto r = pool->Accept(tx); !r) base::Panic(r.error().Message());
    }
    rpc::Backend b;
    b.Params = &bench::Regtest();
    b.Chain = chain.get();
    b.Mempool = pool.get();
    b.Aux = aux.get();
    server = newServer(b);
    address = consensus::EncodeAddress(*consensus::ExtractP2PKH(ct::MakeKey(2).Script), bench::Regtest());
  }
};

// Built on first use and then shared by the full-pool benchmarks. They only read from it: a block
// or transaction added by one would change what the others measure.
fullPool& full() {
  // As quarlexd runs.
  platform::TuneAllocator();
  static fullPool f;
  return f;
}

void BM_RPCNewTemplateFullPool(benchmark::State& state) {
  fullPool& f = full();
  const mining::ChainViewOf<chain::Chain> view(*f.chain, chain::unixNow);
  const mining::TxSourceOf<mempool::Mempool> src(*f.pool);
  const uint8_t payout[] = {0x51};
  for (auto _ : state) {
    auto t = mining::NewTemplate(view, &src, 0, false, payout);
    if (!t) state.SkipWithError(t.error().Message().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_RPCNewTemplateFullPool)->Unit(benchmark::kMillisecond);

// Times the method call plus turning its result into JSON text, so the gap to
// BM_RPCNewTemplateFullPool is the cost of the RPC layer.
void BM_GetBlockTemplateFullPool(benchmark::State& state) {
  fullPool& f = full();
  for (auto _ : state) {
    auto r = f.server->call("getblocktemplate", "[]");
    if (!r) state.SkipWithError(r.error().Message().c_str());
    auto text = r->ToJSON();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GetBlockTemplateFullPool)->Unit(benchmark::kMillisecond);

void BM_AuxTemplateFresh(benchmark::State& state) {
  fullPool& f = full();
  const mining::ChainViewOf<chain::Chain> view(*f.chain, chain::unixNow);
  const mining::TxSourceOf<mempool::Mempool> src(*f.pool);
  // The same key that the fixture's address encodes, so the fresh and the cached benchmark pay to
  // the same script.
  const base::Bytes script = ct::MakeKey(2).Script;
  for (auto _ : state) {
    auto t = mining::NewTemplate(view, &src, 0, true, script);
    if (!t) state.SkipWithError(t.error().Message().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_AuxTemplateFresh)->Unit(benchmark::kMillisecond);

// The call before the loop fills the cache, leaving the timed calls to find a template already
// there. That relies on the tip and pool staying unchanged while the loop runs.
void BM_CreateAuxBlockCached(benchmark::State& state) {
  fullPool& f = full();
  const std::string params = "[\"" + f.address + "\"]";
  (void)f.server->call("createauxblock", params);
  for (auto _ : state) {
    auto r = f.server->call("createauxblock", params);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CreateAuxBlockCached)->Unit(benchmark::kMicrosecond);

// A fresh regtest chain per run, so both mining benchmarks start at the same
// difficulty and mine the same number of blocks.
struct emptyChain {
  // Declared before chain so that the directory object outlives the open chain.
  ct::TempDir dir;
  std::unique_ptr<chain::Chain> chain;
  emptyChain() {
    auto c = chain::Chain::OpenWithOptions(dir.Path(), bench::Regtest(), std::make_shared<bench::QuietLog>(), {.NoSync = true});
    if (!c) base::Panic(c.error().Message());
    chain = std::move(*c);
  }
  // Runs before the members are destroyed, so the chain is closed while its directory object still
  // exists.
  ~emptyChain() { (void)chain->Close(); }
};

// Every iteration extends the chain by a block, so a fixed count makes both benchmarks end at the
// same height however fast they run.
constexpr int kMinedBlocks = 200;

void BM_MineBlockDirect(benchmark::State& state) {
  emptyChain e;
  const base::Bytes script = ct::MakeKey(2).Script;
  for (auto _ : state) {
    // The algorithm is chosen again for each block, inside the timed region. The null argument
    // stands in for a pool, matching the RPC benchmark, whose backend has none set.
    auto h = rpc::MineBlock(*e.chain, nullptr, rpc::defaultGenerateAlgo(*e.chain, bench::Regtest()), false, script);
    if (!h) state.SkipWithError(h.error().Message().c_str());
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MineBlockDirect)->Iterations(kMinedBlocks)->Unit(benchmark::kMicrosecond);

void BM_GenerateToAddress(benchmark::State& state) {
  emptyChain e;
  rpc::Backend b;
  b.Params = &bench::Regtest();
  b.Chain = e.chain.get();
  auto server = newServer(b);
  // Asks for one block per call, so an iteration here equals one in BM_MineBlockDirect and the two
  // rates compare directly.
  const std::string params =
      "[1, \"" + consensus::EncodeAddress(*consensus::ExtractP2PKH(ct::MakeKey(2).Script), bench::Regtest()) +
      "\"]";
  for (auto _ : state) {
    auto r = server->call("generatetoaddress", params);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerateToAddress)->Iterations(kMinedBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace
