// The wallet over JSON-RPC in a running quarlexd: an address, mined coins,
// a payment with its fee in the history, and the locked wallet refusing to
// pay until it is unlocked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "node/wallet/rpc_node_test_util.h"

namespace quarlex {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using walletrpc::eventually;
using walletrpc::Q;
using walletrpc::rpcNode;

// One node plays both payer and payee, so a single payment yields a send and a receive line. The
// locking steps come last because they change what the wallet will do for the calls after them.
TEST(WalletRPCDaemon, PaymentHistoryAndLocking) {
  testproc::TempDir dir;
  rpcNode a(dir / "a", {"-listen=false"});
  const std::string mine = a.Text("getnewaddress", "[\"mining\"]");
  ASSERT_FALSE(mine.empty());
  ASSERT_THAT(a.Call("generatetoaddress", "[101, " + Q(mine) + "]"), ::testing::StartsWith("["));
  // Each of the 101 blocks brings one coinbase to the wallet, hence 101 transactions.
  EXPECT_THAT(a.Call("getwalletinfo"), HasSubstr("\"txcount\":101"));
  // The first coinbase is mature: one spendable coin of the 101.
  const std::string balance = a.Call("getbalance");
  ASSERT_NE(balance, "0.00000000");
  // A payment to one of the wallet's own addresses, labelled apart.
  const std::string other = a.Text("getnewaddress", "[\"other\"]");
  const std::string txid = a.Text("sendtoaddress", "[" + Q(other) + ", 1.5]");
  ASSERT_EQ(txid.size(), 64u) << txid;
  ASSERT_THAT(a.Call("generatetoaddress", "[1, " + Q(mine) + "]"), ::testing::StartsWith("["));
  const std::string tx = a.Call("gettransaction", "[" + Q(txid) + "]");
  EXPECT_THAT(tx, HasSubstr("\"confirmations\":1,"));
  // The substrings rely on the fixed key order of the reply. The fee is negative like the sent
  // amount: 0.00001000 is 1000 base units.
  EXPECT_THAT(tx, HasSubstr("\"category\":\"send\",\"fee\":-0.00001000"));
  EXPECT_THAT(tx, HasSubstr("\"amount\":1.50000000,\"category\":\"receive\",\"label\":\"other\""));
  const std::string others = a.Call("listtransactions", "[\"other\"]");
  // The blockhash key follows the amount directly only for a confirmed entry, so this match also
  // shows that the payment was mined.
  EXPECT_THAT(others, HasSubstr("\"amount\":1.50000000,\"blockhash\""));
  EXPECT_THAT(others, HasSubstr("\"category\":\"receive\""));

  // Encrypted, the wallet refuses to pay until unlocked, and locks again.
  EXPECT_THAT(a.Call("encryptwallet", "[\"open sesame\"]"), HasSubstr("wallet encrypted"));
  // Encrypting leaves the wallet locked at once, with no walletlock call.
  EXPECT_THAT(a.Call("sendtoaddress", "[" + Q(other) + ", 0.1]"), ::testing::StartsWith("error -13 "));
  // rfind with position 0 can match only at the start, so a result of 0 means the reply begins
  // with this error.
  EXPECT_EQ(a.Call("walletpassphrase", "[\"wrong\", 60]").rfind("error -14 ", 0), 0u);
  EXPECT_EQ(a.Call("walletpassphrase", "[\"open sesame\", 60]"), "null");
  EXPECT_EQ(a.Text("sendtoaddress", "[" + Q(other) + ", 0.1]").size(), 64u);
  // Locking by hand ends the 60 seconds early, so the refusal below does not depend on the timeout
  // running out.
  EXPECT_EQ(a.Call("walletlock"), "null");
  EXPECT_THAT(a.Call("sendtoaddress", "[" + Q(other) + ", 0.1]"), ::testing::StartsWith("error -13 "));
  EXPECT_THAT(a.Call("getwalletinfo"), HasSubstr("\"unlocked_until\":0,"));
}

TEST(WalletRPCDaemon, PaymentBetweenTwoNodes) {
  testproc::TempDir dir;
  const int peerPort = testproc::FreePort();
  // This node listens on a free loopback port and the other one dials it; that link carries both
  // the blocks and the payments.
  rpcNode a(dir / "a", {"-port=" + std::to_string(peerPort), "-bind=127.0.0.1", "-dnsseed=false"});
  rpcNode b(dir / "b", {"-connect=127.0.0.1:" + std::to_string(peerPort), "-listen=false",
                        "-dnsseed=false"});
  const std::string addrA = a.Text("getnewaddress");
  const std::string addrB = b.Text("getnewaddress");
  ASSERT_FALSE(addrA.empty());
  ASSERT_FALSE(addrB.empty());
  ASSERT_THAT(a.Call("generatetoaddress", "[101, " + Q(addrA) + "]"), ::testing::StartsWith("["));
  // The payment waits until both nodes share the chain, so that B can check the coin it spends, a
  // coinbase from A's blocks.
  ASSERT_TRUE(eventually([&] { return b.Call("getblockcount") == "101"; }, 60s))
      << "B is at " << b.Call("getblockcount");

  const std::string txid = a.Text("sendtoaddress", "[" + Q(addrB) + ", 1.5]");
  ASSERT_EQ(txid.size(), 64u);
  EXPECT_TRUE(eventually(
      [&] { return b.Call("getrawmempool").find(txid) != std::string::npos; }, 30s))
      << b.Call("getrawmempool");
  // B's wallet saw it arrive.
  EXPECT_THAT(b.Call("gettransaction", "[" + Q(txid) + "]"), HasSubstr("\"confirmations\":0,"));

  ASSERT_THAT(a.Call("generatetoaddress", "[1, " + Q(addrA) + "]"), ::testing::StartsWith("["));
  ASSERT_TRUE(eventually([&] { return b.Call("getblockcount") == "102"; }, 60s));
  // All block rewards went to A, so B's balance is exactly the one payment, with the fee borne by
  // the sender.
  EXPECT_EQ(b.Call("getbalance"), "1.50000000");
  const std::string received = b.Call("listtransactions");
  EXPECT_THAT(received, HasSubstr("\"amount\":1.50000000,\"blockhash\""));
  EXPECT_THAT(received, HasSubstr("\"category\":\"receive\""));
  EXPECT_THAT(received, HasSubstr("\"txid\":\"" + txid + "\""));
  const std::string sent = a.Call("gettransaction", "[" + Q(txid) + "]");
  // The net amount leaves the fee out: A reports -1.5 here and the -0.00001000 in a field of its
  // own.
  EXPECT_THAT(sent, HasSubstr("\"amount\":-1.50000000,\"blockhash\":"));
  EXPECT_THAT(sent, HasSubstr("\"blockheight\":102,"));
  EXPECT_THAT(sent, HasSubstr("\"confirmations\":1,"));
  EXPECT_THAT(sent, HasSubstr("\"address\":\"" + addrB +
                              "\",\"amount\":-1.50000000,\"category\":\"send\",\"fee\":-0.00001000"));

  // A's wallet encrypted: -13 until unlocked, then again after walletlock.
  EXPECT_THAT(a.Call("encryptwallet", "[\"two nodes\"]"), HasSubstr("wallet encrypted"));
  EXPECT_THAT(a.Call("sendtoaddress", "[" + Q(addrB) + ", 0.25]"), ::testing::StartsWith("error -13 "));
  EXPECT_EQ(a.Call("walletpassphrase", "[\"two nodes\", 60]"), "null");
  const std::string second = a.Text("sendtoaddress", "[" + Q(addrB) + ", 0.25]");
  EXPECT_EQ(second.size(), 64u);
  EXPECT_EQ(a.Call("walletlock"), "null");
  EXPECT_THAT(a.Call("sendtoaddress", "[" + Q(addrB) + ", 0.25]"), ::testing::StartsWith("error -13 "));
  // Relay takes time, hence the polling. Locking A's wallet again stops new payments but does not
  // hold back the one already made.
  EXPECT_TRUE(eventually(
      [&] { return b.Call("getrawmempool").find(second) != std::string::npos; }, 30s));
}

// With -nowallet the wallet methods answer as unknown, while validateaddress still works and
// reports a malformed address as a result, not as an error.
TEST(WalletRPCDaemon, NodeWithoutWallet) {
  testproc::TempDir dir;
  rpcNode n(dir / "n", {"-listen=false", "-nowallet"});
  EXPECT_EQ(n.Call("getnewaddress"), "error -32601 Method not found (wallet disabled)");
  EXPECT_THAT(n.Call("validateaddress", "[\"x\"]"), HasSubstr("\"isvalid\":false"));
}

}  // namespace
}  // namespace quarlex
