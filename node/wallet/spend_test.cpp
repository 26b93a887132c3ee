// Spending on a real regtest chain and memory pool: unspent listing,
// balances, the checks of a payment, coin selection, fees, change,
// signing and sending.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "consensus/p2pkh.h"
#include "node/wallet/chain_test_util.h"

namespace quarlex::wallet {
namespace {

using chain::testutil::Coin;
using ::testing::HasSubstr;

constexpr int64_t kCoin = 100'000'000;

class Spending : public testutil::WalletOnChain {
 protected:
  void SetUp() override {
    WalletOnChain::SetUp();
    MatureMinerCoins();
  }
};

// Pins which check answers first. The 1001 payments also have a zero amount and a bad address, yet
// the count is what gets reported.
TEST_F(Spending, PaymentChecksInOrder) {
  OpenWallet();
  Fund({kCoin});
  const std::string a = ForeignAddr(1);
  // err needs to be only a part of the message. In the last sum case the first payment uses up
  // MaxAmount exactly, so the second one, fine by itself, goes over.
  struct Case {
    const char* name;
    std::vector<Payment> pays;
    std::string err;
  } cases[] = {
      {"none", {}, "no recipients"},
      {"1001", std::vector<Payment>(1001, Payment{"x", 0}), "too many recipients (max 1000)"},
      {"545", {{a, 545}}, "amount too small for " + a},
      {"malformed", {{a, 1000}, {"bad!", 1000}}, "invalid address bad!: base58: invalid character"},
      {"duplicate", {{a, 1000}, {a, 1000}}, "duplicated address: " + a},
      {"foreign network",
       {{consensus::EncodeAddress(consensus::KeyHash{}, testutil::Mainnet()), 1000}},
       "address: wrong network version"},
      {"too large", {{a, MaxAmount + 1}}, "amount out of range"},
      {"sum too large", {{a, MaxAmount}, {ForeignAddr(2), 546}}, "amount out of range"},
      {"more than the balance", {{a, 2 * kCoin}}, "insufficient funds"},
  };
  for (const Case& c : cases) {
    auto r = w->CreateSendMany(c.pays);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.err)) << c.name;
  }
  // The table compares text; this checks the identity of the error, which callers can test with
  // Is.
  EXPECT_TRUE(w->CreateSendMany({{a, 2 * kCoin}}).error().Is(ErrInsufficientFunds));
  // 546 is the smallest accepted amount, and its computed fee of 454 is raised to 1000.
  auto ok = w->CreateSendMany({{a, 546}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Fee, 1000);

  // A locked wallet reports a bad payment first, then that it is locked.
  ASSERT_TRUE(w->Encrypt("pw"));
  EXPECT_THAT(w->CreateSendMany({{a, 545}}).error().Message(), HasSubstr("amount too small"));
  EXPECT_TRUE(w->CreateSendMany({{a, 546}}).error().Is(ErrWalletLocked));
}

TEST_F(Spending, FeesAndChange) {
  OpenWallet();
  // Four of these coins cannot pay the 4.5 coins asked for below, so all five are needed.
  Fund({kCoin, kCoin, kCoin, kCoin, kCoin});
  // Five inputs and two payments: 2 x (5 x 149 + 2 x 34 + 44) = 1714.
  auto five = w->CreateSendMany({{ForeignAddr(1), 4 * kCoin}, {ForeignAddr(2), kCoin / 2}});
  ASSERT_TRUE(five) << five.error().Message();
  EXPECT_EQ(five->Fee, 1714);
  EXPECT_EQ(five->Tx.Inputs.size(), 5u);
  ASSERT_EQ(five->Tx.Outputs.size(), 3u);
  // Change comes after the payments: 5 coins in, 4.5 paid, 1714 in fees.
  EXPECT_EQ(five->Tx.Outputs[2].Value, kCoin / 2 - 1714);
  // One input, one payment: 454 is raised to the floor of 1000. An excess
  // of 546 makes change, 545 goes to the fee.
  auto c546 = w->CreateSendMany({{ForeignAddr(3), kCoin - 1000 - 546}});
  // Nothing was sent, so this call is free to use the same coins as the one before.
  ASSERT_TRUE(c546);
  EXPECT_EQ(c546->Fee, 1000);
  ASSERT_EQ(c546->Tx.Outputs.size(), 2u);
  EXPECT_EQ(c546->Tx.Outputs[1].Value, 546);
  EXPECT_TRUE(w->IsChange(*consensus::ExtractP2PKH(c546->Tx.Outputs[1].ScriptPubKey)));
  auto c545 = w->CreateSendMany({{ForeignAddr(3), kCoin - 1000 - 545}});
  ASSERT_TRUE(c545);
  // The floor of 1000 plus the 545 that is too small for an output.
  EXPECT_EQ(c545->Fee, 1545);
  EXPECT_EQ(c545->Tx.Outputs.size(), 1u);
  // Every input verifies, and signing again gives the same bytes.
  types::Tx tx = five->Tx;
  std::vector<Unspent> coins;
  // The listing has its own order, so each input's coin is looked up by outpoint to line coins up
  // with the inputs, as Sign requires.
  auto list = w->ListUnspent(1);
  for (const types::TxIn& in : tx.Inputs) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Unspent& u) { return u.OutPoint == in.Prev; });
    ASSERT_NE(it, list.end());
    coins.push_back(*it);
    EXPECT_TRUE(consensus::VerifyP2PKH(tx, static_cast<int64_t>(coins.size() - 1), it->Script));
  }
  types::Tx again = tx;
  // With the signatures cleared, the equality below can hold only if Sign produced them anew.
  for (auto& in : again.Inputs) in.ScriptSig.clear();
  ASSERT_TRUE(w->Sign(again, coins));
  EXPECT_EQ(again, tx);
  std::vector<Unspent> foreign = coins;
  // Still a P2PKH script, but for a key the wallet lacks, so it fails at the key lookup.
  foreign[0].Script = chain::testutil::MakeKey(5).Script;
  EXPECT_EQ(w->Sign(again, foreign).error().Message(), "wallet: key not found");
  // Not a P2PKH script, so it is refused before any key is looked up.
  foreign[0].Script = {0x51};
  EXPECT_EQ(w->Sign(again, foreign).error().Message(), "wallet: cannot sign non-P2PKH input");
}

