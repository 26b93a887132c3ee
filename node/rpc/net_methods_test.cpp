/*
 * Runs the network RPC methods through the fixture's server and compares the JSON text they
 * answer, first with no peer server in the backend, then with a live one. StartP2P fills
 * backend.P2P and comes before StartServer in the tests: rpc::Server::New takes its Backend by
 * value, so a pointer set later would not reach a server already built. The last test connects a
 * second peer server in the same process, so that there is a real connection to report.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/format.h"
#include "node/chain/chain_test_util.h"
#include "node/p2p/server.h"
#include "internal/testproc/testproc.h"
#include "node/rpc/test_util.h"

namespace quarlex::rpc {
namespace {

using namespace std::chrono_literals;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Polls about every 10 ms against the steady clock, which changes of the system time do not move.
// The check after the loop catches a condition that came true during the last sleep, and still
// runs cond once when t is zero.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds t = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::string Err(int code, std::string_view msg) {
  // msg goes in unescaped, so a message containing quotes must be passed already escaped, as the
  // setban usage rows do. The id is fixed at 1.
  return base::Sprintf(R"({"result":null,"error":{"code":%d,"message":%s},"id":1})", code,
                       std::string("\"") + std::string(msg) + "\"");
}

class NetMethods : public testing::RPCFixture {
 protected:
  void StartP2P(bool listen = true) {
    p2p::Config c;
    c.Params = &params;
    c.Log = log;
    c.DataDir = p2pDir.Path();
    if (listen) c.Listen = "127.0.0.1:0";
    c.DialInterval = 1h;
    p2p = p2p::Server::New(chain.get(), nullptr, c);
    ASSERT_TRUE(p2p->Start());
    backend.P2P = p2p.get();
  }
  void TearDown() override {
    RPCFixture::TearDown();
    if (p2p) p2p->Stop();
  }
  chain::testutil::TempDir p2pDir;
  std::unique_ptr<p2p::Server> p2p;
};

// Without a peer server the reading methods answer zeros and empty lists and clearbanned succeeds,
// while addnode and setban fail with -9.
TEST_F(NetMethods, WithoutPeerServer) {
  StartServer();
  EXPECT_EQ(Result("getnetworkinfo"),
            R"({"connections":0,"connections_in":0,"connections_out":0,"localaddresses":[],)"
            R"("networkactive":false,"protocolversion":1,"relayfee":0.00001000,)"
            R"("subversion":"/quarlexd:1.0.0-testnet4/","timeoffset":0,"version":10000,"warnings":""})");
  // The surplus parameter is ignored, not refused with a usage error.
  EXPECT_EQ(Result("getpeerinfo", "[1]"), "[]");
  EXPECT_EQ(Result("getconnectioncount"), "0");
  EXPECT_EQ(Result("listbanned"), "[]");
  EXPECT_EQ(Result("clearbanned"), "null");
  EXPECT_EQ(Call("addnode", R"(["127.0.0.1:1"])").body, Err(-9, "P2P disabled"));
  EXPECT_EQ(Call("setban", R"(["10.0.0.1","add"])").body, Err(-9, "P2P disabled"));
}

TEST_F(NetMethods, SetBanTable) {
  StartP2P(false);
  StartServer();
  const int64_t now = Now();
  struct Case {
    std::string params;
    std::string error;  // empty: success (null)
  } cases[] = {
      {R"(["10.0.0.1/32","add"])", ""},
      {R"(["10.0.0.1","add"])", Err(-23, "Error: IP/Subnet already banned")},
      {R"(["10.0.0.1/32","add"])", Err(-23, "Error: IP/Subnet already banned")},
      {R"(["::1/128","add"])",
       Err(-1, "loopback addresses are never banned (BanLoopback is off)")},
      {R"(["10.0.0.0/24","add"])", Err(-30, "Error: Invalid IP/Subnet")},
      {R"(["2001:db8::1/32","add"])", Err(-30, "Error: Invalid IP/Subnet")},
      {R"(["10.0.0.9/128","add"])", Err(-30, "Error: Invalid IP/Subnet")},
      {R"(["example.org","add"])", Err(-30, "Error: Invalid IP/Subnet")},
      {R"(["2001:DB8::2","add",3600])", ""},
      {R"(["2001:db8::2","add"])", Err(-23, "Error: IP/Subnet already banned")},
      {R"(["10.0.0.3","add",0])", ""},
      {base::Sprintf(R"(["10.0.0.4","add",%d,true])", now + 3600), ""},
      {base::Sprintf(R"(["10.0.0.5","add",%d,true])", now - 10),
       Err(-8, "Error: Absolute timestamp is in the past")},
      {base::Sprintf(R"(["10.0.0.6","add",%d,"true"])", 7200), ""},
      {R"(["10.0.0.7","add",9223372036854775807,true])", ""},
      {R"(["10.0.0.8","Add"])", Err(-1, "setban \\\"ip\\\" \\\"add|remove\\\"")},
      {R"(["10.0.0.8","remove"])",
       Err(-30, "Error: Unban failed. Requested address/subnet was not previously manually banned.")},
      {R"(["10.0.0.8"])",
       Err(-1, "wrong number of parameters; usage: setban \\\"ip\\\" \\\"add|remove\\\" "
               "[bantime=86400] [absolute=false]")},
      {R"([1,"add"])", Err(-3, "parameter 1 must be a string")},
      {R"(["10.0.0.8","add",true])", Err(-3, "parameter 3 must be a number")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    if (c.error.empty()) {
      EXPECT_EQ(Result("setban", c.params), "null");
    } else {
      EXPECT_EQ(Call("setban", c.params).body, c.error);
    }
  }
  auto bans = p2p->Bans();
  std::map<std::string, int64_t> until;
  for (const auto& b : bans) until[b.Address] = b.BannedUntil;
  // Six rows succeed, for six different addresses; the refused ones must leave no entry. A
  // mismatch ends the test here, because until[...] below would insert a zero for a missing
  // address.
  ASSERT_EQ(until.size(), 6u);
  EXPECT_NEAR(until["10.0.0.1"], now + 86400, 5);
  EXPECT_NEAR(until["2001:db8::2"], now + 3600, 5);
  // A ban time of 0 means the default of 86400 seconds, not an immediate end.
  EXPECT_NEAR(until["10.0.0.3"], now + 86400, 5);
  EXPECT_NEAR(until["10.0.0.4"], now + 3600, 5);
  // The fourth parameter was the string "true", not the boolean, and 7200 still counted from now.
  EXPECT_NEAR(until["10.0.0.6"], now + 7200, 5);
  EXPECT_GT(until["10.0.0.7"], now + 99LL * 365 * 86400);  // saturated, not wrapped
  const std::string listed = Result("listbanned");
  EXPECT_EQ(listed.rfind(R"([{"address":"10.0.0.1","banned_until":)", 0), 0u) << listed;
  EXPECT_NE(listed.find(R"({"address":"2001:db8::2","banned_until":)"), std::string::npos);
  EXPECT_EQ(Result("setban", R"(["10.0.0.1","remove"])"), "null");
  EXPECT_EQ(Result("clearbanned"), "null");
  EXPECT_EQ(Result("listbanned"), "[]");
}

TEST_F(NetMethods, AddNodeFailuresAndPeerInfoOfAPair) {
  StartP2P();
  StartServer();
  // Nothing listens on a port that was just released.
  const int closed = testproc::FreePort();
  const auto t0 = std::chrono::steady_clock::now();
  auto a = Call("addnode", base::Sprintf(R"(["127.0.0.1:%d","onetry"])", closed));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  // The port and the system's error text vary, so the comparison stops before them.
  EXPECT_NE(a.body.find(R"("code":-9,"message":"dial tcp 127.0.0.1:)"), std::string::npos) << a.body;
  ASSERT_EQ(Result("setban", R"(["10.1.2.3","add"])"), "null");
  EXPECT_EQ(Call("addnode", R"(["10.1.2.3:7740"])").body, Err(-9, "address is banned"));
  EXPECT_EQ(Call("addnode", "[]").body,
            Err(-1, "wrong number of parameters; usage: addnode host:port [onetry]"));

  // A second server in this process dials this one.
  chain::testutil::TempDir d2;
  auto c2 = chain::Chain::OpenWithOptions(d2 / "chain", params, log, {});
  ASSERT_TRUE(c2);
  p2p::Config cfg;
  cfg.Params = &params;
  cfg.Log = log;
  cfg.DialInterval = 1h;
  auto other = p2p::Server::New(c2->get(), nullptr, cfg);
  ASSERT_TRUE(other->Start());
  ASSERT_TRUE(other->Connect(p2p->ListenAddr()));
  ASSERT_TRUE(Eventually([&] { return p2p->Peers().size() == 1; }));
  EXPECT_EQ(Result("getconnectioncount"), "1");
  const std::string info = Result("getpeerinfo");
  const char* keys[] = {"id", "addr", "inbound", "version", "subver", "startingheight",
                        "synced_headers", "banscore", "conntime", "lastsend", "lastrecv",
                        "pingtime", "bytessent", "bytesrecv", "inflight", "queued", "sendqueue"};
  // Each search starts at the previous key's position, so the loop checks the order of the keys as
  // well as their presence.
  size_t at = 0;
  for (const char* k : keys) {
    const size_t pos = info.find(std::string("\"") + k + "\":", at);
    ASSERT_NE(pos, std::string::npos) << k << " in " << info;
    at = pos;
  }
  EXPECT_NE(info.find(R"("inbound":true,"version":1,"subver":"/quarlexd:1.0.0-testnet4/")"),
            std::string::npos)
      << info;
  const std::string net = Result("getnetworkinfo");
  EXPECT_NE(net.find(R"("connections":1,"connections_in":1,"connections_out":0,"localaddresses":[],)"
                     R"("networkactive":true)"),
            std::string::npos)
      << net;
  // The peer server was given a raw pointer to the second chain, so it is stopped and destroyed
  // before that chain is closed.
  other->Stop();
  other.reset();
  (void)(*c2)->Close();
}

}  // namespace
}  // namespace quarlex::rpc
