// The wallet of a running quarlexd across clean stops and kill -9: its own
// pending payments come back whole and keep their coins, every payment it
// acknowledged survives, its balance is what the chain holds for it; a
// restored backup finds its coins after keypoolrefill; a passphrase change
// keeps a locked wallet locked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>

#include "consensus/address.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "core/types/tx.h"
#include "internal/base/hex.h"
#include "node/wallet/rpc_node_test_util.h"

namespace quarlex {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using walletrpc::eventually;
using walletrpc::Q;
using walletrpc::rpcNode;

// An address of no wallet here.
std::string foreignAddr(uint8_t n) {
  // Just the first two bytes are set and h{} zeroes the rest, so a given n yields the same address
  // on each run and different n never share one.
  consensus::KeyHash h{};
  h[0] = 0xA5;
  h[1] = n;
  static const consensus::Params p = consensus::RegTestParams();
  return consensus::EncodeAddress(h, p);
}

// A fatal ASSERT cannot be used in a function that returns a value, so malformed text is recorded
// as a failure and the caller goes on with a JSON null.
json::Document parse(const std::string& raw) {
  auto doc = json::Parse(raw);
  EXPECT_TRUE(doc.has_value()) << raw;
  return doc ? std::move(*doc) : *json::Parse("null");
}

using outpoint = std::pair<std::string, int64_t>;

// The outpoints a transaction spends (none for a coinbase).
std::vector<outpoint> inputsOf(rpcNode& n, const std::string& txid) {
  std::vector<outpoint> out;
  const std::string raw = n.Call("getrawtransaction", std::string("[").append(Q(txid)) + ", true]");
  auto doc = parse(raw);
  const json::Value* vin = doc.Root().Find("vin");
  EXPECT_NE(vin, nullptr) << raw;
  if (vin == nullptr) return out;
  for (const json::Value& i : vin->Items()) {
    const json::Value* t = i.Find("txid");
    // A coinbase input carries no txid; skipping it is what leaves the result empty for a
    // coinbase.
    if (t == nullptr) continue;
    out.emplace_back(t->Text(), std::stoll(i.Find("vout")->Text()));
  }
  return out;
}

std::set<std::string> mempoolOf(rpcNode& n) {
  std::set<std::string> ids;
  auto doc = parse(n.Call("getrawmempool"));
  for (const json::Value& v : doc.Root().Items()) ids.insert(v.Text());
  return ids;
}

// Base units of an amount's text with eight decimals.
int64_t units(std::string_view text) {
  // The sign comes off first because "-0" parses to plain 0 and would lose it: "-0.00001000" gives
  // whole 0 and frac 1000, hence -1000.
  const bool neg = !text.empty() && text[0] == '-';
  if (neg) text.remove_prefix(1);
  const size_t dot = text.find('.');
  int64_t whole = std::stoll(std::string(text.substr(0, dot)));
  int64_t frac = 0;
  if (dot != std::string_view::npos) {
    std::string f(text.substr(dot + 1));
    // Brings the fraction to exactly eight digits, so "0.5" counts as 50000000 units and not 5;
    // digits past the eighth are dropped, not rounded.
    f.resize(8, '0');
    frac = std::stoll(f);
  }
  const int64_t v = whole * 100'000'000 + frac;
  return neg ? -v : v;
}

TEST(WalletRestart, TenDependentPaymentsComeBackAfterStopAndKill) {
  testproc::TempDir dir;
  const std::string data = dir / "a";
  std::vector<std::string> ids;
  std::set<outpoint> spent;
  {
    rpcNode a(data, {"-listen=false"});
    const std::string mine = a.Text("getnewaddress");
    // One mature coin: each payment spends the change of the one before.
    ASSERT_THAT(a.Call("generatetoaddress", std::string("[101, ").append(Q(mine)) + "]"), StartsWith("["));
    // No block is mined between the sends, so from the second on they can draw only on change that
    // is itself unconfirmed.
    for (int i = 0; i < 10; ++i) {
      const std::string id = a.Text("sendtoaddress", std::string("[").append(Q(foreignAddr(1))) + ", 0.5]");
      ASSERT_EQ(id.size(), 64u) << id;
      ids.push_back(id);
    }
    for (const std::string& id : ids) {
      for (const outpoint& o : inputsOf(a, id)) spent.insert(o);
    }
    // Ten payments with one input each must name ten distinct outpoints; two of them sharing an
    // input would leave the set short.
    ASSERT_EQ(spent.size(), 10u);
    a.Stop();
  }
  // The flag decides how a pass ends, so its effect shows at the next start: the first pass's
  // clean stop is checked by the second pass, the kill by the node started after the loop.
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "after kill -9" : "after a clean stop");
    rpcNode a(data, {"-listen=false"});
    const std::set<std::string> pool = mempoolOf(a);
    for (const std::string& id : ids) EXPECT_TRUE(pool.contains(id)) << id;
    const std::string next = a.Text("sendtoaddress", std::string("[").append(Q(foreignAddr(2))) + ", 0.5]");
    ASSERT_EQ(next.size(), 64u) << next;
    // The set holds spent inputs, not outputs, so the change of the latest payment is still a
    // legitimate coin here. Adding the new inputs makes the second pass guard them too.
    for (const outpoint& o : inputsOf(a, next)) {
      EXPECT_FALSE(spent.contains(o)) << o.first << ":" << o.second;
      spent.insert(o);
    }
    ids.push_back(next);
    if (kill) {
      a.Kill();
    } else {
      a.Stop();
    }
  }
  rpcNode a(data, {"-listen=false"});
  const std::set<std::string> pool = mempoolOf(a);
  for (const std::string& id : ids) EXPECT_TRUE(pool.contains(id)) << id;
}

