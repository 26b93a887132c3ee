// Block download: a fresh in-process node fetches 2,000 regtest blocks (with
// P2PKH spends from block 101 on) from another node over loopback, measured
// in the same run against ProcessBlock of the same blocks read from the first
// node's store ("ratio" = local time / download time). And onHeaders of 2,000
// directly mined sha256d headers, in headers per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "consensus/pow_check.h"
#include "node/chain/testutil/miner.h"
#include "node/p2p/test_util.h"

namespace {

using namespace quarlex;
using namespace quarlex::p2p;
using Clock = std::chrono::steady_clock;
using chain::testutil::Miner;

// Both the length of the spend chain and the height the download has to reach. The replay loop
// walks heights 1 to this value.
constexpr int kBlocks = 2000;

// Mines a linear chain from genesis in memory. Block h sits at out[h - 1], so out[h - 101] is the
// block at height h - 100: block 102 spends the coinbase of block 2, block 103 that of block 3,
// and each coinbase is spent at most once.
std::vector<types::Block> SpendChain() {
  Miner m(Regtest());
  std::vector<types::Block> out;
  types::Hash prev = Regtest().GenesisHash;
  for (int h = 1; h <= kBlocks; ++h) {
    std::vector<types::Tx> txs;
    if (h > 101) {
      auto c = m.CoinbaseOf(out[static_cast<size_t>(h - 101)]);
      // Splits the coin in two and leaves 10,000 units as the fee, the same amount that extraValue
      // is set to for these blocks below.
      txs.push_back(chain::testutil::Spend({c}, {c.Value / 2, c.Value / 2 - 10'000}, m.Payee()));
    }
    chain::testutil::BlockOpts o;
    o.extraValue = h > 101 ? 10'000 : 0;
    out.push_back(m.Mine(prev, std::move(txs), o));
    prev = out.back().Hash();
  }
  return out;
}

// The two halves keep their own clocks, because the time the library reports also covers node
// setup, teardown and opening the store. The chain is mined once and loaded into the source node
// before the loop.
void BM_P2PDownloadVsLocal(benchmark::State& state) {
  static const auto blocks = SpendChain();
  TestNode src;
  for (const auto& b : blocks) {
    if (!src.chain->ProcessBlock(b)) state.SkipWithError("source chain");
  }
  double dl = 0, local = 0;
  for (auto _ : state) {
    {
      TestNode dst;
      // Starts after the node is built, so the figure covers connecting, fetching and processing
      // up to the last height.
      const auto t0 = Clock::now();
      if (!dst.srv->Connect(src.Addr())) state.SkipWithError("connect");
      if (!Eventually([&] { return dst.chain->Height() == kBlocks; }, std::chrono::minutes(5))) {
        state.SkipWithError("download did not finish");
      }
      dl += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    {
      chain::testutil::TempDir d;
      // A new empty store for each pass, since a store that already held the blocks would not
      // repeat the work.
      auto c = chain::Chain::OpenWithOptions(d / "chain", Regtest(), std::make_shared<chain::testutil::CaptureLog>(), {});
      const auto t0 = Clock::now();
      for (int h = 1; h <= kBlocks; ++h) {
        // The read from the source store falls inside the timed span, so local time is reading
        // plus processing.
        auto b = src.chain->GetBlock(src.chain->AtHeight(h)->Hash);
        if (!b || !(*c)->ProcessBlock(*b)) state.SkipWithError("local");
      }
      local += std::chrono::duration<double>(Clock::now() - t0).count();
      (void)(*c)->Close();
    }
  }
  const double k = static_cast<double>(state.iterations());
  state.counters["download_s"] = dl / k;
  state.counters["local_s"] = local / k;
  // Above 1 the download was faster: 2 s local against 4 s of download gives 0.5.
  state.counters["ratio"] = local / dl;
}
BENCHMARK(BM_P2PDownloadVsLocal)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_P2POnHeaders(benchmark::State& state) {
  std::vector<types::Header> hs;
  types::Hash prev = Regtest().GenesisHash;
  for (int i = 0; i < 2000; ++i) {
    types::Header h;
    h.Version = 0x20000000;
    h.SetAlgo(0);
    h.PrevBlock = prev;
    h.Time = Regtest().Genesis.Header.Time + 60 * (i + 1);
    // An easy target that about half of all hashes meet, so the nonce search takes around two
    // tries per header.
    h.Bits = 0x207fffff;
    while (!consensus::CheckHeaderPow(h, nullptr, Regtest())) ++h.Nonce;
    hs.push_back(h);
    // Taken only once the nonce is final, because the hash covers it and the next header must link
    // to this value.
    prev = h.Hash();
  }
  TestNode n;
  RawPeer r(n.Addr());
  r.Handshake();
  if (!Eventually([&] { return n.OnlyPeer() != nullptr; })) state.SkipWithError("no peer");
  auto p = n.OnlyPeer();
  std::atomic<bool> stop{false};
  // Reads whatever the node sends to this peer while headers are handled, so that unread data does
  // not fill the socket. From here until the join only this thread uses r.
  std::thread drain([&] {
    while (!stop) (void)r.Drain(std::chrono::milliseconds(50));
  });
  for (auto _ : state) {
    ServerTestAccess::onHeaders(*p, hs);
    state.PauseTiming();
    // Empties the peer's block queue off the clock, so one pass does not leave its entries to the
    // next.
    ServerTestAccess::clearBlockQueue(*p);
    state.ResumeTiming();
  }
  // The flag is read between drains, so the thread ends after its current one and the join can
  // return.
  stop = true;
  drain.join();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(hs.size()));
}
BENCHMARK(BM_P2POnHeaders)->Unit(benchmark::kMillisecond);

// A replay of 2,000 headers the node's tree holds (sha256d and groestl
// alternating, as the regtest miner makes them), against CheckHeaderPow of
// the same headers: the work each replayed header cost before known headers
// skipped the check.
std::vector<types::Block> MinedChain() {
  Miner m(Regtest());
  return m.MineChain(Regtest().GenesisHash, 2000);
}

void BM_P2PKnownHeadersReplay(benchmark::State& state) {
  static const auto blocks = MinedChain();
  std::vector<types::Header> hs;
  for (const auto& b : blocks) hs.push_back(b.Header);
  TestNode n;
  // The blocks go in first, so every header replayed below is already known to the node.
  for (const auto& b : blocks) {
    if (!n.chain->ProcessBlock(b)) state.SkipWithError("chain");
  }
  RawPeer r(n.Addr());
  r.Handshake();
  if (!Eventually([&] { return n.OnlyPeer() != nullptr; })) state.SkipWithError("no peer");
  auto p = n.OnlyPeer();
  for (auto _ : state) ServerTestAccess::onHeaders(*p, hs);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(hs.size()));
}
BENCHMARK(BM_P2PKnownHeadersReplay)->Unit(benchmark::kMillisecond);

// Counts items as the replay does, one per header, so the two rates can be compared directly.
void BM_CheckHeaderPowOfReplay(benchmark::State& state) {
  static const auto blocks = MinedChain();
  for (auto _ : state) {
    for (const auto& b : blocks) {
      benchmark::DoNotOptimize(consensus::CheckHeaderPow(b.Header, nullptr, Regtest()));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
}
BENCHMARK(BM_CheckHeaderPowOfReplay)->Unit(benchmark::kMillisecond);

}  // namespace
