// The JSON-RPC server in a running quarlexd: cookie credentials, a few calls,
// stop over RPC, and nothing left behind.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built daemon as a separate process and talks to it over HTTP on the loopback address.
// Each test takes its own temporary data directory and a free port, starts the daemon, reads or
// sets the credentials, sends calls through Call and ends by stopping the process and checking its
// exit status. The cookie can be read after StartDaemon has returned, and a data directory is used
// again only after the process before it has exited.
const std::string bin = QUARLEXD_PATH;

// Status 0 means that no HTTP answer came back, so a failed request cannot pass for a 200 or a
// 401.
struct Reply {
  int status = 0;
  std::string body;
};

// Opens a new client for each call. A transport failure is recorded as a test failure but does not
// end the test; the caller gets an empty Reply.
Reply Call(uint16_t port, const std::string& auth, const std::string& body) {
  http::Client c("127.0.0.1", port, http::ClientOptions{10s});
  auto r = c.Post("/", {{"Authorization", auth}, {"Content-Type", "application/json"}}, body);
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return {};
  return {r->status, r->body};
}

TEST(RPCDaemon, CookieCallsAndStopOverRPC) {
  testproc::TempDir dir;
  const std::string data = dir / "data";
  const int port = testproc::FreePort();
  auto p = testproc::StartDaemon(bin, data, {"-listen=false", "-rpcport=" + std::to_string(port)});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_TRUE(testproc::WaitForText(data + "/debug.log", "rpc: listening on 127.0.0.1:" + std::to_string(port), 10s));
  // The file holds user and password joined by a colon. It is split at the first one, so a colon
  // in the password would stay part of it.
  std::string cookie = testproc::ReadAll(data + "/.cookie");
  ASSERT_EQ(cookie.rfind("__cookie__:", 0), 0u);
  size_t colon = cookie.find(':');
  const std::string auth = http::BasicAuthValue(cookie.substr(0, colon), cookie.substr(colon + 1));
  const auto u = static_cast<uint16_t>(port);

  Reply up = Call(u, auth, R"({"method":"uptime","id":1})");
  EXPECT_EQ(up.status, 200);
  // Just the start is compared, because the number of seconds varies.
  EXPECT_EQ(up.body.rfind(R"({"result":)", 0), 0u) << up.body;
  Reply help = Call(u, auth, R"({"method":"help","params":["help"],"id":"h"})");
  // The whole body is compared, which fixes the key order, the string id sent back as a string,
  // and the final newline.
  EXPECT_EQ(help.body, "{\"result\":\"help [command]\",\"error\":null,\"id\":\"h\"}\n");
  // The refused call names stop on purpose: the node must still be running for the accepted stop
  // that follows.
  EXPECT_EQ(Call(u, http::BasicAuthValue("__cookie__", "wrong"), R"({"method":"stop"})").status, 401);

  const std::string stopped = "{\"result\":\"Quarlex server stopping\",\"error\":null,\"id\":1}\n";
  EXPECT_EQ(Call(u, auth, R"({"method":"stop","id":1})").body, stopped);
  // A second stop before the node is gone still answers, or finds the server closed.
  {
    http::Client c("127.0.0.1", u, http::ClientOptions{10s});
    auto r = c.Post("/", {{"Authorization", auth}}, R"({"method":"stop","id":1})");
    // Both outcomes are accepted, since the node may close its server before this request arrives.
    if (r) {
      EXPECT_EQ(r->body, stopped);
    }
  }
  // The daemon has to end by itself with status 0; no signal is sent in this test.
  EXPECT_EQ((*p)->Wait(60s), 0) << (*p)->Stderr();
  EXPECT_FALSE(fs::exists(data + "/.lock"));
  EXPECT_FALSE(fs::exists(data + "/.cookie"));
  // Two stop requests may have been accepted, but the node must shut down once.
  EXPECT_EQ(testproc::CountText(data + "/debug.log", "node: stopped"), 1);
}

