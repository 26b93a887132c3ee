#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <vector>

#include "node/mempool/mempool.h"
#include "node/mempool/test_util.h"

namespace quarlex::mempool {
namespace {

using testutil::Coin;
using testutil::PoolTest;
using IDList = std::vector<types::Hash>;

std::vector<types::Hash> IDs(const Selection& s) {
  std::vector<types::Hash> out;
  for (const SelectedTx& t : s.Txs) out.push_back(t.Tx->TxID());
  return out;
}

class SelectTest : public PoolTest {
 protected:
  types::Hash Add(const types::Tx& tx) {
    auto d = Accept(tx);
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    Advance(std::chrono::seconds(1));
    return tx.TxID();
  }
};

TEST_F(SelectTest, ZeroBudgetChoosesNothing) {
  Add(Pay(Fund(1)[0], 10'000));
  const Selection s = pool.SelectForBlock(0);
  EXPECT_TRUE(s.Txs.empty());
  EXPECT_EQ(s.Fees, 0);
}

TEST_F(SelectTest, RateOrderTimeBreaksTiesParentsFirst) {
  const std::vector<Coin> coins = Fund(4);
  const types::Tx parent = Pay(coins[0], 1'000);
  const types::Hash low = Add(parent);
  // A child richer than anyone still follows its parent.
  const types::Hash child = Add(Pay(CoinOf(parent, 0), 900'000));
  // Two of the same fee and size, admitted one after the other.
  const types::Hash mid = Add(PayOfSize(coins[1], 50'000, 192));
  const types::Hash midLater = Add(PayOfSize(coins[2], 50'000, 192));
  const types::Hash high = Add(Pay(coins[3], 200'000));

  const Selection s = pool.SelectForBlock(1'000'000);
  EXPECT_EQ(IDs(s), (std::vector<types::Hash>{high, mid, midLater, low, child}));
  EXPECT_EQ(s.Fees, 1'000 + 900'000 + 50'000 + 50'000 + 200'000);
  // Each transaction carries its own fee.
  std::vector<int64_t> fees;
  for (const SelectedTx& t : s.Txs) fees.push_back(t.Fee);
  EXPECT_EQ(fees, (std::vector<int64_t>{200'000, 50'000, 50'000, 1'000, 900'000}));
}

TEST_F(SelectTest, BudgetSkipsLargeTakesSmallAndDropsOrphanedChildren) {
  const std::vector<Coin> coins = Fund(3);
  // A big, rich entry, a child of it and a small entry between them in rate.
  const types::Tx big = Spend({coins[0]}, std::vector<int64_t>(12, 1000));
  const types::Hash bigID = Add(big);
  const types::Hash child = Add(Pay(CoinOf(big, 0), 400));
  const types::Hash small = Add(Pay(coins[1], 1'000));
  const int64_t budget = pool.Desc(small)->Size + pool.Desc(child)->Size;
  ASSERT_GT(pool.Desc(bigID)->FeeRate(), pool.Desc(small)->FeeRate());
  ASSERT_GT(pool.Desc(small)->FeeRate(), pool.Desc(child)->FeeRate());
  ASSERT_GT(pool.Desc(bigID)->Size, budget);

  // The big one never fits, so its child, which would, is never taken.
  const Selection s = pool.SelectForBlock(budget);
  EXPECT_EQ(IDs(s), std::vector<types::Hash>{small});
  EXPECT_EQ(s.Fees, 1'000);
}

TEST_F(SelectTest, LongChainComesOutInOrder) {
  Coin c = Fund(1)[0];
  std::vector<types::Hash> chainIDs;
  // Each child pays more than its parent, so every pass takes one link.
  for (int i = 0; i < 40; ++i) {
    const types::Tx tx = Pay(c, 1'000 + 100 * i);
    chainIDs.push_back(Add(tx));
    c = CoinOf(tx, 0);
  }
  EXPECT_EQ(IDs(pool.SelectForBlock(1'000'000)), chainIDs);
}

TEST_F(SelectTest, NonFinalEntriesAndTheirChildrenAreNeverChosen) {
  const std::vector<Coin> coins = Fund(2);
  // Final at the tip (next height 201), not for a block at height 150.
  const types::Tx locked = Spend({coins[0]}, {coins[0].Value - 10'000}, 150, 0);
  const types::Hash lockedID = Add(locked);
  const types::Hash child = Add(Pay(CoinOf(locked, 0), 10'000));
  const types::Hash free = Add(Pay(coins[1], 10'000));

  EXPECT_EQ(IDs(pool.SelectForBlock(1'000'000, 150, 0)), std::vector<types::Hash>{free});
  EXPECT_EQ(IDs(pool.SelectForBlock(1'000'000, 151, 0)).size(), 3u);
  // The one-argument form judges against the chain's tip.
  EXPECT_EQ(IDs(pool.SelectForBlock(1'000'000)).size(), 3u);
  chain.SetTip(149, 1'800'000'000);
  EXPECT_EQ(IDs(pool.SelectForBlock(1'000'000)), std::vector<types::Hash>{free});
  (void)lockedID;
  (void)child;
}

// The selection rules applied literally (one full sort, then passes over the
// whole list), to check the pool's chunked sort against.
IDList ReferenceSelect(const std::vector<TxDesc>& all, int64_t maxBytes) {
  std::vector<TxDesc> list = all;
  std::sort(list.begin(), list.end(), [](const TxDesc& a, const TxDesc& b) {
    if (a.FeeRate() != b.FeeRate()) return a.FeeRate() > b.FeeRate();
    return a.Added.Mono < b.Added.Mono;
  });
  std::set<types::Hash> inPool, chosen;
  for (const TxDesc& d : list) inPool.insert(d.ID);
  IDList out;
  int64_t size = 0;
  for (bool progress = true; progress;) {
    progress = false;
    for (const TxDesc& d : list) {
      if (chosen.contains(d.ID) || size + d.Size > maxBytes) continue;
      const bool ready = std::all_of(d.Tx->Inputs.begin(), d.Tx->Inputs.end(), [&](const auto& in) {
        return !inPool.contains(in.Prev.TxID) || chosen.contains(in.Prev.TxID);
      });
      if (!ready) continue;
      chosen.insert(d.ID);
      out.push_back(d.ID);
      size += d.Size;
      progress = true;
    }
  }
  return out;
}

TEST_F(SelectTest, LargePoolMatchesTheLiteralRules) {
  // More entries than the first sorting chunk of 4096: a rich group without
  // chains, then a poor group with chains whose children are richer than
  // their parents; fee rates collide often.
  const std::vector<Coin> coins = Fund(6000);
  std::vector<types::Tx> txs(coins.size());
  for (size_t i = 0; i < coins.size(); ++i) {
    const int64_t step = static_cast<int64_t>((i * 7919) % 40) * 100;
    const bool rich = i < 4500;
    txs[i] = !rich && i % 7 == 6 ? types::Tx{} : Pay(coins[i], (rich ? 10'000 : 200) + step);
  }
  for (size_t i = 4500; i < txs.size(); ++i) {
    if (txs[i].Inputs.empty()) txs[i] = Pay(CoinOf(txs[i - 1], 0), 9'000);
  }
  for (const types::Tx& tx : txs) Add(tx);

  // A budget used up exactly by the 4096 best entries plus the smallest of
  // the rest: a selection that stops at the chunk's end misses that one.
  std::vector<TxDesc> all = pool.Txs();
  std::sort(all.begin(), all.end(), [](const TxDesc& a, const TxDesc& b) {
    if (a.FeeRate() != b.FeeRate()) return a.FeeRate() > b.FeeRate();
    return a.Added.Mono < b.Added.Mono;
  });
  int64_t head = 0;
  for (size_t i = 0; i < 4096; ++i) head += all[i].Size;
  int64_t smallestRest = all[4096].Size;
  for (size_t i = 4096; i < all.size(); ++i) smallestRest = std::min(smallestRest, all[i].Size);

  const int64_t total = pool.Info().Bytes;
  for (int64_t budget : {int64_t{0}, int64_t{1'000}, total / 3, head + smallestRest, total * 4 / 5,
                         total - 1, total}) {
    EXPECT_EQ(IDs(pool.SelectForBlock(budget)), ReferenceSelect(pool.Txs(), budget))
        << "budget " << budget;
  }
}

}  // namespace
}  // namespace quarlex::mempool
