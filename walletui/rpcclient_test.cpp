// The node client against the real quarlexd (regtest, free ports, temporary
// data directory), and against a loopback stand-in only for an oversized
// reply.
#include "walletui/rpcclient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/http/http.h"
#include "internal/testproc/testproc.h"

namespace quarlex::walletui {
namespace {

using namespace std::chrono_literals;

struct Node {
  testproc::TempDir dir;
  int rpcPort = testproc::FreePort();
  int p2pPort = testproc::FreePort();
  std::unique_ptr<testproc::Process> proc;
  std::string dataDir() const { return dir / "node"; }
  std::string cookie() const { return CookieFile(dataDir()); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(rpcPort) + "/"; }
  base::Status Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-port", std::to_string(p2pPort), "-rpcport", std::to_string(rpcPort),
                                     "-dnsseed=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = testproc::StartDaemon(QUARLEXD_PATH, dataDir(), args);
    if (!p) return base::Fail(p.error());
    proc = std::move(*p);
    return base::Ok();
  }
  void Stop() {
    if (!proc) return;
    proc->Signal(SIGTERM);
    if (!proc->Wait(30s)) proc->Kill();
    proc.reset();
  }
};

// Skips the test while the node has no JSON-RPC server to talk to.
#define REQUIRE_RPC(node)                                                           \
  do {                                                                              \
    if (!std::filesystem::exists((node).cookie())) GTEST_SKIP() << "no RPC server"; \
  } while (0)

TEST(RPCClient, RequestBody) {
  EXPECT_EQ(RPCClient::requestBody("getblockcount", {}),
            R"({"id":"quarlex-wallet","jsonrpc":"1.0","method":"getblockcount","params":[]})");
  EXPECT_EQ(RPCClient::requestBody("sendtoaddress", {json::Node::String("tX"), json::Node::Raw("1.50000000")}),
            R"({"id":"quarlex-wallet","jsonrpc":"1.0","method":"sendtoaddress","params":["tX",1.50000000]})");
  EXPECT_EQ(CookieFile("/d"), "/d/.cookie");
}

TEST(RPCClient, CookieReadOnceAndAgainAfterARestart) {
  Node n;
  ASSERT_TRUE(n.Start().has_value());
  REQUIRE_RPC(n);
  RPCClient c(n.url(), "", "", n.cookie());
  json::Document d;
  ASSERT_TRUE(c.Call(Context::Background(), "uptime", {}, &d).has_value());
  EXPECT_TRUE(d.Root().IsNumber());
  // Read once: the cached pair keeps working without the file.
  const std::string saved = testproc::ReadAll(n.cookie());
  std::filesystem::rename(n.cookie(), n.cookie() + ".moved");
  EXPECT_TRUE(c.Call(Context::Background(), "uptime", {}).has_value());
  std::filesystem::rename(n.cookie() + ".moved", n.cookie());
  // A restarted node writes a new cookie: one 401, one re-read, success.
  n.Stop();
  ASSERT_TRUE(n.Start().has_value());
  ASSERT_NE(testproc::ReadAll(n.cookie()), saved);
  auto st = c.Call(Context::Background(), "uptime", {}, &d);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  n.Stop();
}

TEST(RPCClient, ConfiguredWrongPasswordIsFinal) {
  Node n;
  ASSERT_TRUE(n.Start({"-rpcuser", "alice", "-rpcpassword", "right"}).has_value());
  // With fixed credentials the node writes no cookie; the configured pair is
  // used and the cookie path is never read.
  RPCClient wrong(n.url(), "alice", "wrong", "/nonexistent/.cookie");
  auto st = wrong.Call(Context::Background(), "uptime", {});
  if (!st && st.error().Is(ErrNodeUnreachable)) GTEST_SKIP() << "no RPC server";
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error() == ErrNodeRefused) << st.error().Message();
  RPCClient right(n.url(), "alice", "right", "/nonexistent/.cookie");
  EXPECT_TRUE(right.Call(Context::Background(), "uptime", {}).has_value());
  // No cookie and no configured user: unreachable, with the reason.
  RPCClient none(n.url(), "", "", n.cookie());
  auto nc = none.Call(Context::Background(), "uptime", {});
  ASSERT_FALSE(nc.has_value());
  EXPECT_TRUE(nc.error().Is(ErrNodeUnreachable));
  EXPECT_EQ(nc.error().Message(), "node unreachable (no cookie file: No such file or directory)");
  n.Stop();
}

TEST(RPCClient, ErrorAnswerStoppedAndKilledNode) {
  Node n;
  ASSERT_TRUE(n.Start().has_value());
  REQUIRE_RPC(n);
  RPCClient c(n.url(), "", "", n.cookie());
  auto unknown = c.Call(Context::Background(), "nosuchmethod", {});
  ASSERT_FALSE(unknown.has_value());
  auto r = AsRPCError(unknown.error());
  ASSERT_TRUE(r.has_value()) << unknown.error().Message();
  EXPECT_EQ(r->Code, -32601);

  // A stopped node: the caller's 3 s deadline ends the call with its error.
  ASSERT_TRUE(c.Call(Context::Background(), "uptime", {}).has_value());
  ASSERT_TRUE(n.proc->StopAndWait());
  auto t0 = std::chrono::steady_clock::now();
  auto st = c.Call(Context::Background().WithTimeout(3s), "uptime", {});
  auto took = std::chrono::steady_clock::now() - t0;
  n.proc->Signal(SIGCONT);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(context::ErrDeadlineExceeded)) << st.error().Message();
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 10s);

  // A killed node: unreachable.
  n.proc->Kill();
  n.proc.reset();
  auto dead = c.Call(Context::Background(), "uptime", {});
  ASSERT_FALSE(dead.has_value());
  EXPECT_TRUE(dead.error().Is(ErrNodeUnreachable)) << dead.error().Message();
}

TEST(RPCClient, OversizedReplyIsNoJSONRPCReply) {
  // The error names the status the node really answered with.
  const std::string big = "{\"result\":\"" + std::string(40u << 20, 'a') + "\",\"error\":null,\"id\":1}";
  for (int status : {200, 500}) {
    auto srv = http::Server::Listen("127.0.0.1:0", [&](const http::Request&, http::Response& w) {
      w.status = status;
      w.Set("Content-Type", "application/json");
      w.body = big;
    });
    ASSERT_TRUE(srv.has_value());
    (*srv)->Start();
    RPCClient c("http://" + (*srv)->Addr() + "/", "u", "p", "");
    auto st = c.Call(Context::Background(), "uptime", {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "node answered HTTP " + std::to_string(status) + " with a non JSON-RPC body");
    (*srv)->Shutdown(1s);
  }
}

}  // namespace
}  // namespace quarlex::walletui
