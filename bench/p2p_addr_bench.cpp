// The address book: an "addr" of 1,000 new addresses into a full book of
// 2,000 entries that never succeeded (each insert scans the book for its
// victim), and a save of 2,000 entries with the time the server lock is held.
#include <benchmark/benchmark.h>

#include "internal/base/format.h"
#include "node/p2p/test_util.h"

namespace {

using namespace quarlex;
using namespace quarlex::p2p;

NetAddr Public(uint32_t i, uint32_t time) {
  NetAddr a;
  a.IP = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 11, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
  a.Port = 7740;
  a.Services = 1;
  a.Time = time;
  return a;
}

void BM_P2PAddrIntoFullBook(benchmark::State& state) {
  std::atomic<int64_t> now{1'700'000'000};
  TestNode n(
      [&](Config& c) {
        c.Listen.clear();
        c.Now = [&] { return now.load(); };
      },
      false);
  std::vector<addrInfo> book;
  for (uint32_t i = 0; i < 2000; ++i) {
    book.push_back(addrInfo{Public(i, 0).String(), 1, now.load() - 100'000 + i, 0, 0});
  }
  uint32_t next = 1'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    ServerTestAccess::setBook(*n.srv, book);
    std::vector<NetAddr> msg;
    for (int k = 0; k < 1000; ++k) msg.push_back(Public(next++, uint32_t(now.load())));
    state.ResumeTiming();
    auto added = ServerTestAccess::addAddrs(*n.srv, msg);
    benchmark::DoNotOptimize(added);
  }
}
BENCHMARK(BM_P2PAddrIntoFullBook)->Unit(benchmark::kMillisecond);

void BM_P2PSaveAddrs(benchmark::State& state) {
  TestNode n([](Config& c) { c.Listen.clear(); }, false);
  std::vector<addrInfo> book;
  for (uint32_t i = 0; i < 2000; ++i) book.push_back(addrInfo{Public(i, 0).String(), 1, 1'700'000'000 + i, 0, 0});
  ServerTestAccess::setBook(*n.srv, book);
  double heldMs = 0;
  for (auto _ : state) heldMs += std::chrono::duration<double, std::milli>(ServerTestAccess::saveTimed(*n.srv)).count();
  state.counters["lock_held_ms"] = heldMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_P2PSaveAddrs)->Unit(benchmark::kMillisecond);

}  // namespace