TEST(RPCDaemon, ChainQueriesOnAFreshNode) {
  testproc::TempDir dir;
  const std::string data = dir / "data";
  const int port = testproc::FreePort();
  auto p = testproc::StartDaemon(bin, data, {"-listen=false", "-rpcport=" + std::to_string(port)});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  std::string cookie = testproc::ReadAll(data + "/.cookie");
  size_t colon = cookie.find(':');
  const std::string auth = http::BasicAuthValue(cookie.substr(0, colon), cookie.substr(colon + 1));
  const auto u = static_cast<uint16_t>(port);

  Reply info = Call(u, auth, R"({"method":"getblockchaininfo","id":1})");
  ASSERT_EQ(info.status, 200) << info.body;
  auto doc = json::Parse(info.body);
  ASSERT_TRUE(doc);
  const json::Value& r = *doc->Root().Find("result");
  EXPECT_EQ(r.Find("chain")->Text(), "regtest");
  EXPECT_EQ(r.Find("blocks")->Raw(), "0");
  // With genesis as the tip there is no final block yet, which is shown as null and not left out.
  EXPECT_EQ(r.Find("lastfinal")->Raw(), "null");
  const std::string genesis = r.Find("bestblockhash")->Text();

  Reply block = Call(u, auth, R"({"method":"getblock","params":[")" + genesis + R"(",3],"id":2})");
  ASSERT_EQ(block.status, 200) << block.body;
  auto bd = json::Parse(block.body);
  ASSERT_TRUE(bd);
  const json::Value& b = *bd->Root().Find("result");
  EXPECT_EQ(b.Find("height")->Raw(), "0");
  // Genesis has no parent, so the keys that depend on one are missing from the object.
  EXPECT_EQ(b.Find("subsidy"), nullptr);
  EXPECT_EQ(b.Find("previousblockhash"), nullptr);
  ASSERT_EQ(b.Find("tx")->Items().size(), 1u);
  EXPECT_NE(b.Find("tx")->Items()[0].Find("vin")->Items()[0].Find("coinbase"), nullptr);

  // SIGTERM must lead to the same orderly exit with status 0 as stop over RPC.
  ASSERT_TRUE((*p)->Signal(SIGTERM));
  EXPECT_EQ((*p)->Wait(60s), 0);
}

TEST(RPCDaemon, ConfiguredCredentialsAndRefusals) {
  testproc::TempDir dir;
  const std::string data = dir / "data";
  const int port = testproc::FreePort();
  auto p = testproc::StartDaemon(bin, data,
                                 {"-listen=false", "-rpcport=" + std::to_string(port), "-rpcuser=alice",
                                  "-rpcpassword=secret"});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // Configured credentials take the place of the cookie, so no file is written.
  EXPECT_FALSE(fs::exists(data + "/.cookie"));
  const auto u = static_cast<uint16_t>(port);
  EXPECT_EQ(Call(u, http::BasicAuthValue("alice", "secret"), R"({"method":"uptime"})").status, 200);
  // The password is compared with regard to case.
  EXPECT_EQ(Call(u, http::BasicAuthValue("alice", "Secret"), R"({"method":"uptime"})").status, 401);
  ASSERT_TRUE((*p)->Signal(SIGTERM));
  EXPECT_EQ((*p)->Wait(60s), 0);

  // Start-up refusals.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"-rpcbind=0.0.0.0"}, "-rpcallowremote"},
      {{"-gbtalgo=kawpow"}, "invalid -gbtalgo \"kawpow\" (direct algos enabled on regtest: sha256d"},
      {{"-gbtalgo=SHA256D"}, "invalid -gbtalgo \"SHA256D\""},
  };
  for (const auto& c : cases) {
    // The data directory is shared with the daemon stopped above, while the port is new for each
    // start.
    std::vector<std::string> args = {"-regtest", "-listen=false", "-datadir", data,
                                     "-rpcport=" + std::to_string(testproc::FreePort())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto q = testproc::Process::Spawn(bin, args);
    ASSERT_TRUE(q.has_value());
    // A refused start must exit with status 1 by itself and leave no cookie behind.
    EXPECT_EQ((*q)->Wait(60s), 1) << c.args[0];
    EXPECT_NE((*q)->Stderr().find(c.text), std::string::npos) << (*q)->Stderr();
    EXPECT_FALSE(fs::exists(data + "/.cookie")) << c.args[0];
  }
  // -norpc does not look at -gbtalgo.
  auto n = testproc::StartDaemon(bin, data, {"-listen=false", "-norpc", "-gbtalgo=kawpow"});
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  ASSERT_TRUE((*n)->Signal(SIGTERM));
  EXPECT_EQ((*n)->Wait(60s), 0);
}

}  // namespace
}  // namespace quarlex