// Checks a node's wallet after a restart: every acknowledged payment is in
// the pool or a block; no two wallet transactions spend one output; once
// the pool is mined, the balance is what the chain holds for the wallet.
void checkWallet(rpcNode& a, const std::vector<std::string>& acked) {
  const std::set<std::string> pool = mempoolOf(a);
  for (const std::string& id : acked) {
    if (pool.contains(id)) continue;
    EXPECT_THAT(a.Call("gettransaction", std::string("[").append(Q(id)) + "]"), HasSubstr("\"blockhash\""))
        << id << " is neither in the pool nor in a block";
  }
  // Paying a foreign address confirms the pooled payments without giving the wallet another
  // coinbase. A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_THAT(a.Call("generatetoaddress", std::string("[1, ").append(Q(foreignAddr(9))) + "]"), StartsWith("["));
  // The sum below counts confirmed transactions only, so a payment left in the pool could set it
  // apart from the wallet's balance.
  EXPECT_EQ(a.Call("getrawmempool"), "[]");

  // The large count keeps the window from cutting off old entries. One transaction can have
  // several lines, such as a send and a receive, and the set folds them into one id.
  auto list = parse(a.Call("listtransactions", "[\"*\", 100000]"));
  std::set<std::string> txids;
  for (const json::Value& e : list.Root().Items()) txids.insert(e.Find("txid")->Text());
  static const consensus::Params params = consensus::RegTestParams();
  std::map<outpoint, std::string> spender;     // by any wallet transaction
  std::map<outpoint, std::string> spentInSet;  // by a confirmed one
  std::map<outpoint, int64_t> mineOut;         // outputs of confirmed ones paying the wallet
  std::map<std::string, bool> isMine;
  for (const std::string& id : txids) {
    auto info = parse(a.Call("gettransaction", std::string("[").append(Q(id)) + "]"));
    const bool confirmed = info.Root().Find("blockhash") != nullptr;
    auto raw = base::HexDecode(info.Root().Find("hex")->Text());
    ASSERT_TRUE(raw.has_value());
    base::Reader rd(*raw);
    auto tx = types::DeserializeTx(rd);
    ASSERT_TRUE(tx.has_value()) << id;
    // Coinbase inputs refer to no real output and look alike across blocks, so recording them
    // would report double spends that do not exist.
    if (!tx->IsCoinbase()) {
      for (const types::TxIn& in : tx->Inputs) {
        const outpoint o{in.Prev.TxID.String(), in.Prev.Index};
        // emplace keeps an existing entry and returns it, so on a clash the message can name both
        // the earlier spender and this one.
        auto [it, fresh] = spender.emplace(o, id);
        EXPECT_TRUE(fresh) << o.first << ":" << o.second << " spent by " << it->second << " and "
                           << id;
        if (confirmed) spentInSet.emplace(o, id);
      }
    }
    // An unconfirmed transaction still takes part in the double-spend check above, but its outputs
    // are not yet held on the chain.
    if (!confirmed) continue;
    for (size_t i = 0; i < tx->Outputs.size(); ++i) {
      auto pkh = consensus::ExtractP2PKH(tx->Outputs[i].ScriptPubKey);
      if (!pkh) continue;
      const std::string text = consensus::EncodeAddress(*pkh, params);
      // The answer is cached per address, since many outputs pay the same one and each question is
      // an RPC round trip.
      if (!isMine.contains(text)) {
        isMine[text] = a.Call("validateaddress", std::string("[").append(Q(text)) + "]").find("\"ismine\":true") !=
                       std::string::npos;
      }
      if (isMine[text]) mineOut[{id, static_cast<int64_t>(i)}] = tx->Outputs[i].Value;
    }
  }
  int64_t held = 0;
  // Spent outputs are removed only after all transactions are read: txids is sorted by id, not by
  // chain order, so a spender may be visited before the transaction it spends.
  for (const auto& [o, value] : mineOut) {
    if (!spentInSet.contains(o)) held += value;
  }
  auto info = parse(a.Call("getwalletinfo"));
  // Immature coinbases are in mineOut like any other confirmed output, so both balance fields are
  // needed to match it.
  const int64_t balance = units(info.Root().Find("balance")->Raw()) +
                          units(info.Root().Find("immature_balance")->Raw());
  EXPECT_EQ(balance, held);
}

