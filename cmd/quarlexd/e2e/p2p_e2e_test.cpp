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
#include "cmd/quarlexd/e2e/daemon.h"
#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"
#include "node/chain/testutil/miner.h"
#include "node/p2p/conn.h"
#include "node/p2p/wire.h"

namespace quarlex {
namespace {

using namespace std::chrono_literals;

// The first star takes the value out of the result without a check, so the name must be a known
// network; the second follows the pointer inside.
const consensus::Params& Regtest() { return **consensus::ParamsFor("regtest"); }

using e2e::Tail;

// The nodes of these tests run without a wallet.
class Daemon : public e2e::Daemon {
 public:
  // The option goes in as an argument for every start, so a node that is stopped and started again
  // stays without a wallet. Blocks are mined to an address made from a test key instead.
  Daemon(testproc::TempDir& root, std::string name)
      : e2e::Daemon(root, std::move(name), {"-nowallet"}) {}
};

// Asks cond about every 50 ms until it holds or the time is up. The last call after the deadline
// catches a change made during the final sleep. cond runs many times, so it must be repeatable,
// and a slow call inside it can stretch the wait beyond t.
bool Within(std::chrono::milliseconds t, const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Nothing is escaped, so it fits only texts without quotes or backslashes, such as addresses and
// hex.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Coin texts with eight decimals to base units.
int64_t Units(std::string_view text) {
  // Works on the digits alone, so no floating-point rounding gets in. "12.5" gives the whole part
  // 12 and the fraction "5", padded to "50000000", in total 1250000000. Without a dot the fraction
  // becomes eight zeros. The text must be a plain decimal that is not negative.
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
  // A has to be started before this line, since its port is picked in Start and P2PAddr reads it.
  // B and C know only A, so whatever passes between them goes through A.
  ASSERT_TRUE(b.Start({"-listen=0", "-connect=" + a.P2PAddr()}));
  ASSERT_TRUE(c.Start({"-listen=0", "-connect=" + a.P2PAddr()}));

  const auto key = chain::testutil::MakeKey(7);
  consensus::KeyHash kh;
  // In a pay-to-public-key-hash script three bytes come before the 20-byte hash, which is
  // therefore at 3 to 22. Blocks mined to this address can be spent with key later on.
  std::copy(key.Script.begin() + 3, key.Script.begin() + 23, kh.begin());
  const std::string addr = consensus::EncodeAddress(kh, Regtest());

  // Sync: five blocks on A reach B and C.
  a.Must("generatetoaddress", "[5," + Quoted(addr) + "]");
  ASSERT_EQ(a.Height(), 5);
  EXPECT_TRUE(Within(30s, [&] { return b.Best() == a.Best() && c.Best() == a.Best(); }))
      << Tail(b.Log()) << Tail(c.Log());

  // Partition: C mines alone, then rejoins with the longer chain.
  c.Stop();
  // Without -connect C has no peer, but it keeps its data directory and so the five synced blocks.
  // Seven more bring it to height 12, while A and B stay at 5.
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
  // The 12 blocks from before and these 101 make 113.
  ASSERT_TRUE(Within(30s, [&] { return b.Height() == 113 && c.Height() == 113; }));
  // Block 1 was mined on A before the partition, and C built on top of it, so it is part of the
  // chain that won and its reward still exists.
  const std::string h1 = a.Must("getblockhash", "[1]");
  // h1 still has its JSON quotes, so it goes into the parameters as it is.
  auto blk = json::Parse(a.Must("getblock", "[" + h1 + ",2]"));
  ASSERT_TRUE(blk);
  const json::Value* txs = blk->Root().Find("tx");
  ASSERT_TRUE(txs && txs->IsArray() && !txs->Items().empty());
  const json::Value& cb = txs->Items()[0];
  auto txid = types::HashFromString(cb.Find("txid")->Text());
  ASSERT_TRUE(txid);
  // The raw text of the number is used, so the amount is exact to the last unit.
  const int64_t value = Units(cb.Find("vout")->Items()[0].Find("value")->Raw());
  chain::testutil::Coin coin{types::OutPoint{*txid, 0}, value, key.Script};
  // The 100000 units not paid out, 0.001 of a coin, are the fee.
  const types::Tx spend = chain::testutil::Spend({coin}, {value - 100'000}, key);
  auto sent = b.Call("sendrawtransaction", "[" + Quoted(base::HexEncode(spend.Bytes())) + "]");
  // -32601 is the JSON-RPC code for an unknown method. Only that case skips the rest; any other
  // error fails at the next assertion.
  if (!sent && sent.error().Message().find("-32601") != std::string::npos) {
    GTEST_SKIP() << "sendrawtransaction is not in this build";
  }
  ASSERT_TRUE(sent) << sent.error().Message();
  const std::string id = Quoted(spend.TxID().String());
  auto inPool = [&](Daemon& d) { return d.Call("getrawmempool").value_or("").find(id) != std::string::npos; };
  // B accepted the transaction itself, so only A and C are waited for. C can get it only by way of
  // A.
  EXPECT_TRUE(Within(30s, [&] { return inPool(a) && inPool(c); }));
  c.Must("generatetoaddress", "[1," + Quoted(addr) + "]");
  EXPECT_TRUE(Within(30s, [&] { return !inPool(a) && !inPool(b) && !inPool(c); }));
}

TEST(E2EP2P, NetworkAndBanMethodsOnAPair) {
  testproc::TempDir root;
  Daemon a(root, "a"), b(root, "b");
  ASSERT_TRUE(a.Start({}));
  // B starts without -connect, so the single connection counted below comes from addnode.
  ASSERT_TRUE(b.Start({"-listen=0"}));
  EXPECT_EQ(b.Must("addnode", "[" + Quoted(a.P2PAddr()) + ",\"onetry\"]"), "null");
  ASSERT_TRUE(Within(10s, [&] { return a.Call("getconnectioncount").value_or("") == "1"; }));
  EXPECT_EQ(b.Must("getconnectioncount"), "1");
  const std::string info = a.Must("getpeerinfo");
  EXPECT_NE(info.find(R"("inbound":true,"version":1,"subver":"/quarlexd:1.0.0-testnet4/")"),
            std::string::npos)
      << info;
  const std::string net = b.Must("getnetworkinfo");
  // rfind with position 0 can match only at the start, which makes this a comparison of the
  // beginning of the text, including the order of the members.
  EXPECT_EQ(net.rfind(R"({"connections":1,"connections_in":0,"connections_out":1,"localaddresses":[],"networkactive":true,"protocolversion":1,"relayfee":0.00001000,"subversion":"/quarlexd:1.0.0-testnet4/","timeoffset":0,"version":10000,"warnings":""})", 0),
            0u)
      << net;
  EXPECT_EQ(a.Must("setban", R"(["2001:DB8::1/128","add",3600])"), "null");
  // Case and a full-length mask make no difference: this is the address banned one line earlier,
  // so it is refused as a duplicate with -23.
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
  // Banning loopback peers is off by default, and the test's own connections come from 127.0.0.1.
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
  // This second connection never sends a version message, unlike the first one; the node is
  // expected to punish that.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(WriteMessage(**c, Regtest().Magic, CmdInv, EncodeInv({})));
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {
    auto m = ReadMessage(**c, Regtest().Magic);
    // Messages that still arrive are dropped until reading fails. A timeout would mean that the
    // node kept the connection open, so that is the one error not accepted.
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
