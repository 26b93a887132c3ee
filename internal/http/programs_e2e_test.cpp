// The three servers built on the HTTP core, run as the real programs with a
// low descriptor limit (set with setrlimit by the shell that then becomes
// the program): many idle connections, one address over its share and, for
// the JSON-RPC port, an unauthenticated request with a large body. Through
// all of it a normal client is answered and the program keeps running.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/http/client.h"
#include "internal/http/test_socket.h"
#include "internal/testproc/testproc.h"

namespace quarlex::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

constexpr int kDescriptors = 160;

// A script that lowers the descriptor limit and runs the program in its
// place (same process, same pid).
std::string Limited(const testproc::TempDir& dir, const std::string& program) {
  std::string path = dir / ("limited-" + std::filesystem::path(program).filename().string());
  std::ofstream(path) << "#!/bin/sh\nulimit -n " << kDescriptors << " || exit 99\nexec '" << program
                      << "' \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// A running program and what a normal client of it sends.
struct Target {
  std::unique_ptr<testproc::Process> proc;
  int port = 0;
  std::string request;  // one whole request, with "Connection: close"
  std::string want;     // the start of its answer
};

std::string WaitFor(std::function<std::string()> read, std::string_view marker, std::string_view until) {
  for (int i = 0; i < 1500; ++i) {
    std::string text = read();
    if (auto at = text.find(marker); at != std::string::npos) {
      at += marker.size();
      return text.substr(at, text.find_first_of(until, at) - at);
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

Target StartNode(const testproc::TempDir& dir) {
  Target t;
  t.port = testproc::FreePort();
  auto p = testproc::StartDaemon(Limited(dir, QUARLEXD_PATH), dir / "node",
                                 {"-listen=false", "-dnsseed=false", "-rpcport=" + std::to_string(t.port)});
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  if (!p) return t;
  t.proc = std::move(*p);
  std::string cookie = testproc::ReadAll(dir / "node/.cookie");
  auto colon = cookie.find(':');
  std::string body = R"({"method":"getblockcount","id":1})";
  t.request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: " +
              BasicAuthValue(cookie.substr(0, colon), cookie.substr(colon + 1)) +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body;
  t.want = "HTTP/1.1 200";
  return t;
}

Target StartExplorer(const testproc::TempDir& dir) {
  Target t;
  auto p = testproc::Process::Spawn(Limited(dir, QUARLEX_EXPLORER_PATH),
                                    {"-rpc", "http://127.0.0.1:1/", "-listen", "127.0.0.1:0", "-datadir", dir / "ix"});
  EXPECT_TRUE(p);
  if (!p) return t;
  t.proc = std::move(*p);
  auto* proc = t.proc.get();
  std::string port = WaitFor([proc] { return proc->Stderr(); }, "listening on http://127.0.0.1:", "/");
  EXPECT_FALSE(port.empty()) << t.proc->Stderr();
  t.port = port.empty() ? 0 : std::stoi(port);
  t.request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  t.want = "HTTP/1.1 200";
  return t;
}

Target StartWallet(const testproc::TempDir& dir) {
  Target t;
  const std::string home = dir / "home";
  std::filesystem::create_directories(home + "/.config");
  testproc::SpawnOptions opts;
  opts.env = {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}};
  auto p = testproc::Process::Spawn(Limited(dir, QUARLEX_WALLET_PATH),
                                    {"-regtest", "-nobrowser", "-runnode=false", "-rpcport",
                                     std::to_string(testproc::FreePort()), "-walletdir", dir / "w", "-datadir",
                                     dir / "node"},
                                    opts);
  EXPECT_TRUE(p);
  if (!p) return t;
  t.proc = std::move(*p);
  auto* proc = t.proc.get();
  std::string port = WaitFor([proc] { return proc->Stdout(); }, "http://127.0.0.1:", "/");
  EXPECT_FALSE(port.empty()) << t.proc->Stderr();
  t.port = port.empty() ? 0 : std::stoi(port);
  t.request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n";
  t.want = "HTTP/1.1 200";
  return t;
}

bool AnswersNormally(const Target& t) {
  RawConn c(t.port, 10s);
  if (!c.ok() || !c.Send(t.request)) return false;
  return c.ReadAll().rfind(t.want, 0) == 0;
}

// Connections that send nothing, from the given loopback addresses.
std::vector<std::unique_ptr<RawConn>> Idle(const Target& t, std::vector<const char*> from, int each) {
  std::vector<std::unique_ptr<RawConn>> out;
  for (const char* src : from) {
    for (int i = 0; i < each; ++i) out.push_back(std::make_unique<RawConn>(t.port, 5s, src));
  }
  return out;
}

struct Load {
  const char* name;
  bool rpcOnly;
  std::function<void(const Target&)> run;
};

const std::vector<Load>& Loads() {
  static const std::vector<Load> loads = {
      {"idle connections far beyond the descriptor limit", false,
       [](const Target& t) {
         auto idle = Idle(t, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, 150);
         std::this_thread::sleep_for(300ms);
         EXPECT_TRUE(AnswersNormally(t));
         EXPECT_TRUE(t.proc->Running());
       }},
      {"one address over its share", false,
       [](const Target& t) {
         auto idle = Idle(t, {"127.0.0.5"}, 120);
         std::this_thread::sleep_for(300ms);
         int closed = 0;
         for (auto& c : idle) closed += c->ClosedNow();
         // Its share is a quarter of what the descriptors allow.
         EXPECT_GE(closed, 120 - kDescriptors / 4);
         EXPECT_LT(closed, 120);
         EXPECT_TRUE(AnswersNormally(t));
         EXPECT_TRUE(t.proc->Running());
       }},
      {"an unauthenticated large body", true,
       [](const Target& t) {
         // The head alone is answered: no byte of the body is needed.
         for (int i = 0; i < 4; ++i) {
           RawConn c(t.port, 10s);
           ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 60000000\r\n\r\n" +
                              std::string(65536, '[')));
           bool closed = false;
           std::string got = c.ReadAll(&closed);
           EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;
           EXPECT_TRUE(closed);
         }
         EXPECT_TRUE(AnswersNormally(t));
         EXPECT_TRUE(t.proc->Running());
       }},
  };
  return loads;
}

struct Program {
  const char* name;
  bool rpc;
  std::function<Target(const testproc::TempDir&)> start;
};

TEST(HttpPrograms, HostileConnectionsLeaveNormalClientsServed) {
  const Program programs[] = {
      {"quarlexd JSON-RPC", true, StartNode},
      {"quarlex-explorer", false, StartExplorer},
      {"quarlex-wallet", false, StartWallet},
  };
  for (const Program& prog : programs) {
    testproc::TempDir dir;
    Target t = prog.start(dir);
    ASSERT_TRUE(t.proc && t.port) << prog.name;
    ASSERT_TRUE(AnswersNormally(t)) << prog.name;
    for (const Load& load : Loads()) {
      if (load.rpcOnly && !prog.rpc) continue;
      SCOPED_TRACE(std::string(prog.name) + ": " + load.name);
      load.run(t);
    }
    EXPECT_TRUE(t.proc->Signal(SIGTERM));
    EXPECT_EQ(t.proc->Wait(30s), 0) << prog.name;
  }
}

}  // namespace
}  // namespace quarlex::http
