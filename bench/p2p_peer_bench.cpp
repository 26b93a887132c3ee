// Peer connections: ping/pong round trips and 1 KiB messages per second
// through a peer server's reader, dispatch, queue and writer on loopback,
// measured in the same run against a raw Boost.Asio socket pair that echoes
// the same frames on a thread of its own. "ratio" is server rate / raw rate.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <thread>

#include "node/p2p/test_util.h"

namespace {

using namespace quarlex;
using namespace quarlex::p2p;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kPings = 2000;
constexpr int kBulk = 5000;

// Frames over a blocking Asio socket.
struct AsioFrames {
  tcp::socket& s;
  const Magic& magic;
  void Write(std::string_view cmd, const base::Bytes& payload) {
    auto f = BuildFrame(magic, cmd, payload);
    asio::write(s, asio::buffer(*f));
  }
  std::pair<std::string, base::Bytes> Read() {
    uint8_t h[24];
    asio::read(s, asio::buffer(h));
    const uint32_t len = base::LoadLE32(h + 16);
    base::Bytes p(len);
    if (len) asio::read(s, asio::buffer(p));
    if (Checksum(p) != std::array<uint8_t, 4>{h[20], h[21], h[22], h[23]}) throw std::runtime_error("sum");
    size_t n = 0;
    while (n < 12 && h[4 + n]) ++n;
    return {std::string(reinterpret_cast<char*>(h + 4), n), std::move(p)};
  }
};

// Raw: pings answered and bulk messages read by an echo thread.
std::pair<double, double> RawRates() {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  const Magic& m = Regtest().Magic;
  std::thread echo([&] {
    AsioFrames f{b, m};
    for (;;) {
      auto [cmd, p] = f.Read();
      if (cmd == "ping") f.Write("pong", p);
      if (cmd == "quit") return;
    }
  });
  AsioFrames f{a, m};
  auto t0 = Clock::now();
  for (int i = 0; i < kPings; ++i) {
    f.Write("ping", encodeU64(i));
    f.Read();
  }
  auto t1 = Clock::now();
  base::Bytes kib(1024, 7);
  for (int i = 0; i < kBulk; ++i) f.Write("bench", kib);
  f.Write("ping", encodeU64(1));
  f.Read();
  auto t2 = Clock::now();
  f.Write("quit", {});
  echo.join();
  return {kPings / std::chrono::duration<double>(t1 - t0).count(),
          kBulk / std::chrono::duration<double>(t2 - t1).count()};
}

// Server: the same exchange with a node's peer server.
std::pair<double, double> ServerRates(TestNode& n) {
  RawPeer r(n.Addr());
  r.Handshake();
  (void)r.Drain(std::chrono::milliseconds(100));
  auto t0 = Clock::now();
  for (int i = 0; i < kPings; ++i) {
    r.Send(CmdPing, encodeU64(i));
    (void)r.ReadUntil(CmdPong);
  }
  auto t1 = Clock::now();
  base::Bytes kib(1024, 7);
  for (int i = 0; i < kBulk; ++i) r.Send("bench", kib);
  r.Send(CmdPing, encodeU64(1));
  (void)r.ReadUntil(CmdPong);
  auto t2 = Clock::now();
  return {kPings / std::chrono::duration<double>(t1 - t0).count(),
          kBulk / std::chrono::duration<double>(t2 - t1).count()};
}

void BM_P2PPeerVsRawSockets(benchmark::State& state) {
  TestNode n;
  double sp = 0, sb = 0, rp = 0, rb = 0;
  for (auto _ : state) {
    auto [p1, b1] = ServerRates(n);
    auto [p2, b2] = RawRates();
    sp += p1, sb += b1, rp += p2, rb += b2;
  }
  const double k = static_cast<double>(state.iterations());
  state.counters["server_pings_s"] = sp / k;
  state.counters["raw_pings_s"] = rp / k;
  state.counters["ping_ratio"] = sp / rp;
  state.counters["server_kib_msgs_s"] = sb / k;
  state.counters["raw_kib_msgs_s"] = rb / k;
  state.counters["bulk_ratio"] = sb / rb;
}
BENCHMARK(BM_P2PPeerVsRawSockets)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
