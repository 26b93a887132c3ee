// Block connection with its signature checks spread over threads: the
// outcome must be the one-thread outcome, failure for failure and byte for
// byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "consensus/p2pkh.h"
#include "internal/base/format.h"
#include "node/chain/chain_test_util.h"
#include "node/chain/input_checks.h"

namespace quarlex::chain {
namespace {

using testutil::ChainFixture;
using testutil::Coin;
using testutil::Key;

constexpr int kCoins = 320;

// A chain with kCoins spendable outputs of one fan-out transaction.
class ParallelConnectTest : public ChainFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Open());
    prefix = miner.MineChain(params.GenesisHash, 101);
    const Coin cb = miner.CoinbaseOf(prefix[0]);
    std::vector<int64_t> values(kCoins, cb.Value / (kCoins + 1));
    types::Tx fan = testutil::Spend({cb}, values, miner.Payee());
    for (uint32_t i = 0; i < kCoins; ++i) {
      coins.push_back(Coin{types::OutPoint{fan.TxID(), i}, values[i], miner.Payee().Script});
    }
    prefix.push_back(miner.Mine(prefix.back().Hash(), {fan}, testutil::Tagged(1)));
    Submit(prefix);
  }

  types::Tx spend(const Coin& c, int64_t delta = -1000) {
    return testutil::Spend({c}, {c.Value + delta}, miner.Payee());
  }
  // A spend whose signature no longer covers the transaction.
  types::Tx badSig(const Coin& c, int64_t delta = -1000) {
    types::Tx tx = spend(c, delta - 1);
    tx.Outputs[0].Value += 1;
    return tx;
  }

  std::vector<types::Block> prefix;
  std::vector<Coin> coins;
};

// Each case is a block of one-input spends (two inputs where noted); the
// expected message is the one a check of every input in order gives.
TEST_F(ParallelConnectTest, FirstFailingInputInBlockOrderWins) {
  struct failCase {
    std::string name;
    // Builds the transactions; returns the expected error text.
    std::function<std::string(std::vector<types::Tx>&)> build;
  };
  const Key& key = miner.Payee();
  auto fill = [&](std::vector<types::Tx>& txs, size_t n) {
    for (size_t i = txs.size(); i < n; ++i) txs.push_back(spend(coins[i]));
  };
  const std::vector<failCase> cases = {
      {"bad signatures at several positions",
       [&](std::vector<types::Tx>& txs) {
         std::string want;
         for (size_t i = 0; i < 300; ++i) {
           const bool bad = i == 40 || i == 150 || i == 260;
           txs.push_back(bad ? badSig(coins[i]) : spend(coins[i]));
           if (i == 40) want = base::Sprintf("tx %s input 0: %v", txs.back().TxID(),
                                             consensus::ErrSigVerify);
         }
         return want;
       }},
      {"a missing output before the first bad signature",
       [&](std::vector<types::Tx>& txs) {
         fill(txs, 30);
         Coin ghost{types::OutPoint{types::Hash{0x42}, 7}, 1000, key.Script};
         txs.push_back(spend(ghost, -100));
         const std::string want = base::Sprintf("tx %s spends missing or spent output %s:%d",
                                                txs.back().TxID(), ghost.Out.TxID, 7);
         fill(txs, 40);
         txs.push_back(badSig(coins[40]));
         fill(txs, 300);
         return want;
       }},
      {"a bad signature before a missing output and a double spend",
       [&](std::vector<types::Tx>& txs) {
         fill(txs, 40);
         txs.push_back(badSig(coins[40]));
         const std::string want =
             base::Sprintf("tx %s input 0: %v", txs.back().TxID(), consensus::ErrSigVerify);
         fill(txs, 200);
         txs.push_back(spend(Coin{types::OutPoint{types::Hash{0x43}, 0}, 1000, key.Script}, -1));
         txs.push_back(spend(coins[5], -2000));
         fill(txs, 300);
         return want;
       }},
      {"the second input of a two-input transaction",
       [&](std::vector<types::Tx>& txs) {
         fill(txs, 50);
         types::Tx two = testutil::Spend({coins[50], coins[51]},
                                         {coins[50].Value + coins[51].Value - 1000}, key);
         // Re-sign only the first input after a change: the second no longer matches.
         two.Outputs[0].Value -= 1;
         two.Inputs[0].ScriptSig =
             *consensus::SignP2PKH(two, 0, coins[50].Script, key.Priv);
         txs.push_back(two);
         const std::string want =
             base::Sprintf("tx %s input 1: %v", two.TxID(), consensus::ErrSigVerify);
         for (size_t i = 52; i < 300; ++i) txs.push_back(i == 90 ? badSig(coins[i]) : spend(coins[i]));
         return want;
       }},
      {"a bad signature on an output made earlier in the block",
       [&](std::vector<types::Tx>& txs) {
         fill(txs, 60);
         const types::Tx& parent = txs[59];
         Coin made{types::OutPoint{parent.TxID(), 0}, parent.Outputs[0].Value, key.Script};
         txs.push_back(badSig(made));
         const std::string want =
             base::Sprintf("tx %s input 0: %v", txs.back().TxID(), consensus::ErrSigVerify);
         for (size_t i = 61; i < 300; ++i) txs.push_back(i == 250 ? badSig(coins[i]) : spend(coins[i]));
         return want;
       }},
      {"a bad signature on a transaction that also spends too much",
       [&](std::vector<types::Tx>& txs) {
         fill(txs, 20);
         txs.push_back(badSig(coins[20], +5));
         const std::string want =
             base::Sprintf("tx %s input 0: %v", txs.back().TxID(), consensus::ErrSigVerify);
         fill(txs, 300);
         return want;
       }},
      {"spending too much before a bad signature",
       [&](std::vector<types::Tx>& txs) {
         fill(txs, 20);
         txs.push_back(spend(coins[20], +5));
         const std::string want =
             base::Sprintf("tx %s spends more than its inputs", txs.back().TxID());
         txs.push_back(badSig(coins[21]));
         fill(txs, 300);
         return want;
       }},
  };
  const types::Hash tip = prefix.back().Hash();
  uint32_t tag = 100;
  for (const failCase& c : cases) {
    std::vector<types::Tx> txs;
    const std::string want = c.build(txs);
    // Every thread count sees a block of its own (a failed block is
    // remembered as invalid); each block holds the same transactions.
    for (int threads : {1, 2, 8, defaultCheckThreads()}) {
      chain->SetCheckThreads(threads);
      const types::Block b = miner.Mine(tip, txs, testutil::Tagged(++tag));
      auto s = chain->ProcessBlock(b);
      ASSERT_FALSE(s) << c.name << " threads " << threads;
      EXPECT_EQ(s.error().Message(), base::Sprintf("block %s: %s", b.Hash(), want))
          << c.name << " threads " << threads;
      EXPECT_EQ(BanScore(s.error()), 100) << c.name;
      // Nothing of the failed block was applied.
      EXPECT_EQ(chain->Tip()->Hash, tip) << c.name;
      EXPECT_EQ(chain->Utxo().Tip().first, tip) << c.name;
      EXPECT_TRUE(chain->Utxo().Get(coins[0].Out).has_value()) << c.name;
    }
  }
}