TEST_F(Spending, ConfirmedCoinsBeforeTrustedChange) {
  OpenWallet();
  // Selection starts with the largest coin: 12 coins in, 2 coins less 1000 paid, 1000 in fees, 10
  // coins back.
  Fund({12 * kCoin, 3 * kCoin, kCoin});
  // Leaves 10 coins of change in the pool.
  auto first = w->Send(ForeignAddr(1), 2 * kCoin - 1000);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(pool->Has(*first));
  EXPECT_EQ(w->PendingChange(), 10 * kCoin);
  auto change = walletTestAccess::trustedChange(*w);
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].Confirmations, 0);
  EXPECT_TRUE(change[0].Spendable);
  // The spent 12-coin output is gone from the list.
  auto list = w->ListUnspent(1);
  ASSERT_EQ(list.size(), 2u);
  // The 3 and 1 coin outputs; the 10 coins of unconfirmed change are not part of the balance.
  EXPECT_EQ(w->Balance(1).first, 4 * kCoin);
  // The 10-coin change could pay this alone, but confirmed coins go first, and 3 + 1 cover 3.5
  // coins and the fee.
  auto next = w->CreateSendMany({{ForeignAddr(2), 3 * kCoin + kCoin / 2}});
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Tx.Inputs.size(), 2u);
  for (const types::TxIn& in : next->Tx.Inputs) EXPECT_NE(in.Prev.TxID, *first);
  // The history knows the payment as the wallet's own.
  auto info = w->GetTransaction(*first);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Trusted);
  // Both figures are negative for money that leaves, and Amount does not include the fee.
  EXPECT_EQ(info->Fee, -1000);
  EXPECT_EQ(info->Amount, -(2 * kCoin - 1000));
  // The change output gets no entry of its own.
  ASSERT_EQ(info->Details.size(), 1u);
  EXPECT_EQ(info->Details[0].Category, "send");
  EXPECT_TRUE(walletTestAccess::sent(*w).contains(*first));
}

TEST_F(Spending, ImmatureCoinbase) {
  OpenWallet();
  const base::Bytes mine = NewScript();
  // This block is the first confirmation, and the 98 that follow make 99.
  Submit({MineTo(mine)});
  SubmitOther(98);  // 99 confirmations: one short of maturity
  auto list = w->ListUnspent(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Coinbase);
  EXPECT_FALSE(list[0].Spendable);
  EXPECT_EQ(list[0].Confirmations, 99);
  auto [spendable, immature] = w->Balance(1);
  EXPECT_EQ(spendable, 0);
  // The whole reward is in the immature sum and none of it in the spendable one.
  EXPECT_EQ(immature, list[0].Value);
  EXPECT_TRUE(w->CreateSendMany({{ForeignAddr(1), 1000}}).error().Is(ErrInsufficientFunds));
  // A minimum of 100 filters the coin out by its depth alone, whatever its Spendable flag says.
  EXPECT_TRUE(w->ListUnspent(100).empty());
  auto info = w->GetTransaction(list[0].OutPoint.TxID);
  EXPECT_EQ(info->Details.at(0).Category, "immature");
  // The hundredth confirmation makes the coin spendable and changes its category in the history.
  SubmitOther(1);
  EXPECT_TRUE(w->ListUnspent(1)[0].Spendable);
  EXPECT_EQ(w->GetTransaction(list[0].OutPoint.TxID)->Details.at(0).Category, "generate");
}

TEST_F(Spending, PoolRefusalLeavesNoTrace) {
  OpenWallet();
  Fund({kCoin});
  // The payment is still built and signed; it fails only at Accept, after its id went into sent_.
  // The checks below show that the id was taken back.
  gate->closed = true;
  auto r = w->Send(ForeignAddr(1), kCoin / 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "transaction rejected: gate closed");
  EXPECT_TRUE(walletTestAccess::sent(*w).empty());
  // SendMany returns before recordTx on a refusal, so the history did not grow.
  EXPECT_EQ(w->TxCount(), 1);  // only the funding
}

TEST_F(Spending, SentButNotRecordedIsASuccess) {
  OpenWallet();
  Fund({kCoin});
  // The accept hook records the payment as seen; the own-mark append fails.
  std::string payTo = ForeignAddr(1);
  // The hook runs inside Accept, ahead of SendMany's own recordTx. The fault is set after
  // AddMempoolTx has written its record, so it hits the later write.
  pool->OnAccept = [this](const types::Tx& tx) {
    w->AddMempoolTx(tx);
    store::InjectWriteFaultForTest("wallettx.dat", 3);
  };
  auto r = w->Send(payTo, kCoin / 2);
  // The payment is already in the pool, so the failed write must show up in the log and not as an
  // error.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(pool->Has(*r));
  EXPECT_TRUE(wlog->Has("transaction sent but not recorded in the wallet history"));
  EXPECT_TRUE(w->GetTransaction(*r)->Trusted);  // marked as own in memory
}

}  // namespace
}  // namespace quarlex::wallet
