// quarlexd processes on loopback, split into two sides that both mine and
// then meet again: every node follows the heavier chain, and the lighter
// side undoes its own blocks, takes their transactions back into its pool and
// shows the wallet balance of the chain it now follows.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarlexd/e2e/daemon.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"

namespace quarlex {
namespace {

using namespace std::chrono_literals;

using e2e::Tail;

bool Within(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// A coin text with up to eight decimals ("-0.00001000", "10.5") in units.
int64_t Units(std::string_view text) {
  const bool neg = !text.empty() && text[0] == '-';
  if (neg) text.remove_prefix(1);
  const auto dot = text.find('.');
  const int64_t whole = std::stoll(std::string(text.substr(0, dot)));
  std::string frac = dot == std::string_view::npos ? "" : std::string(text.substr(dot + 1));
  frac.resize(8, '0');
  const int64_t v = whole * 100'000'000 + std::stoll(frac);
  return neg ? -v : v;
}

using Node = e2e::Daemon;

// The value of output 0 of the coinbase at a height of the node's main chain.
int64_t CoinbaseValue(Node& n, int height) {
  const std::string hash = n.Must("getblockhash", "[" + std::to_string(height) + "]");
  auto blk = json::Parse(n.Must("getblock", "[" + hash + ",2]"));
  if (!blk) return -1;
  const json::Value* txs = blk->Root().Find("tx");
  if (txs == nullptr || !txs->IsArray() || txs->Items().empty()) return -1;
  const json::Value* vout = txs->Items()[0].Find("vout");
  if (vout == nullptr || !vout->IsArray() || vout->Items().empty()) return -1;
  return Units(vout->Items()[0].Find("value")->Raw());
}

TEST(E2ENetwork, PartitionBothSidesMineAndTheHeavierChainWins) {
  testproc::TempDir root;
  // Heavy side: A, and C that follows it. Light side: L. A and L hold wallets.
  Node a(root, "a"), c(root, "c"), l(root, "l");
  ASSERT_TRUE(a.Start({}));
  ASSERT_TRUE(c.Start({"-nowallet", "-listen=0", "-connect=" + a.P2PAddr()}));
  ASSERT_TRUE(l.Start({"-listen=0", "-connect=" + a.P2PAddr()}));
  const std::string mine = l.Text("getnewaddress");
  const std::string other = a.Text("getnewaddress");
  ASSERT_FALSE(mine.empty() || other.empty());

  // A shared start: L mines 101 blocks to its wallet, which all three hold.
  l.Must("generatetoaddress", "[101," + Quoted(mine) + "]");
  const std::string shared = l.Best();
  ASSERT_TRUE(Within(60s, [&] { return a.Best() == shared && c.Best() == shared; }))
      << Tail(a.Log()) << Tail(c.Log());

  // Partition: L runs alone (no -connect, no listener, an empty address book).
  l.Stop();
  ASSERT_TRUE(l.Start({"-listen=0"}));
  ASSERT_EQ(l.Height(), 101);

  // The light side pays A and confirms it in two blocks of its own.
  const std::string txid = l.Text("sendtoaddress", "[" + Quoted(other) + ",1.0]");
  ASSERT_TRUE(l.InPool(txid)) << txid;
  l.Must("generatetoaddress", "[2," + Quoted(mine) + "]");
  ASSERT_EQ(l.Height(), 103);
  ASSERT_FALSE(l.InPool(txid));
  auto tx = json::Parse(l.Must("gettransaction", "[" + Quoted(txid) + "]"));
  ASSERT_TRUE(tx && tx->Root().Find("fee") != nullptr);
  const int64_t fee = Units(tx->Root().Find("fee")->Raw());
  ASSERT_LT(fee, 0);

  // The heavy side mines four blocks, paid elsewhere.
  a.Must("generatetoaddress", "[4," + Quoted(other) + "]");
  const std::string heavy = a.Best();
  ASSERT_EQ(a.Height(), 105);
  ASSERT_TRUE(Within(60s, [&] { return c.Best() == heavy; })) << Tail(c.Log());

  // They meet again: everyone ends on the heavier tip.
  EXPECT_EQ(l.Must("addnode", "[" + Quoted(a.P2PAddr()) + ",\"onetry\"]"), "null");
  ASSERT_TRUE(Within(60s, [&] { return l.Best() == heavy; })) << Tail(l.Log());
  EXPECT_EQ(a.Best(), heavy);
  EXPECT_EQ(c.Best(), heavy);
  // The light side undid its two blocks and logged it.
  EXPECT_TRUE(testproc::WaitForText(l.Log(), "chain: reorganized: -2 +", 10s)) << Tail(l.Log());
  EXPECT_EQ(testproc::CountText(a.Log(), "chain: reorganized"), 0);
  // Its payment is back in its pool, unconfirmed.
  EXPECT_TRUE(Within(30s, [&] { return l.InPool(txid); }));
  tx = json::Parse(l.Must("gettransaction", "[" + Quoted(txid) + "]"));
  ASSERT_TRUE(tx && tx->Root().Find("confirmations") != nullptr);
  EXPECT_EQ(tx->Root().Find("confirmations")->Raw(), "0");
  // What the payment spent: its outputs and its fee.
  auto raw = json::Parse(l.Must("getrawtransaction", "[" + Quoted(txid) + ",true]"));
  ASSERT_TRUE(raw && raw->Root().Find("vout") != nullptr);
  int64_t spent = -fee;
  for (const auto& o : raw->Root().Find("vout")->Items()) spent += Units(o.Find("value")->Raw());
  // The wallet holds what the heavy chain gives it: spendable, the shared
  // coinbases with 100 confirmations at height 105 (heights 1 to 6) less what
  // the pending payment spends; immature, the other shared coinbases (heights
  // 7 to 101), the light side's own two being gone with their blocks.
  int64_t mature = 0, immature = 0;
  for (int h = 1; h <= 101; ++h) (h <= 6 ? mature : immature) += CoinbaseValue(a, h);
  auto info = json::Parse(l.Must("getwalletinfo"));
  ASSERT_TRUE(info);
  auto amount = [&](std::string_view key) {
    const json::Value* v = info->Root().Find(key);
    return v == nullptr ? -1 : Units(v->Raw());
  };
  EXPECT_EQ(amount("balance"), mature - spent);
  EXPECT_EQ(amount("immature_balance"), immature);
  EXPECT_EQ(Units(l.Must("getbalance")), mature - spent);
}

}  // namespace
}  // namespace quarlex