TEST(WalletRestart, KilledWhileSending) {
  testproc::TempDir dir;
  const std::string data = dir / "a";
  std::vector<std::string> acked;
  // The fixed seed repeats the same sequence of delays on each run, though where a kill lands
  // among the sends still depends on timing.
  std::mt19937 rng(12345);
  {
    rpcNode a(data, {"-listen=false"});
    const std::string mine = a.Text("getnewaddress");
    // One mature coin: the sends of a round form one chain of dependent
    // payments, each spending the change of the one before.
    ASSERT_THAT(a.Call("generatetoaddress", std::string("[101, ").append(Q(mine)) + "]"), StartsWith("["));
    a.Stop();
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      rpcNode a(data, {"-listen=false"});
      std::mutex mu;
      std::atomic<bool> done{false};
      std::thread sender([&] {
        for (int i = 0; i < 40 && !done; ++i) {
          const std::string r =
              a.Call("sendtoaddress", std::string("[").append(Q(foreignAddr(static_cast<uint8_t>(i)))) + ", 0.1]");
          auto doc = json::Parse(r);
          // Only a JSON string counts as an acknowledged txid. A payment whose reply was lost is
          // not in acked, yet checkWallet still covers it if the wallet lists it.
          if (!doc || !doc->Root().IsString()) break;  // the node is gone
          std::lock_guard lk(mu);
          acked.push_back(doc->Root().Text());
        }
      });
      // Waits 50 to 449 ms, so that the kill can land at different points of the chain of sends.
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
      a.Kill();
      done = true;
      // The join must come before the node object leaves scope, as the thread still uses it, and
      // before checkWallet reads acked without the lock.
      sender.join();
    }
    rpcNode a(data, {"-listen=false"});
    checkWallet(a, acked);
    a.Stop();
  }
  // Without a single acknowledged payment the rounds would pass without having tested the survival
  // of any.
  EXPECT_FALSE(acked.empty());
}

