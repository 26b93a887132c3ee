// Raw transactions, the memory pool and the fee estimate through the method
// table, on a real regtest chain whose coinbases the test miner can spend.
#include <gtest/gtest.h>

#include "consensus/script.h"
#include "core/types/varint.h"
#include "internal/base/hex.h"
#include "node/rpc/fees.h"
#include "node/rpc/pool_fixture.h"

namespace quarlex::rpc {
namespace {

using testing::PoolFixture;
namespace ct = chain::testutil;

// Drives the transaction methods through the method table and checks the exact text of their
// answers, errors included. The fixture mines 110 blocks to the test miner's key, so early entries
// of blocks hold coinbases that can be spent and late ones do not. Tests build spends from those
// coinbases, send them with Send or mine them directly with MineTxs, and then compare the answers
// with the state of the pool and chain. A count of accept calls shows whether a transaction really
// entered the pool. Later tests cover a chain without a transaction index and the fee estimate.
class TxTest : public PoolFixture {
 protected:
  void SetUp() override {
    PoolFixture::SetUp();
    // Comes after the base SetUp, which has to provide the pool first.
    pool->OnAccept = [this](const types::Tx&) { ++hooked; };
    blocks = MineWithMiner(110);
  }
  // A spend of the coinbase of blocks[i] back to the miner, paying fee.
  types::Tx SpendCoinbase(size_t i, int64_t fee = 10'000) {
    const ct::Coin cb = miner.CoinbaseOf(blocks[i]);
    // The same i with another fee spends the same output, which makes two conflicting
    // transactions.
    return ct::Spend({cb}, {cb.Value - fee}, miner.Payee());
  }
  // Gives the quoted id on success and "error <code>: <message>" on a refusal.
  std::string Send(const types::Tx& tx) {
    return Do("sendrawtransaction", "[" + Quoted(base::HexEncode(tx.Bytes())) + "]");
  }
  // Mines the transactions into the next block with the test miner.
  void MineTxs(std::vector<types::Tx> txs, int64_t fees) {
    ct::BlockOpts o;
    // Lets the coinbase claim the fees of the included transactions on top of its own value.
    o.extraValue = fees;
    auto b = miner.Mine(chain->Tip()->Hash, std::move(txs), o);
    auto st = chain->ProcessBlock(b);
    ASSERT_TRUE(st) << st.error().Message();
    // Keeps the tip at the end of blocks for later lookups by index.
    blocks.push_back(b);
  }

