/*
 * Drives the pool through its public entry points: Accept and ProcessTx with the orphan pool,
 * Expire, and the block events. EntryTest records what OnAccept reports and can list a block
 * selection, so tests compare both the set and the order of transactions. In the chain tests Apply
 * and Undo change the unspent outputs first and the events follow, because the pool reads the
 * chain's present state while it handles an event. The last test runs submissions, selection and
 * expiry on several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "node/mempool/mempool.h"
#include "node/mempool/test_util.h"

namespace quarlex::mempool {
namespace {

using testutil::Coin;
using testutil::PoolTest;
using IDList = std::vector<types::Hash>;

// An unsigned spend of an outpoint nobody knows: good enough for an orphan.
types::Tx UnknownSpend(uint8_t seed) {
  // Each seed gives another outpoint and so another id. AddOrphan checks the size, the coinbase
  // form and duplicates but no script, so no signature is needed.
  types::Tx tx;
  tx.Version = 1;
  types::TxIn in;
  in.Prev.TxID[0] = seed;
  in.Prev.TxID[1] = 0x77;
  tx.Inputs.push_back(in);
  tx.Outputs.push_back(types::TxOut{1000, testutil::ScriptOf(testutil::TestKey(1))});
  return tx;
}

class EntryTest : public PoolTest {
 protected:
  void SetUp() override {
    // The hook runs with no pool lock held, so it may call back in; the
    // transaction is already in the pool.
    pool.OnAccept = [this](const types::Tx& tx) {
      EXPECT_TRUE(pool.Has(tx.TxID()));
      accepted.push_back(tx.TxID());
    };
  }

  // Ids in the order a block would take them, which shows whether parents come before their
  // children.
  IDList Selected() {
    IDList out;
    for (const SelectedTx& t : pool.SelectForBlock(2'000'000).Txs) out.push_back(t.Tx->TxID());
    return out;
  }

  // Ids in the order OnAccept reported them. Transactions taken back from a disconnected block do
  // not appear, since settling calls the inner accept without the hook.
  IDList accepted;
};

TEST_F(EntryTest, ProcessTxAcceptsAndReports) {
  const types::Tx tx = Pay(Fund(1)[0], 10'000);
  const ProcessResult r = pool.ProcessTx(tx, 1);
  EXPECT_TRUE(r.Status.has_value());
  EXPECT_TRUE(r.Missing.empty());
  EXPECT_EQ(accepted, IDList{tx.TxID()});
}

TEST_F(EntryTest, ChainOfThreeIsReleasedInOrder) {
  const types::Tx a = Pay(Fund(1)[0], 10'000);
  const types::Tx b = Pay(CoinOf(a, 0), 10'000);
  const types::Tx c = Pay(CoinOf(b, 0), 10'000);

  ProcessResult rb = pool.ProcessTx(b, 7);
  EXPECT_EQ(rb.Status.error(), ErrOrphanTx);
  EXPECT_EQ(rb.Missing, IDList{a.TxID()});
  ProcessResult rc = pool.ProcessTx(c, 7);
  EXPECT_EQ(rc.Status.error(), ErrOrphanTx);
  // b is itself only an orphan and not in the pool, so it counts as missing for c; a is not
  // listed, because c does not spend it directly.
  EXPECT_EQ(rc.Missing, IDList{b.TxID()});
  EXPECT_EQ(pool.OrphanCount(), 2u);
  EXPECT_TRUE(accepted.empty());

  // Accepting a queues its id, which releases b; b's id is queued in turn and releases c. The hook
  // therefore sees parents first.
  ASSERT_TRUE(pool.Accept(a).has_value());
  EXPECT_EQ(accepted, (IDList{a.TxID(), b.TxID(), c.TxID()}));
  EXPECT_EQ(pool.OrphanCount(), 0u);
  EXPECT_EQ(pool.Info().Count, 3u);
  EXPECT_EQ(Selected(), (IDList{a.TxID(), b.TxID(), c.TxID()}));
}

TEST_F(EntryTest, MissingParentListedOnceAndOrphanOfferedTwice) {
  const Coin c = Fund(1)[0];
  const types::Tx parent = Spend({c}, {40'000'000, 40'000'000});
  // Both inputs name the same parent, which missingParents must list only once.
  const types::Tx child = Spend({CoinOf(parent, 0), CoinOf(parent, 1)}, {70'000'000});

  ProcessResult first = pool.ProcessTx(child, 3);
  EXPECT_EQ(first.Status.error(), ErrOrphanTx);
  EXPECT_EQ(first.Missing, IDList{parent.TxID()});
  EXPECT_TRUE(pool.HaveOrphan(child.TxID()));

  // AddOrphan refuses an id it already holds, so ProcessTx falls through to the plain error and
  // asks for no parents again.
  ProcessResult again = pool.ProcessTx(child, 3);
  EXPECT_EQ(again.Status.error(), ErrMissingInputs);
  EXPECT_TRUE(again.Missing.empty());

  // A bad index into a pool parent is no missing parent.
  ASSERT_TRUE(pool.Accept(parent).has_value());
  Coin pastEnd = CoinOf(parent, 1);
  pastEnd.Prev.Index = 5;
  // Admission fails with missing inputs, but missingParents finds the parent in the pool and
  // returns nothing, so the spend is not kept as an orphan.
  ProcessResult bad = pool.ProcessTx(Pay(pastEnd, 10'000), 3);
  EXPECT_TRUE(bad.Status.error().Is(ErrMissingInputs));
  EXPECT_TRUE(bad.Missing.empty());
}

TEST_F(EntryTest, OrphanLimitPushesOutTheEarliest) {
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(pool.AddOrphan(UnknownSpend(static_cast<uint8_t>(i)), 1));
    // One second between insertions gives every orphan its own expiry time, so the earliest is
    // well defined. The 100 seconds stay far below the lifetime, and nothing expires on its own.
    Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(pool.OrphanCount(), 100u);
  ASSERT_TRUE(pool.AddOrphan(UnknownSpend(200), 1));
  EXPECT_EQ(pool.OrphanCount(), 100u);
  EXPECT_FALSE(pool.HaveOrphan(UnknownSpend(0).TxID()));
  EXPECT_TRUE(pool.HaveOrphan(UnknownSpend(1).TxID()));
  EXPECT_TRUE(pool.HaveOrphan(UnknownSpend(200).TxID()));

  // A limit below one counts as one.
  pool.MaxOrphans = 0;
  ASSERT_TRUE(pool.AddOrphan(UnknownSpend(201), 1));
  EXPECT_EQ(pool.OrphanCount(), 1u);
  EXPECT_TRUE(pool.HaveOrphan(UnknownSpend(201).TxID()));
}

TEST_F(EntryTest, AddOrphanRefusals) {
  types::Tx big = UnknownSpend(1);
  // The script alone reaches 100,000 bytes, so the whole transaction is over the limit.
  big.Inputs[0].ScriptSig.resize(100'000);
  EXPECT_FALSE(pool.AddOrphan(big, 1));
  EXPECT_FALSE(pool.AddOrphan(MakeBlock({}).Txs[0], 1));
  EXPECT_TRUE(pool.AddOrphan(UnknownSpend(2), 1));
  EXPECT_FALSE(pool.AddOrphan(UnknownSpend(2), 1));
  EXPECT_EQ(pool.OrphanCount(), 1u);
}

TEST_F(EntryTest, OrphansLiveTwentyMinutes) {
  ASSERT_TRUE(pool.AddOrphan(UnknownSpend(1), 1));
  // The expiry time now equals the clock, and only orphans whose time lies strictly before it are
  // removed.
  Advance(std::chrono::minutes(20));
  EXPECT_EQ(pool.Expire(), 0);
  EXPECT_TRUE(pool.HaveOrphan(UnknownSpend(1).TxID()));
  Advance(std::chrono::nanoseconds(1));
  // The next insertion clears it as well as Expire would.
  ASSERT_TRUE(pool.AddOrphan(UnknownSpend(2), 1));
  EXPECT_FALSE(pool.HaveOrphan(UnknownSpend(1).TxID()));
  Advance(std::chrono::minutes(21));
  // Counts the second orphan alone; the first already went during the insertion above.
  EXPECT_EQ(pool.Expire(), 1);
  EXPECT_EQ(pool.OrphanCount(), 0u);
}

TEST_F(EntryTest, RemoveOrphansFromOnePeer) {
  const types::Tx a = Pay(Fund(1)[0], 10'000);
  const types::Tx b = Pay(CoinOf(a, 0), 10'000);
  ASSERT_TRUE(pool.AddOrphan(b, 1));
  ASSERT_TRUE(pool.AddOrphan(UnknownSpend(9), 2));

  pool.RemoveOrphansFrom(3);
  EXPECT_EQ(pool.OrphanCount(), 2u);
  pool.RemoveOrphansFrom(1);
  EXPECT_EQ(pool.OrphanCount(), 1u);
  EXPECT_TRUE(pool.HaveOrphan(UnknownSpend(9).TxID()));
  // Nothing waits for a any more.
  ASSERT_TRUE(pool.Accept(a).has_value());
  // Removing b also cleared its entry in the index by parent, so accepting a finds nothing to
  // release.
  EXPECT_EQ(accepted, IDList{a.TxID()});
}

TEST_F(EntryTest, ReleasedOrphanThatFailsIsDropped) {
  const types::Tx a = Pay(Fund(1)[0], 10'000);
  const types::Tx free = Pay(CoinOf(a, 0), 0);  // below the relay fee
  // The missing input is reported before the fee is looked at, so the transaction can wait as an
  // orphan despite paying nothing.
  EXPECT_EQ(pool.ProcessTx(free, 1).Status.error(), ErrOrphanTx);
  // b's counterpart here leaves the orphan pool before it is offered. It then fails on the fee,
  // and only a failure for missing inputs would put it back.
  ASSERT_TRUE(pool.Accept(a).has_value());
  EXPECT_EQ(accepted, IDList{a.TxID()});
  EXPECT_FALSE(pool.Has(free.TxID()));
  EXPECT_FALSE(pool.HaveOrphan(free.TxID()));
}

TEST_F(EntryTest, ExpiryIsStrictlyOlderAndTakesDescendants) {
  const std::vector<Coin> coins = Fund(2);
  const types::Tx a = Pay(coins[0], 10'000);
  ASSERT_TRUE(pool.Accept(a).has_value());
  // The child enters an hour after its parent, so it is only 71 hours old when the parent goes and
  // could not expire by its own age.
  Advance(std::chrono::hours(1));
  const types::Tx child = Pay(CoinOf(a, 0), 10'000);
  const types::Tx other = Pay(coins[1], 10'000);
  ASSERT_TRUE(pool.Accept(child).has_value());
  ASSERT_TRUE(pool.Accept(other).has_value());
  ASSERT_TRUE(pool.AddOrphan(UnknownSpend(1), 1));

  Advance(std::chrono::hours(71));  // a is exactly 72 hours old
  EXPECT_EQ(pool.Expire(), 1);      // only the orphan
  EXPECT_TRUE(pool.Has(a.TxID()));
  Advance(std::chrono::nanoseconds(1));
  // Expire counts the expired entries it removes itself; the child taken along as a descendant is
  // not added to the number.
  EXPECT_EQ(pool.Expire(), 1);  // a, and its younger child with it
  EXPECT_FALSE(pool.Has(a.TxID()));
  EXPECT_FALSE(pool.Has(child.TxID()));
  EXPECT_TRUE(pool.Has(other.TxID()));
  EXPECT_EQ(pool.Info().Bytes, pool.Desc(other.TxID())->Size);
}

TEST_F(EntryTest, ConfirmedEntryLeavesAloneChildrenStay) {
  const types::Tx a = Pay(Fund(1)[0], 1'000);
  const types::Tx b = Pay(CoinOf(a, 0), 10'000);
  ASSERT_TRUE(pool.Accept(a).has_value());
  ASSERT_TRUE(pool.Accept(b).has_value());

  const types::Block block = MakeBlock({a});
  Apply(block, 2);
  // The pool does not use the block index argument, so null will do. A confirmed entry is removed
  // without its descendants, and its id is then struck from b's parent list.
  pool.BlockConnected(block, nullptr);
  EXPECT_FALSE(pool.Has(a.TxID()));
  EXPECT_TRUE(pool.Has(b.TxID()));
  // b no longer waits for a parent in the pool.
  EXPECT_EQ(Selected(), IDList{b.TxID()});
  EXPECT_EQ(pool.Info().Count, 1u);
}

TEST_F(EntryTest, BlockConflictRemovesSpenderWithDescendants) {
  const std::vector<Coin> coins = Fund(2);
  const types::Tx a = Pay(coins[0], 10'000);
  const types::Tx b = Pay(CoinOf(a, 0), 10'000);
  const types::Tx other = Pay(coins[1], 10'000);
  for (const auto& tx : {a, b, other}) ASSERT_TRUE(pool.Accept(tx).has_value());

  // The block's transaction has another id but spends the same coin. The pool finds a through its
  // record of spent outputs and removes it together with b.
  const types::Block block = MakeBlock({Pay(coins[0], 20'000)});
  Apply(block, 2);
  pool.BlockConnected(block, nullptr);
  EXPECT_FALSE(pool.Has(a.TxID()));
  EXPECT_FALSE(pool.Has(b.TxID()));
  EXPECT_FALSE(pool.IsSpent(coins[0].Prev));
  EXPECT_EQ(Selected(), IDList{other.TxID()});
}

TEST_F(EntryTest, ConnectedBlockReleasesOrphans) {
  const types::Tx a = Pay(Fund(1)[0], 10'000);
  const types::Tx b = Pay(CoinOf(a, 0), 10'000);
  EXPECT_EQ(pool.ProcessTx(b, 4).Status.error(), ErrOrphanTx);

  const types::Block block = MakeBlock({a});
  Apply(block, 2);
  // a never was in the pool. Its id in the block releases b, whose input is now found among the
  // chain's unspent outputs.
  pool.BlockConnected(block, nullptr);
  EXPECT_EQ(accepted, IDList{b.TxID()});
  EXPECT_TRUE(pool.Has(b.TxID()));
  EXPECT_EQ(pool.OrphanCount(), 0u);
}

TEST_F(EntryTest, DisconnectedTransactionsComeBackParentsFirst) {
  const std::vector<Coin> coins = Fund(2);
  // t1 in one block, t2 spending it in the next; c spends t2 from the pool.
  const types::Tx t1 = Pay(coins[0], 1'000);
  const types::Tx t2 = Pay(CoinOf(t1, 0), 1'000);
  const types::Tx c = Pay(CoinOf(t2, 0), 900'000);
  const types::Block x1 = MakeBlock({t1});
  const store::Undo u1 = Apply(x1, 2);
  const types::Block x2 = MakeBlock({t2});
  const store::Undo u2 = Apply(x2, 3);
  ASSERT_TRUE(pool.Accept(c).has_value());
  // Drops the record of c's own admission, so that the list shows only what the disconnections
  // report.
  accepted.clear();

  // Both blocks leave; events come tip first.
  Undo(x2, u2);
  Undo(x1, u1);
  // x2's parent is x1, which is not the applied tip, so the block is only held. The next event
  // brings the tip's direct child, and both blocks are settled, lowest first.
  pool.BlockDisconnected(x2, nullptr);
  pool.BlockDisconnected(x1, nullptr);
  EXPECT_TRUE(pool.Has(t1.TxID()));
  EXPECT_TRUE(pool.Has(t2.TxID()));
  EXPECT_TRUE(pool.Has(c.TxID()));
  EXPECT_FALSE(pool.Has(x1.Txs[0].TxID()));  // coinbases are not offered
  EXPECT_TRUE(accepted.empty());
  // c is richer but now waits for its parents, which came back.
  EXPECT_EQ(Selected(), (IDList{t1.TxID(), t2.TxID(), c.TxID()}));
}

// The chain delivers a reorganisation's events after it applied all of it,
// on the submitting thread, while the node's timer may call Expire at any
// moment. An Expire that lands between two disconnections must not offer the
// upper block's transactions before the lower block's, which hold their
// parents.
TEST_F(EntryTest, ExpireDuringADeliveredReorganisationKeepsChildren) {
  const std::vector<Coin> coins = Fund(1);
  const types::Tx t1 = Pay(coins[0], 1'000);
  const types::Tx t2 = Pay(CoinOf(t1, 0), 1'000);
  const types::Block x1 = MakeBlock({t1});
  const store::Undo u1 = Apply(x1, 2);
  const types::Block x2 = MakeBlock({t2});
  const store::Undo u2 = Apply(x2, 3);

  // The new branch is applied before any event is delivered.
  Undo(x2, u2);
  Undo(x1, u1);
  const types::Block y1 = MakeBlock({});
  Apply(y1, 2);
  const types::Block y2 = MakeBlock({});
  Apply(y2, 3);
  const types::Block y3 = MakeBlock({});
  Apply(y3, 4);

  pool.BlockDisconnected(x2, nullptr);
  // This settles a run that holds x2 alone. t2 finds no output of t1, is refused and is set aside
  // for one more offer; Expire returns 0 because nothing has aged out.
  EXPECT_EQ(pool.Expire(), 0);
  pool.BlockDisconnected(x1, nullptr);
  // x1 is still held, since its parent is not the applied tip. Connecting y1 settles it: t1 is
  // accepted first, then t2 gets its second offer and finds its parent.
  pool.BlockConnected(y1, nullptr);
  pool.BlockConnected(y2, nullptr);
  pool.BlockConnected(y3, nullptr);
  EXPECT_TRUE(pool.Has(t1.TxID()));
  EXPECT_TRUE(pool.Has(t2.TxID()));
  EXPECT_EQ(Selected(), (IDList{t1.TxID(), t2.TxID()}));
}

TEST_F(EntryTest, ReorganisationConflictsAChild) {
  const Coin coin = Fund(1)[0];
  const types::Tx t = Pay(coin, 10'000);
  const types::Block x = MakeBlock({t});
  const store::Undo ux = Apply(x, 2);
  const types::Tx child = Pay(CoinOf(t, 0), 10'000);
  const types::Tx grandchild = Pay(CoinOf(child, 0), 10'000);
  ASSERT_TRUE(pool.Accept(child).has_value());
  ASSERT_TRUE(pool.Accept(grandchild).has_value());

  // The new branch spends t's input differently.
  Undo(x, ux);
  const types::Block x2 = MakeBlock({Pay(coin, 20'000)});
  Apply(x2, 2);
  const types::Block y2 = MakeBlock({});
  Apply(y2, 3);
  pool.BlockDisconnected(x, nullptr);
  // Settling offers t, whose coin is already spent, so it is refused. child then has neither a
  // pool parent nor an unspent output and is removed; grandchild is queued for another check and
  // follows, whichever of the two was visited first.
  pool.BlockConnected(x2, nullptr);
  pool.BlockConnected(y2, nullptr);

  EXPECT_FALSE(pool.Has(t.TxID()));
  EXPECT_FALSE(pool.Has(child.TxID()));
  EXPECT_FALSE(pool.Has(grandchild.TxID()));
  EXPECT_EQ(pool.Info().Count, 0u);
  EXPECT_EQ(pool.Info().Bytes, 0);
  EXPECT_TRUE(accepted.size() == 2u);  // only the two admissions
}

TEST_F(EntryTest, ReorganisationThatConfirmsAChainKeepsItsUnminedTail) {
  const Coin coin = Fund(1)[0];
  const types::Tx a = Pay(coin, 10'000);
  const types::Tx b = Pay(CoinOf(a, 0), 10'000);
  const types::Tx c = Pay(CoinOf(b, 0), 10'000);
  const types::Block x = MakeBlock({});
  const store::Undo ux = Apply(x, 2);
  for (const auto& tx : {a, b, c}) ASSERT_TRUE(pool.Accept(tx).has_value());

  // The new branch mines a and b; c spends b's output, which is on the chain.
  Undo(x, ux);
  const types::Block y = MakeBlock({a, b});
  Apply(y, 2);
  const types::Block z = MakeBlock({});
  Apply(z, 3);
  pool.BlockDisconnected(x, nullptr);
  // Settling runs before the block's own transactions are matched. The inputs of a and b are
  // already spent on the new chain, by a and b themselves, so each leaves alone and its child is
  // checked again. c finds b's output unspent and stays.
  pool.BlockConnected(y, nullptr);
  pool.BlockConnected(z, nullptr);

  EXPECT_FALSE(pool.Has(a.TxID()));
  EXPECT_FALSE(pool.Has(b.TxID()));
  EXPECT_TRUE(pool.Has(c.TxID()));
  EXPECT_EQ(pool.Info().Count, 1u);
  EXPECT_EQ(pool.Info().Bytes, static_cast<int64_t>(c.SerializeSize()));
  EXPECT_EQ(Selected(), IDList{c.TxID()});
}

TEST_F(EntryTest, ShorterChainMakesACoinbaseSpendImmature) {
  const Coin coin = Fund(1, kCoin, 100)[0];
  const types::Block z = MakeBlock({});
  const store::Undo uz = Apply(z, 101);
  // The tip that decides maturity is set apart from the unspent outputs. 199 - 100 + 1 = 100
  // confirmations are just enough for the spend.
  chain.SetTip(199, 1'800'000'000);
  const types::Tx spend = Pay(coin, 10'000);
  ASSERT_TRUE(pool.Accept(spend).has_value());

  Undo(z, uz);
  // Must come before the event, which reads the tip's height at once: 198 - 100 + 1 = 99 is below
  // 100, and the spend is dropped.
  chain.SetTip(198, 1'800'000'000);
  pool.BlockDisconnected(z, nullptr);
  EXPECT_FALSE(pool.Has(spend.TxID()));
}

TEST_F(EntryTest, ConcurrentCallersKeepThePoolWhole) {
  // Each thread submits chains of two, child first, so that admissions,
  // orphan releases, readers and expiry all overlap.
  const int threads = 4, chains = 15;
  // All 60 coins and their 120 transactions are made before a thread starts, so the threads share
  // only the pool and the counters.
  const std::vector<Coin> coins = Fund(threads * chains);
  std::vector<std::vector<types::Tx>> work(threads);
  for (int t = 0; t < threads; ++t) {
    for (int k = 0; k < chains; ++k) {
      const types::Tx parent = Pay(coins[static_cast<size_t>(t * chains + k)], 10'000);
      // The child is stored before its parent, so it is first kept as an orphan and later released
      // by the parent.
      work[static_cast<size_t>(t)].push_back(Pay(CoinOf(parent, 0), 10'000));
      work[static_cast<size_t>(t)].push_back(parent);
    }
  }
  std::atomic<int> reported{0};
  // Replaces the fixture's hook, which appends to a plain vector; this one runs on several threads
  // at once and needs an atomic counter.
  pool.OnAccept = [&](const types::Tx& tx) {
    EXPECT_TRUE(pool.Has(tx.TxID()));
    ++reported;
  };
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const Selection s = pool.SelectForBlock(2'000'000);
      int64_t fees = 0;
      for (const SelectedTx& t : s.Txs) fees += t.Fee;
      // The total must match the listed entries even while other threads change the pool.
      EXPECT_EQ(fees, s.Fees);
      (void)pool.Txs();
      (void)pool.Expire();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (const types::Tx& tx : work[static_cast<size_t>(t)]) {
        (void)pool.ProcessTx(tx, static_cast<uint64_t>(t));
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after every writer has ended, so that the reader overlaps all submissions.
  done = true;
  reader.join();

  // 4 x 15 x 2 = 120: each transaction is reported once, whether it was accepted directly or
  // released as an orphan.
  EXPECT_EQ(reported.load(), threads * chains * 2);
  EXPECT_EQ(pool.Info().Count, static_cast<size_t>(threads * chains * 2));
  EXPECT_EQ(pool.OrphanCount(), 0u);
  EXPECT_EQ(pool.SelectForBlock(2'000'000).Txs.size(), pool.Info().Count);
}

}  // namespace
}  // namespace quarlex::mempool
