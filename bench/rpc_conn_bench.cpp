// The JSON-RPC port of a real quarlexd under connection load: throughput of
// getblockcount over kept-alive connections, the cost of thousands of idle
// connections (resident memory, threads, the latency of a normal caller) and
// the peak memory of a large batch against its reply.
//
// Each benchmark runs against the quarlexd built beside this binary and,
// when QUARLEX_BASELINE_QUARLEXD names another build of it, against that one
// too, in alternation ("/0" the baseline, "/1" this build), so that the
// ratios come from one run on one machine.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/http/client.h"
#include "internal/testproc/testproc.h"

namespace {

using namespace quarlex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = std::min<rlim_t>(rl.rlim_max, 65536);
  if (rl.rlim_cur < want) {
    rl.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string OurDaemon() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "cmd/quarlexd/quarlexd").string();
}

std::string DaemonFor(int which) {
  if (which == 1) return OurDaemon();
  const char* b = std::getenv("QUARLEX_BASELINE_QUARLEXD");
  return b ? b : "";
}

// One regtest node; the process inherits the raised descriptor limit.
struct Daemon {
  testproc::TempDir dir;
  std::unique_ptr<testproc::Process> proc;
  int port = 0;
  std::string auth;
  bool Start(const std::string& bin) {
    RaiseDescriptorLimit();
    port = testproc::FreePort();
    auto p = testproc::StartDaemon(bin, dir / "node",
                                   {"-listen=false", "-rpcport=" + std::to_string(port), "-dnsseed=false"});
    if (!p) return false;
    proc = std::move(*p);
    std::string cookie = testproc::ReadAll(dir / "node/.cookie");
    auto colon = cookie.find(':');
    if (colon == std::string::npos) return false;
    auth = http::BasicAuthValue(cookie.substr(0, colon), cookie.substr(colon + 1));
    return true;
  }
  // A field of /proc/<pid>/status in its unit (kB for memory).
  long Status(const std::string& key) const {
    std::ifstream f("/proc/" + std::to_string(proc->Pid()) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return -1;
  }
  void ResetPeak() const { std::ofstream("/proc/" + std::to_string(proc->Pid()) + "/clear_refs") << "5"; }
};

// One daemon per build, kept for the whole run.
Daemon* DaemonOf(int which) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<Daemon>> all;
  std::lock_guard<std::mutex> l(mu);
  auto& d = all[which];
  if (!d) {
    std::string bin = DaemonFor(which);
    if (bin.empty()) return nullptr;
    d = std::make_unique<Daemon>();
    if (!d->Start(bin)) {
      d.reset();
      return nullptr;
    }
  }
  return d.get();
}

// A blocking loopback connection from a chosen source address (127.0.0.x),
// speaking just enough HTTP/1.1 for kept-alive calls.
class Conn {
 public:
  Conn(int port, int sourceHost) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(sourceHost));
    ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return ok_; }

  // Posts body; the answer's status (0 on failure) and body.
  int Call(const std::string& auth, const std::string& body, std::string* reply = nullptr) {
    std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return 0;
      off += static_cast<size_t>(n);
    }
    size_t headEnd;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    int status = std::atoi(in_.c_str() + 9);
    size_t length = 0;
    auto cl = in_.find("Content-Length: ");
    if (cl != std::string::npos && cl < headEnd) length = std::strtoul(in_.c_str() + cl + 16, nullptr, 10);
    size_t total = headEnd + 4 + length;
    if (reply) reply->reserve(length);
    while (in_.size() < total) {
      if (!Fill()) return 0;
    }
    if (reply) reply->assign(in_, headEnd + 4, length);
    in_.erase(0, total);
    return status;
  }

 private:
  bool Fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

const std::string kCount = R"({"method":"getblockcount","id":1})";

// getblockcount over kept-alive connections, one per benchmark thread, from
// 16 source addresses so that no address is over its share of the server.
void BM_RPCGetBlockCountKeptAlive(benchmark::State& state) {
  Daemon* d = DaemonOf(static_cast<int>(state.range(0)));
  if (!d) {
    state.SkipWithError("no such quarlexd");
    return;
  }
  Conn c(d->port, 1 + state.thread_index() % 16);
  for (auto _ : state) {
    if (c.Call(d->auth, kCount) != 200) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// One family per client count, so that the two builds alternate.
BENCHMARK(BM_RPCGetBlockCountKeptAlive)->Arg(0)->Arg(1)->Threads(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RPCGetBlockCountKeptAlive)->Arg(0)->Arg(1)->Threads(16)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RPCGetBlockCountKeptAlive)->Arg(0)->Arg(1)->Threads(128)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RPCGetBlockCountKeptAlive)->Arg(0)->Arg(1)->Threads(512)->UseRealTime()->MinTime(1.0);

