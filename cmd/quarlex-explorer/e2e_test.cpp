// quarlex-explorer and quarlexd as real processes on loopback: the explorer's
// node client against a real node, the program's start-up and stop, and a
// synced explorer serving its API.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "explorer/index.h"
#include "explorer/rpc.h"
#include "explorer/syncer.h"
#include "internal/http/client.h"
#include "internal/http/test_socket.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using explorer::Context;

const std::string kNode = QUARLEXD_PATH;
const std::string kExplorer = QUARLEX_EXPLORER_PATH;

struct Node {
  std::string data;
  int port = 0;
  std::unique_ptr<testproc::Process> proc;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  std::string cookie() const { return data + "/.cookie"; }
};

Node startNode(const testproc::TempDir& dir, int port = 0) {
  Node n;
  n.data = dir / "node";
  n.port = port ? port : testproc::FreePort();
  auto p = testproc::StartDaemon(kNode, n.data, {"-listen=false", "-rpcport=" + std::to_string(n.port)});
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  if (p) n.proc = std::move(*p);
  return n;
}

std::unique_ptr<explorer::Client> clientFor(const Node& n) {
  auto c = explorer::NewClient(n.url(), "", "", n.cookie(), 30s);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Whether the node answers the chain queries the explorer needs.
bool hasChainQueries(explorer::Client& c) {
  int64_t h = 0;
  auto s = explorer::CallInto(c, Context::Background(), "getblockcount", "", h);
  return s.has_value();
}

std::string mine(explorer::Client& c, int n, const std::string& addr, const std::string& algo, bool aux) {
  std::vector<std::string> hashes;
  auto s = explorer::CallInto(c, Context::Background(), "generatetoaddress",
                              explorer::Params(n, addr, algo, aux), hashes);
  EXPECT_TRUE(s) << algo << ": " << (s ? "" : s.error().Message());
  return hashes.empty() ? "" : hashes.back();
}

TEST(ExplorerClientE2E, RealNodeCallsAndANewCookieAfterRestart) {
  testproc::TempDir dir;
  Node n = startNode(dir);
  ASSERT_TRUE(n.proc);
  auto c = clientFor(n);
  int64_t up = -1;
  ASSERT_TRUE(explorer::CallInto(*c, Context::Background(), "uptime", "", up));
  EXPECT_GE(up, 0);
  // No parameters go out as []; the node answers an unknown method by code.
  auto bad = c->Call(Context::Background(), "nosuchmethod", "", nullptr);
  ASSERT_FALSE(bad);
  ASSERT_TRUE(explorer::AsRPCError(bad.error()));
  EXPECT_EQ(explorer::AsRPCError(bad.error())->Code, -32601);
  auto first = c->Credentials();
  n.proc->Signal(SIGTERM);
  EXPECT_EQ(n.proc->Wait(30s), 0);
  Node again = startNode(dir, n.port);
  ASSERT_TRUE(again.proc);
  // The node wrote a new cookie: the first call is refused, the client reads
  // the file again and the retry succeeds.
  ASSERT_TRUE(explorer::CallInto(*c, Context::Background(), "uptime", "", up));
  EXPECT_NE(c->Credentials().second, first.second);
}

TEST(ExplorerE2E, VersionCreatesNothingAndBadStartsExit) {
  testproc::TempDir dir;
  auto v = testproc::Process::Spawn(kExplorer, {"-version", "-datadir", dir / "never"});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->Wait(10s), 0);
  EXPECT_NE((*v)->Stdout().find("quarlex-explorer 1.0.0-testnet4 ("), std::string::npos);
  EXPECT_NE((*v)->Stdout().find("linux/amd64)"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "never"));

  auto stray = testproc::Process::Spawn(kExplorer, {"extra"});
  EXPECT_EQ((*stray)->Wait(10s), 2);
  auto h = testproc::Process::Spawn(kExplorer, {"-h"});
  EXPECT_EQ((*h)->Wait(10s), 0);

  // An index directory that cannot be made: one "index: " before the cause.
  { std::ofstream(dir / "file") << "x"; }
  auto badDir = testproc::Process::Spawn(kExplorer, {"-rpc", "http://127.0.0.1:1/", "-listen", "127.0.0.1:0",
                                                     "-datadir", dir / "file/ix"});
  ASSERT_TRUE(badDir);
  EXPECT_EQ((*badDir)->Wait(20s), 1);
  std::string badErr = (*badDir)->Stderr();
  EXPECT_NE(badErr.find("index: mkdir "), std::string::npos) << badErr;
  EXPECT_EQ(badErr.find("index: index:"), std::string::npos) << badErr;

  // A port in use: "listen: " and status 1.
  auto first = testproc::Process::Spawn(kExplorer, {"-rpc", "http://127.0.0.1:1/", "-listen", "127.0.0.1:0",
                                                    "-datadir", dir / "a"});
  ASSERT_TRUE(first);
  std::string port;
  for (int i = 0; i < 200 && port.empty(); ++i) {
    std::string err = (*first)->Stderr();
    if (auto p = err.find("listening on http://127.0.0.1:"); p != std::string::npos) {
      auto e = err.find('/', p + 30);
      port = err.substr(p + 30, e - p - 30);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(port.empty());
  EXPECT_NE((*first)->Stderr().find("opened at height -1"), std::string::npos);
  auto second = testproc::Process::Spawn(kExplorer, {"-rpc", "http://127.0.0.1:1/", "-listen",
                                                     "127.0.0.1:" + port, "-datadir", dir / "b"});
  EXPECT_EQ((*second)->Wait(20s), 1);
  EXPECT_NE((*second)->Stderr().find("listen: "), std::string::npos);
  (*first)->Signal(SIGTERM);
  EXPECT_EQ((*first)->Wait(20s), 0);
  EXPECT_NE((*first)->Stderr().find("stopped"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "a/blocks.dat"));
}

struct Explorer {
  std::unique_ptr<testproc::Process> proc;
  uint16_t port = 0;
};

Explorer startExplorer(const testproc::TempDir& dir, const Node& n) {
  Explorer e;
  auto p = testproc::Process::Spawn(kExplorer, {"-rpc", n.url(), "-rpccookie", n.cookie(), "-listen",
                                                "127.0.0.1:0", "-datadir", dir / "ix", "-poll", "100ms",
                                                "-rpctimeout", "3s"});
  EXPECT_TRUE(p);
  e.proc = std::move(*p);
  for (int i = 0; i < 500 && e.port == 0; ++i) {
    std::string err = e.proc->Stderr();
    if (auto at = err.find("listening on http://127.0.0.1:"); at != std::string::npos)
      e.port = static_cast<uint16_t>(std::stoi(err.substr(at + 30)));
    std::this_thread::sleep_for(20ms);
  }
  return e;
}

http::ClientResponse get(uint16_t port, const std::string& target) {
  http::Client c("127.0.0.1", port, http::ClientOptions{15s});
  auto r = c.Do("GET", target, {}, "");
  EXPECT_TRUE(r) << target;
  return r ? *r : http::ClientResponse{};
}

// Waits until the server listening on serverPort has read everything sent on
// the loopback connection from clientPort: its established socket for that
// connection shows an empty receive queue in /proc/net/tcp.
bool waitRequestRead(int serverPort, int clientPort, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto hexPort = [](int port) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ":%04X", port);
    return std::string(buf);
  };
  const std::string local = hexPort(serverPort), remote = hexPort(clientPort);
  while (std::chrono::steady_clock::now() < deadline) {
    std::istringstream table(testproc::ReadAll("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      // sl local_address rem_address st tx_queue:rx_queue ...
      std::istringstream f(line);
      std::string sl, loc, rem, st, queues;
      f >> sl >> loc >> rem >> st >> queues;
      if (st != "01" || !loc.ends_with(local) || !rem.ends_with(remote)) continue;
      if (queues.ends_with(":00000000")) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ExplorerE2E, SyncsARealNodeAndServesItsAPI) {
  testproc::TempDir dir;
  Node n = startNode(dir);
  ASSERT_TRUE(n.proc);
  auto c = clientFor(n);
  if (!hasChainQueries(*c)) GTEST_SKIP() << "the node has no chain query methods yet";
  std::string addr;
  ASSERT_TRUE(explorer::CallInto(*c, Context::Background(), "getnewaddress", "", addr));
  // At most 6 blocks of one algorithm in a row.
  mine(*c, 5, addr, "sha256d", false);
  mine(*c, 5, addr, "scrypt", false);
  mine(*c, 5, addr, "x11", false);
  mine(*c, 5, addr, "groestl", false);
  mine(*c, 3, addr, "sha256d", true);
  mine(*c, 2, addr, "kawpow", true);
  mine(*c, 5, addr, "sha256d", false);

  Explorer e = startExplorer(dir, n);
  ASSERT_NE(e.port, 0);
  bool synced = false;
  for (int i = 0; i < 300 && !synced; ++i) {
    auto st = get(e.port, "/api/status");
    synced = st.body.find("\"indexheight\": 30") != std::string::npos;
    if (!synced) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(synced) << e.proc->Stderr();
  auto blocks = get(e.port, "/api/blocks");
  auto doc = json::Parse(blocks.body);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->Root().Items().size(), 20u);
  EXPECT_EQ(doc->Root().Items()[0].Find("height")->Text(), "30");
  // /api/block/N agrees with the node's getblock.
  for (int h : {0, 1, 17, 28, 30}) {
    std::string hash;
    ASSERT_TRUE(explorer::CallInto(*c, Context::Background(), "getblockhash", explorer::Params(h), hash));
    explorer::RPCBlock nb;
    ASSERT_TRUE(explorer::CallInto(*c, Context::Background(), "getblock", explorer::Params(hash, 1), nb));
    auto b = json::Parse(get(e.port, "/api/block/" + std::to_string(h)).body);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Root().Find("hash")->Text(), nb.Hash);
    EXPECT_EQ(b->Root().Find("algo")->Text(), nb.Algo);
    EXPECT_EQ(b->Root().Find("auxpow")->Bool(), nb.AuxPow);
    EXPECT_EQ(b->Root().Find("ntx")->Text(), std::to_string(nb.NTx));
  }
  // The payout address holds every reward that matured into the index.
  auto a = json::Parse(get(e.port, "/api/address/" + addr).body);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Root().Find("txcount")->Text(), "30");
  EXPECT_EQ(get(e.port, "/api/supply/circulating").body, a->Root().Find("balance")->Text());

  // A request held by a stopped node finishes after SIGTERM, then "stopped", 0.
  // The request goes out on a raw connection so that the test can see the
  // explorer take it in (its side of the connection has nothing left to
  // read) before the stop signal goes out.
  ASSERT_TRUE(n.proc->StopAndWait());
  http::testing::RawConn held(e.port, 60s);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held.Send("GET /block/" + std::string(64, 'a') +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(waitRequestRead(e.port, held.LocalPort(), 60s));
  e.proc->Signal(SIGTERM);
  const std::string answer = held.ReadAll();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 502") << answer;
  EXPECT_EQ(e.proc->Wait(30s), 0);
  EXPECT_NE(e.proc->Stderr().find("stopped"), std::string::npos);
  n.proc->Signal(SIGCONT);

  // The index reopens with equal tables.
  auto ix = explorer::OpenIndex(dir / "ix");
  ASSERT_TRUE(ix);
  EXPECT_EQ((*ix)->Height(), 30);
}

TEST(ExplorerE2E, SyncerIndexesAndStopsWithinAnInstant) {
  testproc::TempDir dir;
  Node n = startNode(dir);
  ASSERT_TRUE(n.proc);
  auto c = clientFor(n);
  if (!hasChainQueries(*c)) GTEST_SKIP() << "the node has no chain query methods yet";
  std::string addr;
  ASSERT_TRUE(explorer::CallInto(*c, Context::Background(), "getnewaddress", "", addr));
  // Two cheap hashes: each algorithm's difficulty climbs once it has 46
  // blocks, and at that difficulty scrypt blocks take seconds each.
  for (int i = 0; i < 50; ++i) mine(*c, 5, addr, i % 2 ? "x11" : "sha256d", false);
  auto ix = std::move(*explorer::OpenIndex(dir / "ix"));
  explorer::Syncer s(*c, *ix, nullptr, 50ms, 0);
  while (true) {
    auto r = s.Step(Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    if (!*r) break;
  }
  EXPECT_EQ(ix->Height(), 250);
  auto supply = ix->Supply();
  auto stats = ix->Stats();
  ASSERT_TRUE(ix->Close());
  auto again = std::move(*explorer::OpenIndex(dir / "ix"));
  EXPECT_EQ(again->Supply(), supply);
  EXPECT_EQ(again->Stats(), stats);
  // Cancellation ends a call the stopped node never answers.
  ASSERT_TRUE(n.proc->StopAndWait());
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([&, ctx = ctx] { s.Run(ctx); });
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  n.proc->Signal(SIGCONT);
}

}  // namespace
}  // namespace quarlex