// The same valid blocks on one thread and on many: the same unspent set and
// the same undo bytes.
TEST_F(ParallelConnectTest, ValidBlocksMatchTheOneThreadResult) {
  const Key& key = miner.Payee();
  std::vector<types::Tx> first, second;
  for (size_t i = 0; i < 200; ++i) first.push_back(spend(coins[i]));
  // Chains of spends inside one block, and a two-input spend.
  for (size_t i = 0; i < 50; ++i) {
    const types::Tx& p = first[i];
    first.push_back(spend(Coin{types::OutPoint{p.TxID(), 0}, p.Outputs[0].Value, key.Script}));
  }
  first.push_back(testutil::Spend({coins[200], coins[201]},
                                  {coins[200].Value, coins[201].Value - 5000}, key));
  for (size_t i = 202; i < kCoins; ++i) second.push_back(spend(coins[i], -3));
  const types::Block b1 = miner.Mine(prefix.back().Hash(), first, testutil::Tagged(7));
  const types::Block b2 = miner.Mine(b1.Hash(), second, testutil::Tagged(8));

  chain->SetCheckThreads(1);
  Submit({b1, b2});
  const auto serialSet = UtxoList();
  const auto undo1 = chain->Store().GetUndo(b1.Hash());
  const auto undo2 = chain->Store().GetUndo(b2.Hash());
  ASSERT_TRUE(undo1 && undo2);

  for (int threads : {2, 8, defaultCheckThreads()}) {
    testutil::TempDir other;
    Options opt;
    opt.NoSync = true;
    auto c = Chain::OpenWithOptions(other.Path(), params, log, opt);
    ASSERT_TRUE(c);
    (*c)->SetNow([this] { return now; });
    (*c)->SetCheckThreads(threads);
    for (const auto& b : prefix) ASSERT_TRUE((*c)->ProcessBlock(b));
    ASSERT_TRUE((*c)->ProcessBlock(b1));
    ASSERT_TRUE((*c)->ProcessBlock(b2));
    std::vector<std::pair<types::OutPoint, store::UtxoEntry>> set;
    (*c)->Utxo().ForEach(
        [&](const types::OutPoint& o, const store::UtxoEntry& e) { set.emplace_back(o, e); });
    std::sort(set.begin(), set.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(set, serialSet) << threads;
    EXPECT_EQ((*c)->Store().GetUndo(b1.Hash()), undo1) << threads;
    EXPECT_EQ((*c)->Store().GetUndo(b2.Hash()), undo2) << threads;
    ASSERT_TRUE((*c)->Close());
  }
}

// The pool alone: every index runs exactly once per call, on the workers and
// the caller, for sizes around the take size; after Stop the caller runs
// everything itself.
TEST(InputCheckPool, RunsEveryIndexOnce) {
  inputCheckPool pool(6);
  std::mt19937 rng(11);
  const std::thread::id caller = std::this_thread::get_id();
  for (int round = 0; round < 300; ++round) {
    const size_t n = round < 20 ? static_cast<size_t>(round) : 1 + rng() % 2000;
    std::vector<std::atomic<int>> seen(n);
    pool.ForEach(n, [&](size_t i) { seen[i].fetch_add(1); });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << round << " " << i;
  }
  // The workers take part: the caller's items wait until another thread has
  // run one, so a call on the caller alone never gets past its first item
  // (until the deadline, which fails the test). Waiting on that, rather than
  // counting which thread happened to run what, holds however late the
  // workers are scheduled on a loaded machine.
  {
    std::atomic<bool> byWorker{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::atomic<int>> seen(200);
    pool.ForEach(seen.size(), [&](size_t i) {
      seen[i].fetch_add(1);
      if (std::this_thread::get_id() != caller) {
        byWorker = true;
        return;
      }
      while (!byWorker && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    });
    EXPECT_TRUE(byWorker.load());
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
  }
  pool.Stop();
  std::vector<int> seen(100, 0);
  pool.ForEach(seen.size(), [&](size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++seen[i];
  });
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 100);
}

}  // namespace
}  // namespace quarlex::chain
