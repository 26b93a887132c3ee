// The pool subscribed to a real regtest chain manager: mined transactions
// leave, reorganisations bring them back or drop what lost its inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "node/chain/chain_test_util.h"
#include "node/mempool/chain_view.h"
#include "node/mempool/mempool.h"

namespace quarlex::mempool {
namespace {

using chain::testutil::Coin;
using chain::testutil::Spend;
using chain::testutil::Tagged;
using IDList = std::vector<types::Hash>;

class PoolOnChainTest : public chain::testutil::ChainFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Open());
    view = std::make_unique<ChainViewOf<chain::Chain>>(*chain);
    pool = std::make_unique<Mempool>(*view);
    chain->Subscribe(pool.get());
    // The first coinbase is spendable in the block after height 100.
    base = miner.MineChain(params.GenesisHash, 100);
    Submit(base);
    coin = miner.CoinbaseOf(base[0]);
    tx = Spend({coin}, {coin.Value - 10'000}, miner.Payee());
    child = Spend({Coin{types::OutPoint{tx.TxID(), 0}, tx.Outputs[0].Value, miner.Payee().Script}},
                  {tx.Outputs[0].Value - 10'000}, miner.Payee());
    ASSERT_TRUE(pool->Accept(tx).has_value());
    ASSERT_TRUE(pool->Accept(child).has_value());
  }

  IDList Selected() const {
    IDList out;
    for (const SelectedTx& t : pool->SelectForBlock(1'980'000).Txs) out.push_back(t.Tx->TxID());
    return out;
  }

  std::unique_ptr<ChainView> view;
  std::unique_ptr<Mempool> pool;
  std::vector<types::Block> base;
  Coin coin;
  types::Tx tx, child;
};

TEST_F(PoolOnChainTest, MinedTransactionLeavesAndComesBackOnReorganisation) {
  EXPECT_EQ(Selected(), (IDList{tx.TxID(), child.TxID()}));
  const types::Block a = miner.Mine(base.back().Hash(), {tx});
  Submit({a});
  EXPECT_FALSE(pool->Has(tx.TxID()));
  EXPECT_EQ(Selected(), IDList{child.TxID()});

  // A heavier branch without tx: tx is back, ahead of its child again.
  const types::Block b1 = miner.Mine(base.back().Hash(), {}, Tagged(1));
  const types::Block b2 = miner.Mine(b1.Hash(), {}, Tagged(1));
  Submit({b1, b2});
  ASSERT_EQ(chain->Tip()->Hash, b2.Hash());
  EXPECT_EQ(Selected(), (IDList{tx.TxID(), child.TxID()}));
}

TEST_F(PoolOnChainTest, ReorganisationThatSpendsTheInputDropsTheChild) {
  const types::Block a = miner.Mine(base.back().Hash(), {tx});
  Submit({a});
  ASSERT_TRUE(pool->Has(child.TxID()));

  const types::Tx other = Spend({coin}, {coin.Value - 20'000}, miner.Payee());
  const types::Block b1 = miner.Mine(base.back().Hash(), {other}, Tagged(1));
  const types::Block b2 = miner.Mine(b1.Hash(), {}, Tagged(1));
  Submit({b1, b2});
  ASSERT_EQ(chain->Tip()->Hash, b2.Hash());
  EXPECT_FALSE(pool->Has(tx.TxID()));
  EXPECT_FALSE(pool->Has(child.TxID()));
  EXPECT_EQ(pool->Info().Count, 0u);
}

TEST_F(PoolOnChainTest, ReorganisationThatMinesTheParentKeepsTheChild) {
  const types::Block a = miner.Mine(base.back().Hash(), {});
  Submit({a});
  ASSERT_TRUE(pool->Has(tx.TxID()));

  // The heavier branch confirms tx: tx leaves alone, its child stays and no
  // longer waits for a parent.
  const types::Block b1 = miner.Mine(base.back().Hash(), {tx}, Tagged(1));
  const types::Block b2 = miner.Mine(b1.Hash(), {}, Tagged(1));
  Submit({b1, b2});
  ASSERT_EQ(chain->Tip()->Hash, b2.Hash());
  EXPECT_FALSE(pool->Has(tx.TxID()));
  EXPECT_TRUE(pool->Has(child.TxID()));
  EXPECT_EQ(Selected(), IDList{child.TxID()});
}

// Admissions, reads and expiry on other threads while one thread submits a
// branch and then a heavier one that takes it off again. Whatever the
// interleaving, the pool ends with every transaction the final chain left
// unmined, parents ahead of children.
TEST_F(PoolOnChainTest, ConcurrentAdmissionsDuringAReorganisation) {
  const auto more = miner.MineChain(base.back().Hash(), 8);
  Submit(more);
  // Coinbases of heights 2..7 are mature for the next block.
  std::vector<types::Tx> spends;
  for (size_t i = 1; i <= 6; ++i) {
    const Coin c = miner.CoinbaseOf(base[i]);
    spends.push_back(Spend({c}, {c.Value - 10'000}, miner.Payee()));
  }
  const types::Tx& s0 = spends[0];
  const types::Tx s0child =
      Spend({Coin{types::OutPoint{s0.TxID(), 0}, s0.Outputs[0].Value, miner.Payee().Script}},
            {s0.Outputs[0].Value - 10'000}, miner.Payee());
  const types::Block a1 = miner.Mine(more.back().Hash(), {tx, child, s0, s0child});
  const types::Block a2 = miner.Mine(a1.Hash(), {spends[1]});
  const auto b = miner.MineChain(more.back().Hash(), 3, 1);

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const Selection sel = pool->SelectForBlock(1'980'000);
      int64_t fees = 0;
      for (const SelectedTx& t : sel.Txs) fees += t.Fee;
      EXPECT_EQ(fees, sel.Fees);
      (void)pool->Txs();
      (void)pool->Info();
      (void)pool->Expire();
    }
  });
  std::thread admitter([&] {
    std::vector<types::Tx> order{s0, s0child};
    order.insert(order.end(), spends.begin() + 1, spends.end());
    for (const types::Tx& t : order) (void)pool->Accept(t);
  });
  Submit({a1, a2});
  Submit(b);
  admitter.join();
  done = true;
  reader.join();
  // A last settle for a run that Expire may have split.
  (void)pool->Expire();

  ASSERT_EQ(chain->Tip()->Hash, b.back().Hash());
  IDList want{tx.TxID(), child.TxID(), s0.TxID(), s0child.TxID()};
  for (size_t i = 1; i < spends.size(); ++i) want.push_back(spends[i].TxID());
  for (const types::Hash& id : want) EXPECT_TRUE(pool->Has(id));
  EXPECT_EQ(pool->Info().Count, want.size());
  const IDList sel = Selected();
  ASSERT_EQ(sel.size(), want.size());
  auto pos = [&](const types::Hash& id) { return std::find(sel.begin(), sel.end(), id); };
  EXPECT_LT(pos(tx.TxID()), pos(child.TxID()));
  EXPECT_LT(pos(s0.TxID()), pos(s0child.TxID()));
}

}  // namespace
}  // namespace quarlex::mempool
