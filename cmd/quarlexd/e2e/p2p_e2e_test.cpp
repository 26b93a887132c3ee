// Several quarlexd processes on loopback: header-first sync, a partition
// healed by a longer chain, transaction relay into every pool, and a raw
// peer that is cut off and banned.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include "consensus/address.h"
#include "consensus/network.h"
#include "consensus/p2pkh.h"
#include "internal/base/hex.h"
#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"
#include "node/chain/testutil/miner.h"
#include "node/p2p/conn.h"
#include "node/p2p/wire.h"

namespace quarlex {
namespace {

using namespace std::chrono_literals;
const std::string bin = QUARLEXD_PATH;

const consensus::Params& Regtest() { return **consensus::ParamsFor("regtest"); }

// The tail of a file, for a failing node's log.
std::string Tail(const std::string& path, size_t n = 4000) {
  std::string all = testproc::ReadAll(path);
  return all.size() > n ? all.substr(all.size() - n) : all;
}

// One quarlexd process on its own data directory and ports.
class Daemon {
 public:
  Daemon(testproc::TempDir& root, std::string name) : data_(root / name) {}
  ~Daemon() { Stop(); }

  // Starts the node; ports are picked free, and picked again when a start
  // fails because one was taken meanwhile.
  bool Start(std::vector<std::string> extra, bool keepPorts = false) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!keepPorts || p2pPort_ == 0) {
        p2pPort_ = testproc::FreePort();
        rpcPort_ = testproc::FreePort();
      }
      std::vector<std::string> args = {"-port=" + std::to_string(p2pPort_),
                                       "-rpcport=" + std::to_string(rpcPort_),
                                       "-bind=127.0.0.1", "-rpcuser=u", "-rpcpassword=p",
                                       "-dnsseed=false", "-nowallet"};
      args.insert(args.end(), extra.begin(), extra.end());
      auto p = testproc::StartDaemon(bin, data_, args, 60s);
      if (p) {
        proc_ = std::move(*p);
        return true;
      }
      std::cerr << "start failed: " << p.error().Message() << "\n";
    }
    return false;
  }

  // SIGTERM, SIGKILL after 30 s; the exit status must be 0.
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    auto st = proc_->Wait(30s);
    if (!st) proc_->Kill();
    EXPECT_EQ(st.value_or(-1), 0) << "debug.log of " << data_ << ":\n" << Tail(Log());
    proc_.reset();
  }

  // The raw JSON text of the result; fails on an error answer.
  base::Result<std::string> Call(const std::string& method, const std::string& params = "[]") {
    http::Client c("127.0.0.1", static_cast<uint16_t>(rpcPort_), http::ClientOptions{30s});
    auto r = c.Post("/", {{"Authorization", http::BasicAuthValue("u", "p")}},
                    R"({"method":")" + method + R"(","params":)" + params + R"(,"id":1})");
    if (!r) return base::Fail(r.error());
    auto doc = json::Parse(r->body);
    if (!doc) return base::Fail(doc.error());
    const json::Value* err = doc->Root().Find("error");
    if (err != nullptr && !err->IsNull()) return base::Fail(std::string(err->Raw()));
    const json::Value* res = doc->Root().Find("result");
    if (res == nullptr) return base::Fail("no result");
    return std::string(res->Raw());
  }
  std::string Must(const std::string& method, const std::string& params = "[]") {
    auto r = Call(method, params);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().Message()) << "\n" << Tail(Log());
    return r ? *r : std::string();
  }
  int64_t Height() {
    auto r = Call("getblockcount");
    return r ? std::stoll(*r) : -1;
  }
  std::string Best() { return Call("getbestblockhash").value_or(""); }

  std::string P2PAddr() const { return "127.0.0.1:" + std::to_string(p2pPort_); }
  std::string Log() const { return data_ + "/debug.log"; }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  int p2pPort_ = 0;
  int rpcPort_ = 0;
  std::unique_ptr<testproc::Process> proc_;
};