// The mean latency of sequential getblockcount calls on one connection.
double MeanLatencyMicros(Daemon& d, int calls) {
  Conn c(d.port, 1);
  if (!c.ok() || c.Call(d.auth, kCount) != 200) return -1;
  auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (c.Call(d.auth, kCount) != 200) return -1;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
}

// 10,000 idle connections opened at once from one address: the daemon's
// resident memory and threads while they are open, and a normal caller's
// latency then against an idle server.
void BM_RPCTenThousandIdleConnections(benchmark::State& state) {
  Daemon* d = DaemonOf(static_cast<int>(state.range(0)));
  if (!d) {
    state.SkipWithError("no such quarlexd");
    return;
  }
  constexpr int kIdle = 10000;
  for (auto _ : state) {
    double idleLatency = MeanLatencyMicros(*d, 2000);
    long rss0 = d->Status("VmRSS");
    std::vector<std::unique_ptr<Conn>> idle;
    idle.reserve(kIdle);
    for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Conn>(d->port, 2));
    std::this_thread::sleep_for(500ms);  // let the server take them all in
    double busyLatency = MeanLatencyMicros(*d, 2000);
    state.counters["rss_MB"] = static_cast<double>(d->Status("VmRSS")) / 1024.0;
    state.counters["rss_growth_MB"] = static_cast<double>(d->Status("VmRSS") - rss0) / 1024.0;
    state.counters["threads"] = static_cast<double>(d->Status("Threads"));
    state.counters["latency_idle_us"] = idleLatency;
    state.counters["latency_during_us"] = busyLatency;
    state.counters["latency_ratio"] = idleLatency > 0 && busyLatency > 0 ? busyLatency / idleLatency : -1;
    idle.clear();
    std::this_thread::sleep_for(500ms);
    if (!d->proc->Running()) state.SkipWithError("the daemon ended");
  }
}
BENCHMARK(BM_RPCTenThousandIdleConnections)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// A batch of 100,000 getblock calls for the genesis block: the daemon's peak
// resident memory above where it stood, over the reply's bytes.
void BM_RPCBatchPeakMemory(benchmark::State& state) {
  Daemon* d = DaemonOf(static_cast<int>(state.range(0)));
  if (!d) {
    state.SkipWithError("no such quarlexd");
    return;
  }
  Conn probe(d->port, 1);
  std::string hashReply;
  if (probe.Call(d->auth, R"({"method":"getblockhash","params":[0],"id":0})", &hashReply) != 200) {
    state.SkipWithError("getblockhash failed");
    return;
  }
  auto q = hashReply.find("\"result\":\"");
  std::string hash = hashReply.substr(q + 10, 64);
  constexpr int kElements = 100000;
  std::string batch = "[";
  for (int i = 0; i < kElements; ++i) {
    if (i) batch += ",";
    batch += R"({"method":"getblock","params":[")" + hash + R"("],"id":)" + std::to_string(i) + "}";
  }
  batch += "]";
  for (auto _ : state) {
    Conn c(d->port, 1);
    std::this_thread::sleep_for(200ms);
    long before = d->Status("VmRSS");
    d->ResetPeak();
    std::string reply;
    int status = c.Call(d->auth, batch, &reply);
    long peak = d->Status("VmHWM");
    if (status != 200) {
      state.SkipWithError("batch failed");
      break;
    }
    double growth = static_cast<double>(peak - before) * 1024.0;
    state.counters["request_MB"] = static_cast<double>(batch.size()) / 1e6;
    state.counters["reply_MB"] = static_cast<double>(reply.size()) / 1e6;
    state.counters["peak_growth_MB"] = growth / 1e6;
    state.counters["peak_over_reply"] = growth / static_cast<double>(reply.size());
    // The two builds answer the same batch with the same bytes.
    static std::string first;
    if (first.empty()) {
      first = reply;
    } else {
      state.counters["same_reply_as_other_build"] = first == reply ? 1 : 0;
    }
    state.counters["per_element_B"] =
        (growth - static_cast<double>(reply.size() + batch.size())) / static_cast<double>(kElements);
  }
}
BENCHMARK(BM_RPCBatchPeakMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