  std::vector<types::Block> blocks;
  // How often the pool's OnAccept hook ran.
  int hooked = 0;
};

// Follows one transaction from the first send through the pool into a block, and checks at each
// stage what the methods show of it.
TEST_F(TxTest, SendListMineAndResend) {
  const types::Tx tx = SpendCoinbase(0);
  const std::string id = tx.TxID().String();
  EXPECT_EQ(Send(tx), Quoted(id));
  EXPECT_EQ(hooked, 1);
  // Again: success, and the hook does not run again.
  EXPECT_EQ(Send(tx), Quoted(id));
  EXPECT_EQ(hooked, 1);

  // Only the first parameter counts; the text and the number behind it must not cause an error.
  EXPECT_EQ(Do("getrawmempool", "[false, \"extra\", 3]"), "[" + Quoted(id) + "]");
  const std::string verboseList = Do("getrawmempool", "[true]");
  const std::string entry = Field(verboseList, id);
  EXPECT_EQ(Field(entry, "size"), std::to_string(tx.SerializeSize()));
  EXPECT_EQ(Field(entry, "fee"), "0.00010000");
  EXPECT_NE(Field(entry, "time"), "<absent>");

  const std::string info = Do("getmempoolinfo", "[\"ignored\"]");
  // Compared as a whole, so the order of the keys, which is alphabetical, is checked as well.
  EXPECT_EQ(info, "{\"bytes\":" + std::to_string(tx.SerializeSize()) +
                      ",\"loaded\":true,\"maxmempool\":67108864,\"mempoolminfee\":0.00001000,"
                      "\"minrelaytxfee\":0.00001000,\"orphans\":0,\"size\":1,\"usage\":" +
                      std::to_string(tx.SerializeSize()) + "}");

  EXPECT_EQ(Do("getrawtransaction", "[" + Quoted(id) + "]"), Quoted(base::HexEncode(tx.Bytes())));
  const std::string pooled = Do("getrawtransaction", "[" + Quoted(id) + ", true]");
  EXPECT_EQ(Field(pooled, "confirmations"), "0");
  EXPECT_EQ(Field(pooled, "fee"), "0.00010000");
  EXPECT_EQ(Field(pooled, "blockhash"), "<absent>");
  EXPECT_EQ(Field(pooled, "txid"), Quoted(id));
  // Equal to txid; it is also the first key of the plain object, on which the insertion of
  // confirmations and fee relies.
  EXPECT_EQ(Field(pooled, "hash"), Quoted(id));
  EXPECT_EQ(Field(pooled, "size"), std::to_string(tx.SerializeSize()));
  auto vin = json::Parse(Field(pooled, "vin"));
  ASSERT_TRUE(vin.has_value());
  EXPECT_EQ(std::string(vin->Root().Items()[0].Find("txid")->Raw()), Quoted(blocks[0].Txs[0].TxID().String()));
  EXPECT_EQ(std::string(vin->Root().Items()[0].Find("vout")->Raw()), "0");
  auto vout = json::Parse(Field(pooled, "vout"));
  EXPECT_EQ(std::string(vout->Root().Items()[0].Find("scriptPubKey")->Find("type")->Raw()), "\"pubkeyhash\"");
  EXPECT_EQ(std::string(vout->Root().Items()[0].Find("scriptPubKey")->Find("address")->Raw()),
            Quoted(Address(miner.Payee())));

  // Mined: the pool's listener drops it; the index finds it.
  MineTxs({tx}, 10'000);
  EXPECT_EQ(Do("getrawmempool"), "[]");
  const std::string mined = Do("getrawtransaction", "[" + Quoted(id) + ", 1, \"ignored\"]");
  EXPECT_EQ(Field(mined, "confirmations"), "1");
  EXPECT_EQ(Field(mined, "blockhash"), Quoted(chain->Tip()->Hash.String()));
  EXPECT_EQ(Field(mined, "time"), std::to_string(chain->Tip()->Header.Time));
  EXPECT_EQ(Field(mined, "blocktime"), std::to_string(chain->Tip()->Header.Time));
  // The fee was known from the pool entry, which is gone now.
  EXPECT_EQ(Field(mined, "fee"), "<absent>");
  MineWithMiner(1);
  // One block on top of the containing one makes two confirmations.
  EXPECT_EQ(Field(Do("getrawtransaction", "[" + Quoted(id) + ", 1]"), "confirmations"), "2");
  EXPECT_EQ(Send(tx), "error -27: Transaction already in block chain");
  // Neither the mining nor the refused resend counts as a new accept.
  EXPECT_EQ(hooked, 1);
  // A coinbase in a block: its input shows coinbase and sequence only.
  const std::string cb = Do("getrawtransaction", "[" + Quoted(blocks[5].Txs[0].TxID().String()) + ", true]");
  auto cbIn = json::Parse(Field(cb, "vin"));
  ASSERT_TRUE(cbIn.has_value());
  EXPECT_EQ(cbIn->Root().Items()[0].Members().size(), 2u);
  EXPECT_NE(cbIn->Root().Items()[0].Find("coinbase"), nullptr);
}

// Sends one good transaction and then five bad ones, each refused for another reason; pool and
// hook count must still show just the first.
TEST_F(TxTest, RefusalsLeaveThePoolAsItWas) {
  const types::Tx first = SpendCoinbase(1);
  ASSERT_EQ(Send(first), Quoted(first.TxID().String()));
  // Same input, other output: a double spend of a pooled input.
  const types::Tx conflict = SpendCoinbase(1, 20'000);
  // rfind with position 0 tests for a prefix, since the pool may add details after the reason.
  EXPECT_EQ(Send(conflict).rfind("error -26: txn-mempool-conflict", 0), 0u);
  // An output that does not exist.
  const ct::Coin ghost{types::OutPoint{types::Hash{}, 7}, 1'000'000, miner.Payee().Script};
  const types::Tx missing = ct::Spend({ghost}, {900'000}, miner.Payee());
  EXPECT_EQ(Send(missing), "error -25: bad-txns-inputs-missingorspent");
  // A transaction sent by RPC with unknown inputs is refused outright and not kept as an orphan.
  EXPECT_FALSE(pool->HaveOrphan(missing.TxID()));
  // Below the fee floor.
  const types::Tx cheap = SpendCoinbase(2, 0);
  EXPECT_EQ(Send(cheap).rfind("error -26: min relay fee not met", 0), 0u);
  // A coinbase too young to spend.
  const types::Tx young = SpendCoinbase(101);
  const std::string youngAnswer = Send(young);
  EXPECT_EQ(youngAnswer.rfind("error -26: ", 0), 0u) << youngAnswer;
  // Non-standard output script.
  const ct::Coin cb3 = miner.CoinbaseOf(blocks[3]);
  types::Tx odd = ct::Spend({cb3}, {cb3.Value - 10'000}, miner.Payee());
  odd.Outputs[0].ScriptPubKey = {0x51};
  // Signed anew after the output was changed, so that the refusal is about the script and not
  // about a stale signature.
  ct::SignAll(odd, {cb3.Script}, miner.Payee());
  const std::string oddAnswer = Send(odd);
  EXPECT_EQ(oddAnswer.rfind("error -26: non-standard", 0), 0u) << oddAnswer;
  EXPECT_EQ(pool->Info().Count, 1u);
  EXPECT_EQ(hooked, 1);
}

// Malformed input must be turned away by the parameter checks and the decoder, before anything
// reaches the pool.
TEST_F(TxTest, DecodeFailures) {
  const types::Tx tx = SpendCoinbase(4);
  const std::string hex = base::HexEncode(tx.Bytes());
  // Declares 2^20 + 1 inputs and holds none.
  base::Writer huge;
  huge.WriteU32(1);
  // That is 1048577 inputs announced with no bytes behind them; the decoder has to fail and not
  // believe the count.
  types::WriteVarInt(huge, (1 << 20) + 1);
  const std::string hugeHex = base::HexEncode(huge.Take());
  struct row {
    std::string param;
    std::string want;
  };
  // In order: empty text, an odd number of digits, letters that are not hex, two bytes missing at
  // the end, one byte too many, the false input count, and a number in place of a string.
  const row rows[] = {
      {"\"\"", "error -22: TX decode failed"},
      {Quoted(hex.substr(1)), "error -22: TX decode failed"},
      {"\"zz\"", "error -22: TX decode failed"},
      {Quoted(hex.substr(0, hex.size() - 4)), "error -22: TX decode failed"},
      {Quoted(hex + "00"), "error -22: TX decode failed"},
      {Quoted(hugeHex), "error -22: TX decode failed"},
      {"7", "error -3: parameter 1 must be a string"},
  };
  for (const auto& r : rows) EXPECT_EQ(Do("sendrawtransaction", "[" + r.param + "]"), r.want) << r.param;
  EXPECT_EQ(Do("sendrawtransaction"), "error -1: wrong number of parameters; usage: sendrawtransaction hexstring");
  EXPECT_EQ(pool->Info().Count, 0u);

  // The length of the hash is checked before any lookup, while a well-formed but unknown hash gets
  // as far as -5.
  EXPECT_EQ(Do("getrawtransaction", "[\"abcd\"]"), "error -8: hash must be 64 hex characters");
  EXPECT_EQ(Do("getrawtransaction", "[" + Quoted(std::string(64, 'e')) + "]"),
            "error -5: No such mempool or blockchain transaction");
  EXPECT_EQ(Do("getrawtransaction"),
            "error -1: wrong number of parameters; usage: getrawtransaction txid [verbose=false] [blockhash]");
}

TEST_F(TxTest, SideBranchAndUnindexed) {
  // A transaction mined only into a block of a side branch.
  const types::Tx tx = SpendCoinbase(6);
  ct::BlockOpts o;
  o.extraValue = 10'000;
  // Sets this block apart from the others the miner makes.
  o.tag = 9;
  auto side = miner.Mine(blocks[108].Hash(), {tx}, o);  // a sibling of the tip
  ASSERT_TRUE(chain->ProcessBlock(side));
  // The case only means something while the block stays off the main chain; had it become the tip,
  // the lookup below would succeed.
  ASSERT_FALSE(chain->InMainChain(side.Hash()));
  EXPECT_EQ(Do("getrawtransaction", "[" + Quoted(tx.TxID().String()) + "]"),
            "error -5: No such mempool or blockchain transaction");
  // The same lookup of a main-chain transaction succeeds.
  EXPECT_EQ(Do("getrawtransaction", "[" + Quoted(blocks[3].Txs[0].TxID().String()) + "]"),
            Quoted(base::HexEncode(blocks[3].Txs[0].Bytes())));
}

class NoIndexTest : public PoolFixture {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which opens the chain with these options.
    openOpts.NoTxIndex = true;
    PoolFixture::SetUp();
  }
};

// The block is stored and on the main chain, yet without the index its transactions cannot be
// found by id.
TEST_F(NoIndexTest, ConfirmedTransactionsAreUnknown) {
  auto blocks = MineWithMiner(3);
  EXPECT_FALSE(chain->TxIndexEnabled());
  EXPECT_EQ(Do("getrawtransaction", "[" + Quoted(blocks[1].Txs[0].TxID().String()) + ", true]"),
            "error -5: No such mempool or blockchain transaction");
}

// The pool is empty here, so each valid target gives the minimum rate. The rows cover both ends of
// the range, one step outside each, a number given as text, and values of the wrong type.
TEST_F(TxTest, ConfTargets) {
  struct row {
    std::string params;
    std::string want;
  };
  const row rows[] = {
      {"[1]", "{\"blocks\":1,\"feerate\":0.00001000}"},
      {"[1008, \"economical\"]", "{\"blocks\":1008,\"feerate\":0.00001000}"},
      {"[\"6\"]", "{\"blocks\":6,\"feerate\":0.00001000}"},
      {"[0]", "error -8: Invalid conf_target, must be between 1 and 1008"},
      {"[1009]", "error -8: Invalid conf_target, must be between 1 and 1008"},
      {"[-1]", "error -8: Invalid conf_target, must be between 1 and 1008"},
      {"[\"soon\"]", "error -3: parameter 1 must be an integer"},
      {"[1.5]", "error -3: parameter 1 must be an integer"},
      {"[true]", "error -3: parameter 1 must be a number"},
      {"[]", "error -1: wrong number of parameters; usage: estimatesmartfee conf_target "
             "[\"economical\"|\"conservative\"]"},
  };
  for (const auto& r : rows) EXPECT_EQ(Do("estimatesmartfee", r.params), r.want) << r.params;
}

// Fills the pool past one block and compares the partitioning search with a plain sort and running
// sum.
TEST_F(TxTest, EstimateCrossesTheBlockBudget) {
  // 22 large transactions of about 95 kB each, of distinct fee rates: the
  // pool holds more than one block's 1,980,000 bytes.
  constexpr int kTxs = 22;
  constexpr int kOuts = 2700;
  const ct::Key& key = miner.Payee();
  const ct::Coin cb = miner.CoinbaseOf(blocks[7]);
  // Cuts one coinbase into 22 equal coins, so that the large transactions do not depend on each
  // other. The 1000 held back from each pays for the split.
  std::vector<int64_t> split(kTxs, cb.Value / kTxs - 1000);
  const types::Tx fan = ct::Spend({cb}, split, key);
  // The fee is the coin's value less all outputs, which includes the remainder of the division.
  MineTxs({fan}, cb.Value - (cb.Value / kTxs - 1000) * kTxs);
  struct entry {
    int64_t rate, size;
  };
  std::vector<entry> entries;
  for (int i = 0; i < kTxs; ++i) {
    const ct::Coin coin{types::OutPoint{fan.TxID(), static_cast<uint32_t>(i)}, split[static_cast<size_t>(i)], key.Script};
    // 7 and 22 share no factor, so i * 7 % 22 takes each value from 0 to 21 once: 0, 7, 14, 21, 6
    // and so on. The fees run from 100000 to 877000, all different and out of order.
    const int64_t fee = 100'000 + 37'000 * ((i * 7) % kTxs);
    std::vector<int64_t> outs(kOuts, (coin.Value - fee) / kOuts);
    types::Tx big = ct::Spend({coin}, outs, key);
    // The division leaves up to 2699 units over, which no output takes, so the fee paid can exceed
    // the one asked for.
    const int64_t paid = coin.Value - (coin.Value - fee) / kOuts * kOuts;
    auto d = pool->Accept(big);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->Fee, paid);
    entries.push_back({d->FeeRate(), d->Size});
  }
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.rate > b.rate; });
  // Works on the list sorted by falling rate and stops at the first entry that takes the total
  // past the budget.
  auto expectFor = [&](int64_t target) {
    int64_t total = 0;
    for (const auto& e : entries) {
      total += e.size;
      if (total > target * 1'980'000) return std::max<int64_t>(e.rate + 1, 1000);
    }
    return int64_t{1000};
  };
  // Makes sure the pool really overfills one block; at the floor rate the comparison below would
  // prove little.
  EXPECT_GT(expectFor(1), 1000);
  EXPECT_EQ(estimateFeeRate(pool.get(), 1), expectFor(1));
  EXPECT_EQ(estimateFeeRate(pool.get(), 2), 1000);  // everything fits in two blocks
  EXPECT_EQ(estimateFeeRate(nullptr, 1), 1000);
  const int64_t r = expectFor(1);
  EXPECT_EQ(Field(Do("estimatesmartfee", "[1]"), "feerate"),
            base::Sprintf("0.%08d", r));
}

}  // namespace
}  // namespace quarlex::rpc
