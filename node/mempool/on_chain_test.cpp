// The pool subscribed to a real regtest chain manager: mined transactions
// leave, reorganisations bring them back or drop what lost its inputs.

#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
}  // namespace quarlex::mempool
