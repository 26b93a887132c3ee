// One payment of the node wallet (coin selection, a change key, signing, the
// pool and the flushed history record) on regtest chains of 1,000 and
// 10,000 blocks, interleaved in one run: the cost per call at each size and
// the ratio between them. The wallet holds keys and history in proportion
// to the chain (2.8 keys and 2.5 own payments per block). Also the start-up
// of a quarlexd with that wallet at 10,000 blocks to its first JSON-RPC
// answer, against the same node started without its wallet.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>

#include "bench/bench_util.h"
#include "consensus/address.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "internal/http/client.h"
#include "internal/testproc/testproc.h"
#include "node/chain/chain.h"
#include "node/chain/chain_test_util.h"
#include "node/chain/testutil/miner.h"
#include "node/mempool/chain_view.h"
#include "node/mempool/mempool.h"
#include "node/wallet/wallet.h"

namespace {

using namespace quarlex;
using Clock = std::chrono::steady_clock;

const consensus::Params& regtest() {
  static const consensus::Params p = consensus::RegTestParams();
  return p;
}

// A chain of `blocks` blocks whose first 150 coinbases pay the wallet, a
// wallet of 2.8 keys per block, and `payments` own payments mined into it.
struct node {
  testproc::TempDir dir;
  std::unique_ptr<chain::Chain> chain;
  std::unique_ptr<mempool::ChainViewOf<chain::Chain>> poolView;
  std::unique_ptr<mempool::Mempool> pool;
  std::unique_ptr<wallet::Wallet> w;
  std::string payee;

