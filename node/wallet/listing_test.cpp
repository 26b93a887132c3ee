// Transaction views and listings: categories, signs, fees, trust, windows
// and the label filter.

#include <gtest/gtest.h>

#include "node/wallet/chain_test_util.h"

namespace quarlex::wallet {
namespace {

constexpr int64_t kCoin = 100'000'000;

class Listing : public testutil::WalletOnChain {
 protected:
  void SetUp() override {
    WalletOnChain::SetUp();
    MatureMinerCoins();
    OpenWallet();
  }
};

TEST_F(Listing, UnconfirmedReceive) {
  types::Tx tx = FundingTx({5 * kCoin});
  ASSERT_TRUE(pool->Accept(tx));  // the accept hook hands it to the wallet
  auto info = w->GetTransaction(tx.TxID());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Confirmations, 0);
  EXPECT_FALSE(info->Trusted);
  EXPECT_EQ(info->Amount, 5 * kCoin);
  EXPECT_EQ(info->Fee, 0);
  ASSERT_EQ(info->Details.size(), 1u);
  const Detail& d = info->Details[0];
  EXPECT_EQ(d.Category, "receive");
  EXPECT_EQ(d.Amount, 5 * kCoin);
  EXPECT_EQ(d.Vout, 0);
  EXPECT_EQ(d.Fee, 0);
  EXPECT_EQ(d.Address, AddrOf(tx.Outputs[0].ScriptPubKey));
  EXPECT_FALSE(w->GetTransaction(types::Hash{}));
}

TEST_F(Listing, PaymentWithChangeAndSelfPayment) {
  Fund({15 * kCoin});
  auto id = w->Send(ForeignAddr(1), 10 * kCoin);
  ASSERT_TRUE(id);
  auto info = w->GetTransaction(*id);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->Details.size(), 1u);  // no line for the change
  EXPECT_EQ(info->Details[0].Category, "send");
  EXPECT_EQ(info->Details[0].Amount, -10 * kCoin);
  EXPECT_EQ(info->Details[0].Fee, -1000);
  EXPECT_EQ(info->Amount, -10 * kCoin);
  EXPECT_EQ(info->Fee, -1000);
  EXPECT_TRUE(info->Trusted);
  gate->hidden = true;  // the pool no longer holds it
  EXPECT_FALSE(w->GetTransaction(*id)->Trusted);
  gate->hidden = false;
  // Confirmed, it counts confirmations and is trusted.
  Submit({MineTo(miner.Payee().Script, {*pool->Get(*id)})});
  info = w->GetTransaction(*id);
  EXPECT_EQ(info->Confirmations, 1);
  EXPECT_TRUE(info->Trusted);

  // Paying one of the wallet's own receiving addresses: a send and a
  // receive line for one output, and a net amount of 0.
  const std::string own = *w->NewAddress("me");
  auto self = w->Send(own, kCoin);
  ASSERT_TRUE(self);
  info = w->GetTransaction(*self);
  ASSERT_EQ(info->Details.size(), 2u);
  EXPECT_EQ(info->Details[0].Category, "send");
  EXPECT_EQ(info->Details[1].Category, "receive");
  EXPECT_EQ(info->Details[0].Vout, info->Details[1].Vout);
  EXPECT_EQ(info->Details[1].Amount, kCoin);
  EXPECT_EQ(info->Details[1].Label, "me");
  EXPECT_EQ(info->Amount, 0);
}

TEST_F(Listing, NonP2PKHOutputOfAPayment) {
  auto coins = Fund({kCoin});
  types::Tx tx;
  tx.Version = 1;
  tx.Inputs.push_back(types::TxIn{coins[0].OutPoint, {}, 0xFFFFFFFF});
  tx.Outputs.push_back(types::TxOut{kCoin - 3000, base::Bytes{0x6a, 0x01, 0x02}});
  w->AddMempoolTx(tx);
  auto info = w->GetTransaction(tx.TxID());
  ASSERT_TRUE(info);
  ASSERT_EQ(info->Details.size(), 1u);
  EXPECT_EQ(info->Details[0].Category, "send");
  EXPECT_EQ(info->Details[0].Address, "");
  EXPECT_EQ(info->Fee, -3000);
}

TEST_F(Listing, WindowsAndLabels) {
  std::vector<int64_t> values;
  for (int i = 1; i <= 12; ++i) values.push_back(i * 1000);
  Fund(values);  // twelve receive lines, vout 0..11
  auto vouts = [](const std::vector<Entry>& es) {
    std::vector<int64_t> v;
    for (const Entry& e : es) v.push_back(e.Detail.Vout);
    return v;
  };
  auto range = [](int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t i = from; i <= to; ++i) v.push_back(i - 1);
    return v;
  };
  struct Case {
    const char* label;
    int64_t count, skip;
    std::vector<int64_t> want;
  } cases[] = {
      {"*", 10, 0, range(3, 12)}, {"*", 10, 5, range(1, 7)}, {"", 3, 0, range(10, 12)},
      {"*", 10, 12, {}},          {"*", 10, 13, {}},         {"*", 0, 0, {}},
      {"*", 100, 0, range(1, 12)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vouts(w->ListTransactions(c.label, c.count, c.skip)), c.want)
        << c.label << " " << c.count << " " << c.skip;
  }
  // The label filter keeps lines whose address carries exactly that label,
  // sends to labelled foreign addresses included.
  auto tagged = Fund({7 * kCoin}, "rent");
  const std::string landlord = ForeignAddr(4);
  ASSERT_TRUE(w->SetLabel(landlord, "rent"));
  auto paid = w->Send(landlord, kCoin);
  ASSERT_TRUE(paid);
  auto rent = w->ListTransactions("rent", 10, 0);
  ASSERT_EQ(rent.size(), 2u);
  EXPECT_EQ(rent[0].Detail.Category, "receive");
  EXPECT_EQ(rent[0].Detail.Amount, 7 * kCoin);
  EXPECT_EQ(rent[1].Detail.Category, "send");
  EXPECT_EQ(rent[1].Detail.Address, landlord);
  EXPECT_EQ(rent[1].Info->ID, *paid);
  EXPECT_TRUE(w->ListTransactions("ren", 10, 0).empty());
  EXPECT_EQ(w->TxCount(), 3);
}

}  // namespace
}  // namespace quarlex::wallet