bool Within(std::chrono::milliseconds t, const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Coin texts with eight decimals to base units.
int64_t Units(std::string_view text) {
  const auto dot = text.find('.');
  int64_t whole = std::stoll(std::string(text.substr(0, dot)));
  std::string frac = dot == std::string_view::npos ? "" : std::string(text.substr(dot + 1));
  frac.resize(8, '0');
  return whole * 100'000'000 + std::stoll(frac);
}

TEST(E2EP2P, SyncPartitionAndRelay) {
  testproc::TempDir root;
  Daemon a(root, "a"), b(root, "b"), c(root, "c");
  ASSERT_TRUE(a.Start({}));
  ASSERT_TRUE(b.Start({"-listen=0", "-connect=" + a.P2PAddr()}));
  ASSERT_TRUE(c.Start({"-listen=0", "-connect=" + a.P2PAddr()}));

  const auto key = chain::testutil::MakeKey(7);
  consensus::KeyHash kh;
  std::copy(key.Script.begin() + 3, key.Script.begin() + 23, kh.begin());
  const std::string addr = consensus::EncodeAddress(kh, Regtest());

  // Sync: five blocks on A reach B and C.
  a.Must("generatetoaddress", "[5," + Quoted(addr) + "]");
  ASSERT_EQ(a.Height(), 5);
  EXPECT_TRUE(Within(30s, [&] { return b.Best() == a.Best() && c.Best() == a.Best(); }))
      << Tail(b.Log()) << Tail(c.Log());

  // Partition: C mines alone, then rejoins with the longer chain.
  c.Stop();
  ASSERT_TRUE(c.Start({"-listen=0"}));
  c.Must("generatetoaddress", "[7," + Quoted(addr) + "]");
  ASSERT_EQ(c.Height(), 12);
  const std::string cTip = c.Best();
  c.Stop();
  ASSERT_TRUE(c.Start({"-listen=0", "-connect=" + a.P2PAddr()}));
  EXPECT_TRUE(Within(30s, [&] { return a.Best() == cTip && b.Best() == cTip; }))
      << Tail(a.Log()) << Tail(b.Log());

  // Relay: mature coins on A, a spend sent to B reaches every pool.
  a.Must("generatetoaddress", "[101," + Quoted(addr) + "]");
  ASSERT_TRUE(Within(30s, [&] { return b.Height() == 113 && c.Height() == 113; }));
  const std::string h1 = a.Must("getblockhash", "[1]");
  auto blk = json::Parse(a.Must("getblock", "[" + h1 + ",2]"));
  ASSERT_TRUE(blk);
  const json::Value* txs = blk->Root().Find("tx");
  ASSERT_TRUE(txs && txs->IsArray() && !txs->Items().empty());
  const json::Value& cb = txs->Items()[0];
  auto txid = types::HashFromString(cb.Find("txid")->Text());
  ASSERT_TRUE(txid);
  const int64_t value = Units(cb.Find("vout")->Items()[0].Find("value")->Raw());
  chain::testutil::Coin coin{types::OutPoint{*txid, 0}, value, key.Script};
  const types::Tx spend = chain::testutil::Spend({coin}, {value - 100'000}, key);
  auto sent = b.Call("sendrawtransaction", "[" + Quoted(base::HexEncode(spend.Bytes())) + "]");
  if (!sent && sent.error().Message().find("-32601") != std::string::npos) {
    GTEST_SKIP() << "sendrawtransaction is not in this build";
  }
  ASSERT_TRUE(sent) << sent.error().Message();
  const std::string id = Quoted(spend.TxID().String());
  auto inPool = [&](Daemon& d) { return d.Call("getrawmempool").value_or("").find(id) != std::string::npos; };
  EXPECT_TRUE(Within(30s, [&] { return inPool(a) && inPool(c); }));
  c.Must("generatetoaddress", "[1," + Quoted(addr) + "]");
  EXPECT_TRUE(Within(30s, [&] { return !inPool(a) && !inPool(b) && !inPool(c); }));
}

TEST(E2EP2P, NetworkAndBanMethodsOnAPair) {
  testproc::TempDir root;
  Daemon a(root, "a"), b(root, "b");
  ASSERT_TRUE(a.Start({}));
  ASSERT_TRUE(b.Start({"-listen=0"}));
  EXPECT_EQ(b.Must("addnode", "[" + Quoted(a.P2PAddr()) + ",\"onetry\"]"), "null");
  ASSERT_TRUE(Within(10s, [&] { return a.Call("getconnectioncount").value_or("") == "1"; }));
  EXPECT_EQ(b.Must("getconnectioncount"), "1");
  const std::string info = a.Must("getpeerinfo");
  EXPECT_NE(info.find(R"("inbound":true,"version":1,"subver":"/quarlexd:1.0.0-testnet4/")"),
            std::string::npos)
      << info;
  const std::string net = b.Must("getnetworkinfo");
  EXPECT_EQ(net.rfind(R"({"connections":1,"connections_in":0,"connections_out":1,"localaddresses":[],"networkactive":true,"protocolversion":1,"relayfee":0.00001000,"subversion":"/quarlexd:1.0.0-testnet4/","timeoffset":0,"version":10000,"warnings":""})", 0),
            0u)
      << net;
  EXPECT_EQ(a.Must("setban", R"(["2001:DB8::1/128","add",3600])"), "null");
  auto dup = a.Call("setban", R"(["2001:db8::1","add"])");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Message().find("-23"), std::string::npos);
  auto bad = a.Call("setban", R"(["2001:db8::2/32","add"])");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find(R"("code":-30,"message":"Error: Invalid IP/Subnet")"), std::string::npos);
  EXPECT_NE(a.Must("listbanned").find(R"("address":"2001:db8::1")"), std::string::npos);
  EXPECT_NE(testproc::ReadAll(a.Data() + "/banlist.json").find("\"2001:db8::1\": "), std::string::npos);
  EXPECT_EQ(a.Must("clearbanned"), "null");
  EXPECT_EQ(a.Must("listbanned"), "[]");
}

TEST(E2EP2P, RawVersionAnsweredAndOffenderBanned) {
  testproc::TempDir root;
  Daemon d(root, "d");
  ASSERT_TRUE(d.Start({"-banloopback"}));
  using namespace p2p;
  {
    auto c = Dial(d.P2PAddr(), 5s);
    ASSERT_TRUE(c);
    VersionMsg v{1, 1, 0, 42, "/raw/", 0, 0};
    ASSERT_TRUE(WriteMessage(**c, Regtest().Magic, CmdVersion, v.Encode()));
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    auto m1 = ReadMessage(**c, Regtest().Magic);
    auto m2 = ReadMessage(**c, Regtest().Magic);
    ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(m1->Command, "version");
    EXPECT_EQ(m2->Command, "verack");
  }
  auto c = Dial(d.P2PAddr(), 5s);
  ASSERT_TRUE(c);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(WriteMessage(**c, Regtest().Magic, CmdInv, EncodeInv({})));
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {
    auto m = ReadMessage(**c, Regtest().Magic);
    if (!m) {
      EXPECT_FALSE(m.error().Is(ErrTimeout));
      break;
    }
  }
  EXPECT_TRUE(testproc::WaitForText(d.Log(), "banned", 10s));
  EXPECT_TRUE(Within(10s, [&] {
    return testproc::ReadAll(d.Data() + "/banlist.json").find("\"127.0.0.1\": ") != std::string::npos;
  }));
}

}  // namespace
}  // namespace quarlex