  node(int blocks, int payments) {
    chain::Options opt;
    opt.NoSync = true;
    auto c = chain::Chain::OpenWithOptions(dir / "chain", regtest(),
                                           std::make_shared<bench::QuietLog>(), opt);
    if (!c) std::abort();
    chain = std::move(*c);
    const int64_t start = regtest().Genesis.Header.Time + 100'000'000;
    chain->SetNow([start] { return start; });
    poolView = std::make_unique<mempool::ChainViewOf<chain::Chain>>(*chain);
    pool = std::make_unique<mempool::Mempool>(*poolView);
    chain->Subscribe(pool.get());
    pool->OnAccept = [this](const types::Tx& tx) {
      if (w) w->AddMempoolTx(tx);
    };
    auto wr = wallet::Wallet::Open(dir.Path(), std::make_unique<wallet::ChainViewOf<chain::Chain>>(*chain),
                                   std::make_unique<wallet::PoolOf<mempool::Mempool>>(*pool),
                                   std::make_shared<bench::QuietLog>());
    if (!wr) std::abort();
    w = std::move(*wr);
    if (!w->KeypoolRefill(blocks * 28 / 10)) std::abort();
    auto a = w->NewAddress();
    if (!a) std::abort();
    const base::Bytes mine = consensus::P2PKHScript(*consensus::DecodeAddress(*a, regtest()));
    chain::testutil::Miner miner(regtest());
    payee = consensus::EncodeAddress(*consensus::ExtractP2PKH(miner.Payee().Script), regtest());
    types::Hash tip = regtest().GenesisHash;
    auto submit = [&](types::Block b) {
      if (!chain->ProcessBlock(b)) std::abort();
      tip = b.Hash();
    };
    for (int h = 1; h <= blocks; ++h) {
      types::Block b = miner.Mine(tip);
      if (h <= 150) {
        b.Txs[0].Outputs[0].ScriptPubKey = mine;
        miner.Regrind(b);
      }
      submit(std::move(b));
    }
    // Own payments, mined a few per block into extra blocks.
    int done = 0;
    while (done < payments) {
      std::vector<types::Tx> txs;
      for (int i = 0; i < 50 && done < payments; ++i, ++done) {
        auto made = w->CreateSendMany({{payee, 100'000}});
        if (!made) break;
        if (!pool->Accept(made->Tx)) std::abort();
        txs.push_back(made->Tx);
      }
      if (txs.empty()) break;
      submit(miner.Mine(tip, txs));
    }
  }
  ~node() { close(); }
  void close() {
    if (w) (void)w->Close();
    w.reset();
    if (chain) (void)chain->Close();
  }
};

// The quarlexd built beside this benchmark.
std::string quarlexd() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto p = self.parent_path().parent_path() / "cmd/quarlexd/quarlexd";
  return std::filesystem::exists(p) ? p.string() : std::string();
}

// Spawn to the first answer of getblockcount.
Clock::duration startOnce(const std::string& bin, const std::string& data, bool wallet) {
  const int port = testproc::FreePort();
  std::vector<std::string> args{"-listen=false", "-rpcport=" + std::to_string(port)};
  if (!wallet) args.push_back("-nowallet");
  const auto t0 = Clock::now();
  auto p = testproc::StartDaemon(bin, data, args);
  if (!p) std::abort();
  const std::string cookie = testproc::ReadAll(data + "/.cookie");
  const size_t colon = cookie.find(':');
  http::Client c("127.0.0.1", static_cast<uint16_t>(port), http::ClientOptions{std::chrono::seconds(30)});
  auto r = c.Post("/", {{"Authorization", http::BasicAuthValue(cookie.substr(0, colon), cookie.substr(colon + 1))}},
                  "{\"method\":\"getblockcount\",\"params\":[],\"id\":1}");
  const auto t1 = Clock::now();
  if (!r || r->body.find("\"result\":10") == std::string::npos) std::abort();
  if (!(*p)->StopAndWait(std::chrono::seconds(60))) std::abort();
  return t1 - t0;
}

void BM_WalletStartup(benchmark::State& state) {
  const std::string bin = quarlexd();
  if (bin.empty()) {
    state.SkipWithError("quarlexd not built");
    return;
  }
  node n(10'000, 2'500);
  const std::string data = n.dir.Path();
  n.close();
  (void)startOnce(bin, data, true);  // warm the page cache
  Clock::duration with{}, without{};
  for (auto _ : state) {
    without += startOnce(bin, data, false);
    with += startOnce(bin, data, true);
  }
  const double k = static_cast<double>(state.iterations());
  state.counters["with_wallet_ms"] = std::chrono::duration<double, std::milli>(with).count() / k;
  state.counters["without_ms"] = std::chrono::duration<double, std::milli>(without).count() / k;
  state.counters["with_per_without"] =
      std::chrono::duration<double>(with).count() / std::chrono::duration<double>(without).count();
}
// Wallet::Open alone on the same wallet (10,000 blocks, 28,000 keys) and
// chain, against opening the chain.
void BM_WalletOpen(benchmark::State& state) {
  node n(10'000, 2'500);
  const std::string data = n.dir.Path();
  n.close();
  n.chain.reset();
  Clock::duration chainT{}, walletT{};
  for (auto _ : state) {
    chain::Options opt;
    opt.NoSync = true;
    auto t0 = Clock::now();
    auto c = chain::Chain::OpenWithOptions(data + "/chain", regtest(),
                                           std::make_shared<bench::QuietLog>(), opt);
    if (!c) std::abort();
    auto t1 = Clock::now();
    auto w = wallet::Wallet::Open(data, std::make_unique<wallet::ChainViewOf<chain::Chain>>(**c),
                                  nullptr, std::make_shared<bench::QuietLog>());
    if (!w) std::abort();
    auto t2 = Clock::now();
    (void)(*w)->Close();
    w->reset();
    (void)(*c)->Close();
    chainT += t1 - t0;
    walletT += t2 - t1;
  }
  const double k = static_cast<double>(state.iterations());
  state.counters["chain_ms"] = std::chrono::duration<double, std::milli>(chainT).count() / k;
  state.counters["wallet_ms"] = std::chrono::duration<double, std::milli>(walletT).count() / k;
}
BENCHMARK(BM_WalletOpen)->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_WalletStartup)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_WalletSendGrowth(benchmark::State& state) {
  const int payments = static_cast<int>(state.range(0));
  node small(1'000, payments / 10);
  node large(10'000, payments);
  // The first flush of each log carries the fixture's unflushed appends.
  if (!small.w->Send(small.payee, 100'000) || !large.w->Send(large.payee, 100'000)) std::abort();
  Clock::duration ts{}, tl{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!small.w->Send(small.payee, 100'000)) std::abort();
    auto t1 = Clock::now();
    if (!large.w->Send(large.payee, 100'000)) std::abort();
    auto t2 = Clock::now();
    ts += t1 - t0;
    tl += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["send_1k_ms"] = std::chrono::duration<double, std::milli>(ts).count() / n;
  state.counters["send_10k_ms"] = std::chrono::duration<double, std::milli>(tl).count() / n;
  state.counters["ratio_10k_1k"] =
      std::chrono::duration<double>(tl).count() / std::chrono::duration<double>(ts).count();
}
BENCHMARK(BM_WalletSendGrowth)->Arg(2'500)->Arg(25'000)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
