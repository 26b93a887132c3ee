// A transaction signed outside the node goes in through quarlex-cli, is
// listed, mined and reported as confirmed, on a running regtest quarlexd.
#include <gtest/gtest.h>

#include <csignal>

#include "consensus/address.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "core/types/tx.h"
#include "internal/base/hex.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"
#include "node/chain/testutil/miner.h"
#include "node/rpc/cli_test_util.h"

namespace quarlex {
namespace {

using namespace std::chrono_literals;
namespace ct = chain::testutil;

// Runs the real daemon and command line program as separate processes, at paths fixed when the
// test is built. The fixture gives each test a fresh data directory and RPC port, and the test
// speaks to the node only through Cli. It mines to a key it holds itself, fetches the coinbase
// back as hex, signs a spend locally and hands that in. The same transaction is then looked up in
// the pool and again after a block, since the answers must differ between the two.
const std::string daemonBin = QUARLEXD_PATH;
const std::string cliBin = QUARLEX_CLI_PATH;
using rpc::testing::FieldText;

class TxE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chosen before the start because the daemon and each Cli call must be given the same port.
    port = testproc::FreePort();
    auto p = testproc::StartDaemon(daemonBin, dir / "data",
                                   {"-listen=false", "-nowallet", "-rpcport=" + std::to_string(port)});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    node = std::move(*p);
    // The process exists before its RPC server listens; a Cli call made earlier could find nobody
    // there.
    ASSERT_TRUE(testproc::WaitForText(dir / "data/debug.log", "rpc: listening", 30s));
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then there may be no process to stop.
    if (node) {
      node->Signal(SIGTERM);
      // The exit code is part of the test: a node that crashes or hangs on SIGTERM fails it.
      EXPECT_EQ(node->Wait(60s), 0);
    }
  }
  // quarlex-cli with the node's cookie: its output without the final line
  // end, or "error <code>: <message>" for an error answer.
  std::string Cli(std::vector<std::string> args) {
    // The options go in front, so the method name and its arguments stay last and in order.
    args.insert(args.begin(), {"-regtest", "-datadir", dir / "data", "-rpcport", std::to_string(port)});
    return rpc::testing::CliText(testproc::Run(cliBin, args));
  }

  // Declared before node and so destroyed after it: the directory outlives the process object that
  // uses it.
  testproc::TempDir dir;
  int port = 0;
  std::unique_ptr<testproc::Process> node;
};

TEST_F(TxE2E, SignedOutsideSentListedMinedConfirmed) {
  const consensus::Params params = consensus::RegTestParams();
  const ct::Key key = ct::MakeKey(11);
  const std::string addr = consensus::EncodeAddress(*consensus::ExtractP2PKH(key.Script), params);

  // Puts 100 blocks on top of the first one, so that its coinbase is old enough for the pool to
  // take a spend of it.
  auto mined = json::Parse(Cli({"generatetoaddress", "101", addr}));
  ASSERT_TRUE(mined.has_value());
  ASSERT_EQ(mined->Root().Items().size(), 101u);
  const std::string first = mined->Root().Items()[0].Text();

  // The first coinbase, found through the node.
  const std::string block = Cli({"getblock", first});
  auto txs = json::Parse(FieldText(block, "tx"));
  ASSERT_TRUE(txs.has_value()) << block;
  const std::string cbid = txs->Root().Items()[0].Text();
  auto cbBytes = base::HexDecode(Cli({"getrawtransaction", cbid}));
  ASSERT_TRUE(cbBytes.has_value());
  base::Reader rd(*cbBytes);
  auto coinbase = types::DeserializeTx(rd);
  ASSERT_TRUE(coinbase.has_value());
  // The local key can only sign for this output if the node really paid to its script.
  ASSERT_EQ(coinbase->Outputs[0].ScriptPubKey, key.Script);

  // Signed here, outside the node.
  const ct::Coin coin{types::OutPoint{coinbase->TxID(), 0}, coinbase->Outputs[0].Value, key.Script};
  // The fee is whatever the output leaves over: 25000 units, shown below as 0.00025000.
  const types::Tx spend = ct::Spend({coin}, {coin.Value - 25'000}, key);
  const std::string id = spend.TxID().String();
  const std::string hex = base::HexEncode(spend.Bytes());

  EXPECT_EQ(Cli({"sendrawtransaction", hex}), id);
  EXPECT_EQ(Cli({"sendrawtransaction", hex}), id);  // already in the pool: success
  auto pooled = json::Parse(Cli({"getrawmempool"}));
  ASSERT_TRUE(pooled.has_value());
  ASSERT_EQ(pooled->Root().Items().size(), 1u);
  EXPECT_EQ(pooled->Root().Items()[0].Text(), id);
  const std::string info = Cli({"getmempoolinfo"});
  EXPECT_EQ(FieldText(info, "size"), "1");
  EXPECT_EQ(FieldText(info, "bytes"), std::to_string(spend.SerializeSize()));
  const std::string inPool = Cli({"getrawtransaction", id, "true"});
  EXPECT_EQ(FieldText(inPool, "confirmations"), "0");
  EXPECT_EQ(FieldText(inPool, "fee"), "0.00025000");
  EXPECT_EQ(FieldText(inPool, "blockhash"), "<absent>");
  // One small transaction does not fill a block, so the estimate stays at the floor.
  EXPECT_EQ(FieldText(Cli({"estimatesmartfee", "1"}), "feerate"), "0.00001000");

  // The new block must pick the transaction up from the pool; nothing else hands it over.
  auto next = json::Parse(Cli({"generatetoaddress", "1", addr}));
  ASSERT_TRUE(next.has_value());
  const std::string tip = next->Root().Items()[0].Text();
  const std::string confirmed = Cli({"getrawtransaction", id, "1"});
  EXPECT_EQ(FieldText(confirmed, "confirmations"), "1");
  EXPECT_EQ(FieldText(confirmed, "blockhash"), tip);
  // The fee is added only to the answer for a pooled transaction.
  EXPECT_EQ(FieldText(confirmed, "fee"), "<absent>");
  EXPECT_EQ(Cli({"getrawmempool"}), "[]");
  EXPECT_EQ(Cli({"sendrawtransaction", hex}), "error -27: Transaction already in block chain");
  // One byte too many fails in decoding, before the pool is asked, hence -22 and not the -27
  // above.
  EXPECT_EQ(Cli({"sendrawtransaction", hex + "00"}), "error -22: TX decode failed");
}

}  // namespace
}  // namespace quarlex