TEST(WalletRestart, RestoredBackupFindsItsCoinsAfterKeypoolRefill) {
  testproc::TempDir dir;
  const int peerPort = testproc::FreePort();
  rpcNode a(dir / "a", {"-port=" + std::to_string(peerPort), "-bind=127.0.0.1", "-dnsseed=false"});
  // The backup knows one key; the original then hands out more.
  const std::string first = a.Text("getnewaddress");
  ASSERT_EQ(a.Call("backupwallet", std::string("[").append(Q(dir / "backup.dat")) + "]"), "null");
  for (int i = 0; i < 3; ++i) {
    const std::string addr = a.Text("getnewaddress");
    ASSERT_THAT(a.Call("generatetoaddress", std::string("[40, ").append(Q(addr)) + "]"), StartsWith("["));
  }
  // These blocks bury the 120 earlier coinbases deep enough to be spent and leave the first key
  // one mature coin, so both the backed-up key and the later ones count in the balance.
  ASSERT_THAT(a.Call("generatetoaddress", std::string("[101, ").append(Q(first)) + "]"), StartsWith("["));
  ASSERT_EQ(a.Text("sendtoaddress", std::string("[").append(Q(foreignAddr(3))) + ", 7]").size(), 64u);
  ASSERT_THAT(a.Call("generatetoaddress", std::string("[1, ").append(Q(foreignAddr(4))) + "]"), StartsWith("["));
  const std::string height = a.Call("getblockcount");
  const std::string balance = a.Call("getbalance");

  std::filesystem::create_directories(dir / "b");
  std::filesystem::copy_file(dir / "backup.dat", dir / "b/wallet.dat");
  rpcNode b(dir / "b", {"-connect=127.0.0.1:" + std::to_string(peerPort), "-listen=false",
                        "-dnsseed=false"});
  // The new node starts with the wallet file but no chain, so balances can be compared only once
  // it has caught up.
  ASSERT_TRUE(eventually([&] { return b.Call("getblockcount") == height; }, 60s))
      << "B is at " << b.Call("getblockcount");
  // The balances must differ before the refill, or the equality below would prove nothing about
  // it.
  EXPECT_NE(b.Call("getbalance"), balance);  // it sees key 0's coins only
  EXPECT_EQ(b.Call("keypoolrefill"), "null");
  // Read with no waiting: the refill has to have found the coins by the time its call returns.
  EXPECT_EQ(b.Call("getbalance"), balance);
  EXPECT_EQ(b.Call("getbalance", "[\"*\", 0]"), a.Call("getbalance", "[\"*\", 0]"));
}

TEST(WalletRestart, PassphraseChangeKeepsALockedWalletLocked) {
  testproc::TempDir dir;
  rpcNode a(dir / "a", {"-listen=false"});
  EXPECT_THAT(a.Call("encryptwallet", "[\"old words\"]"), HasSubstr("wallet encrypted"));
  EXPECT_THAT(a.Call("getwalletinfo"), HasSubstr("\"unlocked_until\":0"));
  EXPECT_EQ(a.Call("walletpassphrasechange", "[\"old words\", \"new words\"]"), "null");
  EXPECT_THAT(a.Call("getwalletinfo"), HasSubstr("\"unlocked_until\":0"));
  // A refused refill shows that the wallet really is locked, beyond what unlocked_until reports;
  // -13 is the locked error and -14 the wrong passphrase.
  EXPECT_THAT(a.Call("keypoolrefill"), StartsWith("error -13 "));
  EXPECT_THAT(a.Call("walletpassphrase", "[\"old words\", 60]"), StartsWith("error -14 "));
  EXPECT_EQ(a.Call("walletpassphrase", "[\"new words\", 60]"), "null");
  EXPECT_EQ(a.Call("walletlock"), "null");
  // The first node object lives until the test ends, so it must be stopped by hand before another
  // process opens the same directory.
  a.Stop();
  // The same after a restart.
  rpcNode again(dir / "a", {"-listen=false"});
  EXPECT_THAT(again.Call("walletpassphrase", "[\"old words\", 60]"), StartsWith("error -14 "));
  EXPECT_EQ(again.Call("walletpassphrase", "[\"new words\", 60]"), "null");
}

}  // namespace
}  // namespace quarlex
