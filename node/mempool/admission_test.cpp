/*
 * Exercises the rules a transaction must pass to enter the pool: standardness, size, inputs,
 * signatures, coinbase maturity, the relay fee and the byte budget. PoolTest supplies the pool, a
 * chain and funded coins; a test builds a spend, offers it through Accept and checks the error's
 * identity, its text or both. A refusal must leave no trace, so several tests offer the same coin
 * again after one. FullPoolTest adds a pool with no byte to spare.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "consensus/validation.h"
#include "node/mempool/mempool.h"
#include "node/mempool/test_util.h"

namespace quarlex::mempool {
namespace {

using testutil::Coin;
using testutil::PoolTest;

// A transaction of exactly `size` bytes whose only input spends an unknown
// outpoint; its scriptSig is the padding.
types::Tx OfSize(size_t size) {
  types::Tx tx;
  tx.Version = 1;
  types::TxIn in;
  in.Prev.TxID[0] = 0x42;
  tx.Inputs.push_back(in);
  tx.Outputs.push_back(types::TxOut{1000, testutil::ScriptOf(testutil::TestKey(1))});
  const size_t base = tx.SerializeSize();
  // base counts a one-byte prefix for the empty script. Of the size - base bytes to add, 4 go to
  // the longer prefix and the rest to padding, which holds only for scripts above 65,535 bytes;
  // the check below catches other sizes.
  tx.Inputs[0].ScriptSig.resize(size - base - 4);  // the length prefix grows to 5 bytes
  EXPECT_EQ(tx.SerializeSize(), size);
  return tx;
}

TEST(IsP2PKHTest, ExactShapeOnly) {
  base::Bytes good = testutil::ScriptOf(testutil::TestKey(1));
  EXPECT_TRUE(IsP2PKH(good));
  base::Bytes longer = good;
  longer.push_back(0x00);
  EXPECT_FALSE(IsP2PKH(longer));
  base::Bytes wrongOp = good;
  // Index 24 is the last byte of the 25-byte script: the length stays right, so only a check of
  // the content can refuse it.
  wrongOp[24] = 0xad;
  EXPECT_FALSE(IsP2PKH(wrongOp));
  EXPECT_FALSE(IsP2PKH({}));
}

TEST_F(PoolTest, StandardnessRules) {
  const Coin c = Fund(1)[0];
  const types::Tx good = Pay(c, 10'000);
  const base::Bytes p2pkh = good.Outputs[0].ScriptPubKey;

  types::Tx coinbase = MakeBlock({}).Txs[0];
  types::Tx v0 = good, v3 = good;
  v0.Version = 0;
  v3.Version = 3;
  // Output 0 gets a bad script and output 1 is dust at 545. Expecting the script's error shows
  // that the outputs are checked in order and the first failure is reported.
  types::Tx badScriptThenDust = Spend({c}, {1000, 545});
  badScriptThenDust.Outputs[0].ScriptPubKey.push_back(0x00);
  types::Tx dust = Spend({c}, {545});
  types::Tx noInputs = good;
  noInputs.Inputs.clear();
  // Final only once the chain passes height 201 (the next block is 201).
  types::Tx future = Spend({c}, {c.Value - 10'000}, 201, 0);

  // tx is a reference, so the transactions above must outlive the table. is holds the error's
  // identity and text its full message, since one identity covers several reasons.
  struct Case {
    const char* name;
    const types::Tx& tx;
    const base::Error* is;
    std::string text;
  };
  const Case cases[] = {
      {"coinbase", coinbase, &ErrNonStandard, "non-standard: coinbase"},
      {"version 0", v0, &ErrNonStandard, "non-standard: version"},
      {"version 3", v3, &ErrNonStandard, "non-standard: version"},
      {"first failing output decides", badScriptThenDust, &ErrNonStandard,
       "non-standard: scriptpubkey"},
      {"dust", dust, &ErrNonStandard, "non-standard: dust"},
      {"sanity error unchanged", noInputs, &consensus::ErrTxNoInputs, "tx: no inputs"},
      {"not final for the next block", future, &ErrNonStandard, "non-standard: non-final"},
  };
  for (const Case& tc : cases) {
    auto r = Accept(tc.tx);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_TRUE(r.error().Is(*tc.is)) << tc.name;
    EXPECT_EQ(r.error().Message(), tc.text) << tc.name;
  }
  EXPECT_EQ(pool.Info().Count, 0u);

  // Versions 1 and 2, a 546-unit output and a lock time at the tip pass.
  types::Tx v2 = Spend({c}, {546});
  // The version changes after Spend has signed, so the transaction is signed anew. Coin c is still
  // free because every refusal above left it unspent.
  v2.Version = 2;
  Sign(v2, {c});
  EXPECT_TRUE(Accept(v2).has_value());
  // v2 now holds c in the pool, so the lock-time case needs a fresh coin. Lock time 200 is below
  // the next height, 201, and passes, while 201 did not.
  const Coin c2 = Fund(1)[0];
  EXPECT_TRUE(Accept(Spend({c2}, {c2.Value - 10'000}, 200, 0)).has_value());
}

TEST_F(PoolTest, SizeLimitIsInclusive) {
  // The input is unknown in both cases, so both fail; which error comes back tells whether the
  // size rule let the transaction through to the input lookup.
  auto atLimit = Accept(OfSize(100'000));
  ASSERT_FALSE(atLimit.has_value());
  EXPECT_TRUE(atLimit.error().Is(ErrMissingInputs));  // went past the size rule

  auto over = Accept(OfSize(100'001));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrNonStandard));
  EXPECT_EQ(over.error().Message(), "non-standard: tx-size");
}

TEST_F(PoolTest, AcceptRecordsTheEntry) {
  const Coin c = Fund(1)[0];
  const types::Tx tx = Pay(c, 12'345);
  auto d = Accept(tx);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->ID, tx.TxID());
  EXPECT_EQ(d->Fee, 12'345);
  EXPECT_EQ(d->Size, static_cast<int64_t>(tx.SerializeSize()));
  EXPECT_EQ(d->Added.Mono, now.Mono);
  EXPECT_EQ(*d->Tx, tx);

  EXPECT_TRUE(pool.Has(tx.TxID()));
  EXPECT_EQ(*pool.Get(tx.TxID()), tx);
  EXPECT_EQ(pool.Desc(tx.TxID())->Fee, 12'345);
  EXPECT_TRUE(pool.IsSpent(c.Prev));
  EXPECT_EQ(pool.Info().Count, 1u);
  // With a single entry the pool's byte total is that entry's serialized size.
  EXPECT_EQ(pool.Info().Bytes, d->Size);
  EXPECT_EQ(pool.Txs().size(), 1u);

  types::Hash other{};
  other[0] = 1;
  EXPECT_FALSE(pool.Has(other));
  // An unknown id gives a null pointer here and an empty optional from Desc.
  EXPECT_EQ(pool.Get(other), nullptr);
  EXPECT_FALSE(pool.Desc(other).has_value());
}

TEST_F(PoolTest, DoubleSpendsAgainstPoolAndChain) {
  const std::vector<Coin> coins = Fund(2);
  const types::Tx first = Pay(coins[0], 10'000);
  ASSERT_TRUE(Accept(first).has_value());

  // The same transaction also spends the same output as its pooled self, so this must be told
  // apart from a conflict.
  auto again = Accept(first);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrAlreadyInPool);

  // The higher fee, 20,000 against 10,000, does not replace the pooled spender.
  auto conflict = Accept(Pay(coins[0], 20'000));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(conflict.error().Is(ErrPoolConflict));
  EXPECT_EQ(conflict.error().Message(),
            "txn-mempool-conflict: input 0 already spent by " + first.TxID().String());

  // A confirmed transaction with output 0 unspent is known; once output 0 is
  // spent the offer goes on to the inputs, which the chain spent.
  const types::Tx confirmed = Spend({coins[1]}, {1000, 2000});
  Apply(MakeBlock({confirmed}), 2);
  auto known = Accept(confirmed);
  ASSERT_FALSE(known.has_value());
  EXPECT_EQ(known.error(), ErrAlreadyKnown);
  // This spends output 0 alone. Output 1, worth 2000, is still unspent, yet the transaction no
  // longer counts as known.
  Apply(MakeBlock({Spend({CoinOf(confirmed, 0)}, {900})}), 3);
  auto spent = Accept(confirmed);
  ASSERT_FALSE(spent.has_value());
  EXPECT_EQ(spent.error(), ErrMissingInputs);
}

TEST_F(PoolTest, InputRules) {
  const Coin c = Fund(1)[0];
  // The refused spends below share output 0, which stays free after each of them; output 1 is kept
  // for the spend that succeeds at the end.
  const types::Tx parent = Spend({c}, {50'000'000, 40'000'000});
  ASSERT_TRUE(Accept(parent).has_value());

  // An unknown outpoint.
  Coin unknown = c;
  unknown.Prev.TxID[5] ^= 1;
  auto missing = Accept(Pay(unknown, 10'000));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ErrMissingInputs);

  // An output index past a pool parent's outputs.
  Coin pastEnd = CoinOf(parent, 1);
  // The parent has outputs 0 and 1, so 2 is the first index past them.
  pastEnd.Prev.Index = 2;
  auto badIndex = Accept(Pay(pastEnd, 10'000));
  ASSERT_FALSE(badIndex.has_value());
  EXPECT_TRUE(badIndex.error().Is(ErrMissingInputs));
  EXPECT_EQ(badIndex.error().Message(), "missing-inputs: bad output index");

  // A signature by the wrong key: the script's text, not its identity.
  Coin wrongKey = CoinOf(parent, 0);
  wrongKey.Key = testutil::TestKey(2);
  auto badSig = Accept(Pay(wrongKey, 10'000));
  ASSERT_FALSE(badSig.has_value());
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this prefix.
  EXPECT_EQ(
      badSig.error().Message().rfind("mandatory-script-verify-flag-failed: input 0: script: ", 0),
      0u)
      << badSig.error().Message();
  EXPECT_FALSE(badSig.error().Is(consensus::ErrPubKeyHash));

  // Outputs above the inputs.
  auto below = Accept(Spend({CoinOf(parent, 0)}, {50'000'001}));
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().Message(), "bad-txns-in-belowout");

  // A spent output whose script is not P2PKH.
  types::Block odd = MakeBlock({});
  odd.Txs[0].Outputs[0].ScriptPubKey = {0x51};
  // At height 2 under a tip of 200 this coinbase has 200 + 1 - 2 = 199 confirmations, so maturity
  // cannot be what refuses the spend.
  Apply(odd, 2);
  auto nonStd = Accept(Pay(CoinOf(odd.Txs[0], 0), 10'000));
  ASSERT_FALSE(nonStd.has_value());
  EXPECT_TRUE(nonStd.error().Is(ErrNonStandard));
  EXPECT_EQ(nonStd.error().Message(), "non-standard: input 0 spends non-P2PKH output");

  // A pool parent's output is spendable at once.
  EXPECT_TRUE(Accept(Pay(CoinOf(parent, 1), 10'000)).has_value());
  // The parent and the last spend; none of the refused ones was kept.
  EXPECT_EQ(pool.Info().Count, 2u);
}

TEST_F(PoolTest, CoinbaseMaturity) {
  const Coin c = Fund(1, kCoin, 100)[0];
  // 198 + 1 - 100 = 99, one short of the 100 confirmations required.
  chain.SetTip(198, 1'800'000'000);
  auto early = Accept(Pay(c, 10'000));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(), "bad-txns-premature-spend-of-coinbase");

  chain.SetTip(199, 1'800'000'000);  // 199 + 1 - 100 = 100
  EXPECT_TRUE(Accept(Pay(c, 10'000)).has_value());
}

TEST_F(PoolTest, FeeFloorByCrossMultiplication) {
  const Coin c = Fund(1)[0];
  const types::Tx tx = Pay(c, 400);
  const auto size = static_cast<int64_t>(tx.SerializeSize());
  // The highest floor 400 units meet for this size, and the next one up.
  const int64_t meets = 400 * 1000 / size;
  ASSERT_NE(400 * 1000 % size, 0) << "the size should not divide the fee evenly";

  // A required fee rounded down to whole units would be 400 in that example and let the
  // transaction in; comparing the products refuses it.
  pool.MinRelayFee = meets + 1;
  auto low = Accept(tx);
  ASSERT_FALSE(low.has_value());
  EXPECT_TRUE(low.error().Is(ErrMinRelayFee));
  EXPECT_EQ(low.error().Message(), "min relay fee not met: fee 400 for " + std::to_string(size) +
                                       " bytes (min " + std::to_string(meets + 1) + " sat/kB)");

  // A floor so large that size x floor leaves 64 bits.
  pool.MinRelayFee = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(Accept(tx).error().Is(ErrMinRelayFee));

  pool.MinRelayFee = meets;
  EXPECT_TRUE(Accept(tx).has_value());
}

TEST_F(PoolTest, DefaultFloorIsOneUnitPerByte) {
  const std::vector<Coin> coins = Fund(2);
  const size_t size = 192;
  // A fee of 191 for 192 bytes is one unit short; 192 for 192 is exactly enough.
  EXPECT_TRUE(Accept(PayOfSize(coins[0], size - 1, size)).error().Is(ErrMinRelayFee));
  EXPECT_TRUE(Accept(PayOfSize(coins[1], size, size)).has_value());
}

// Entries of distinct fee rates on a pool whose budget is exactly full.
class FullPoolTest : public PoolTest {
 protected:
  // Admits fees of 20,000, 30,000 and 40,000, so txs[0] is the cheapest and a fee of 10,000 ranks
  // below them all. The budget is cut to the bytes in use only afterwards, and coins 3 to 5 remain
  // for the tests.
  void SetUp() override {
    coins = Fund(6);
    // Fee rates rise with the fee: the sizes are all alike.
    for (int i = 0; i < 3; ++i) {
      txs.push_back(Pay(coins[static_cast<size_t>(i)], 10'000 * (i + 2)));
      ASSERT_TRUE(Accept(txs.back()).has_value());
    }
    pool.MaxBytes = pool.Info().Bytes;
  }
  std::vector<Coin> coins;
  std::vector<types::Tx> txs;
};

TEST_F(FullPoolTest, CheapestNewcomerIsRefused) {
  // Room could be made only by evicting entries that pay more, so the newcomer itself is refused
  // and neither its input nor its bytes stay recorded.
  auto r = Accept(Pay(coins[3], 10'000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrPoolFull);
  EXPECT_EQ(pool.Info().Count, 3u);
  for (const auto& tx : txs) EXPECT_TRUE(pool.Has(tx.TxID()));
  EXPECT_FALSE(pool.IsSpent(coins[3].Prev));
  EXPECT_EQ(pool.Info().Bytes, pool.MaxBytes);
}

TEST_F(FullPoolTest, EvictionTakesTheCheapestWithDescendants) {
  // A rich child of the cheapest entry goes with it.
  const types::Tx child = Pay(CoinOf(txs[0], 0), 5'000'000);
  // Raised by exactly the child's size, so the pool is full again once the child is in.
  pool.MaxBytes += static_cast<int64_t>(child.SerializeSize());
  ASSERT_TRUE(Accept(child).has_value());

  // The cheapest entry pays 20,000 and goes although its child pays 5,000,000; the child cannot
  // stay without the output it spends. Four entries less two plus the newcomer leave three.
  auto r = Accept(Pay(coins[4], 90'000));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(pool.Has(txs[0].TxID()));
  EXPECT_FALSE(pool.Has(child.TxID()));
  EXPECT_TRUE(pool.Has(txs[1].TxID()));
  EXPECT_TRUE(pool.Has(txs[2].TxID()));
  EXPECT_FALSE(pool.IsSpent(coins[0].Prev));
  EXPECT_FALSE(pool.IsSpent(CoinOf(txs[0], 0).Prev));
  EXPECT_EQ(pool.Info().Count, 3u);
  int64_t sum = 0;
  for (const TxDesc& d : pool.Txs()) sum += d.Size;
  EXPECT_EQ(pool.Info().Bytes, sum);
  EXPECT_LE(sum, pool.MaxBytes);
}

}  // namespace
}  // namespace quarlex::mempool
