// The wallet's own pending payments across restarts: all of a chain of
// dependent payments goes back into the pool, their coins stay theirs while
// the pool lacks them, a payment whose own mark never reached the log is
// still known as the wallet's, and blocks whose records failed to go out
// are recorded after all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "node/store/file.h"
#include "node/wallet/chain_test_util.h"

namespace quarlex::wallet {
namespace {

constexpr int64_t kCoin = 100'000'000;

class Pending : public testutil::WalletOnChain {
 protected:
  void SetUp() override {
    WalletOnChain::SetUp();
    MatureMinerCoins();
  }

  // A restart of the wallet with an empty pool, as after a node restart.
  void Restart(bool gateClosed) {
    CloseWallet();
    // The chain keeps its listeners: the old pool stays alive, emptied of
    // nothing but out of the wallet's sight.
    oldPools.push_back(std::move(pool));
    pool = std::make_unique<mempool::Mempool>(*poolView);
    chain->Subscribe(pool.get());
    pool->OnAccept = [this](const types::Tx& tx) {
      if (w) w->AddMempoolTx(tx);
    };
    OpenWallet(gateClosed);
  }

  // Ten payments, each spending the change of the one before.
  std::vector<types::Hash> TenChained() {
    std::vector<types::Hash> ids;
    for (int i = 0; i < 10; ++i) {
      auto id = w->Send(ForeignAddr(static_cast<uint32_t>(i)), kCoin / 100);
      EXPECT_TRUE(id) << id.error().Message();
      if (id) ids.push_back(*id);
    }
    return ids;
  }

  std::vector<std::unique_ptr<mempool::Mempool>> oldPools;

  std::set<types::OutPoint> InputsOf(const std::vector<types::Hash>& ids) {
    std::set<types::OutPoint> in;
    for (const types::Hash& id : ids) {
      auto info = w->GetTransaction(id);
      EXPECT_TRUE(info);
      if (!info) continue;
      for (const types::TxIn& i : info->Tx->Inputs) in.insert(i.Prev);
    }
    return in;
  }
};

TEST_F(Pending, DependentPaymentsComeBackWholeAndKeepTheirCoins) {
  OpenWallet();
  Fund({kCoin});
  const std::vector<types::Hash> ids = TenChained();
  ASSERT_EQ(ids.size(), 10u);
  for (size_t i = 1; i < ids.size(); ++i) {
    ASSERT_EQ(w->GetTransaction(ids[i])->Tx->Inputs.at(0).Prev.TxID, ids[i - 1]);
  }
  const std::set<types::OutPoint> spent = InputsOf(ids);

  // The pool lost them and refuses everything: their coins stay theirs.
  Restart(/*gateClosed=*/true);
  EXPECT_EQ(pool->Info().Count, 0u);
  EXPECT_TRUE(w->ListUnspent(0).empty());
  EXPECT_EQ(w->Balance(1).first, 0);
  EXPECT_TRUE(w->Send(ForeignAddr(20), kCoin / 100).error().Is(ErrInsufficientFunds));
  // A new coin pays the next payment; none of the ten's coins.
  Fund({kCoin / 2});
  auto made = w->CreateSendMany({{ForeignAddr(21), kCoin / 100}});
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_EQ(made->Tx.Inputs.size(), 1u);
  EXPECT_FALSE(spent.contains(made->Tx.Inputs[0].Prev));

  // Pool open again: all ten go back, whatever their order in the history.
  gate->closed = false;
  EXPECT_EQ(w->ResubmitPending(), 10);
  auto next = w->Send(ForeignAddr(21), kCoin / 100);
  ASSERT_TRUE(next) << next.error().Message();
  for (const types::TxIn& in : w->GetTransaction(*next)->Tx->Inputs) {
    EXPECT_FALSE(spent.contains(in.Prev));
  }
  for (const types::Hash& id : ids) EXPECT_TRUE(pool->Has(id));
  EXPECT_EQ(w->ResubmitPending(), 0);

  // And after a restart with an open pool, at open.
  Restart(/*gateClosed=*/false);
  for (const types::Hash& id : ids) EXPECT_TRUE(pool->Has(id));
  EXPECT_TRUE(pool->Has(*next));
}

TEST_F(Pending, ACoinFreedWhenItsPaymentCanNoLongerConfirm) {
  OpenWallet();
  const std::vector<Unspent> coins = Fund({kCoin, kCoin});
  ASSERT_EQ(coins.size(), 2u);
  // One payment over both coins, then lost by the pool.
  auto paid = w->Send(ForeignAddr(1), kCoin + kCoin / 2);
  ASSERT_TRUE(paid) << paid.error().Message();
  Restart(/*gateClosed=*/true);
  EXPECT_TRUE(w->ListUnspent(1).empty());
  // A block spends one of the two coins otherwise: the payment is void, and
  // the other coin is the wallet's again.
  const Unspent& first = coins[0];
  types::Tx other;
  other.Version = 1;
  other.Inputs.push_back(types::TxIn{first.OutPoint, {}, 0xFFFFFFFF});
  other.Outputs.push_back(types::TxOut{first.Value - 10'000, miner.Payee().Script});
  const key* signer = nullptr;
  key found;
  for (uint32_t i = 0; i < walletTestAccess::keyCount(*w); ++i) {
    found = walletTestAccess::keyAt(*w, i);
    if (consensus::P2PKHScript(found.pkh) == first.Script) {
      signer = &found;
      break;
    }
  }
  ASSERT_NE(signer, nullptr);
  auto sig = consensus::SignP2PKH(other, 0, first.Script, signer->priv);
  ASSERT_TRUE(sig);
  other.Inputs[0].ScriptSig = *sig;
  Submit({MineTo(miner.Payee().Script, {other})});
  auto left = w->ListUnspent(1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].OutPoint, coins[1].OutPoint);
}

TEST_F(Pending, APaymentWhoseOwnMarkWasLostIsStillOurs) {
  OpenWallet();
  Fund({kCoin});
  // The accept hook records the payment as seen; the own mark fails to go
  // out, as when the node stops between the two.
  pool->OnAccept = [this](const types::Tx& tx) {
    w->AddMempoolTx(tx);
    store::InjectWriteFaultForTest("wallettx.dat", 0);
  };
  auto id = w->Send(ForeignAddr(1), kCoin / 2);
  ASSERT_TRUE(id) << id.error().Message();
  Restart(/*gateClosed=*/false);
  EXPECT_TRUE(pool->Has(*id));
  EXPECT_TRUE(w->GetTransaction(*id)->Trusted);
  EXPECT_EQ(w->PendingTxs().size(), 1u);
}

TEST_F(Pending, BlocksWhoseRecordsFailedAreRecordedAfterAll) {
  struct Case {
    const char* name;
    bool goodBlockAfter;  // one block with working writes before the reopen
  } cases[] = {{"reopened at once", false}, {"writes work again first", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseWallet();
    testutil::TempDir dir;
    auto r = Wallet::Open(dir.Path(), std::make_unique<ChainViewOf<chain::Chain>>(*chain),
                          std::make_unique<testutil::GatedPool>(*pool), wlog);
    ASSERT_TRUE(r) << r.error().Message();
    w = std::move(*r);
    std::vector<types::Hash> paid;
    const base::Bytes mine = NewScript();
    for (int i = 0; i < 5; ++i) {
      store::InjectWriteFaultForTest("wallettx.dat", static_cast<size_t>(i * 7));
      types::Block b = MineTo(mine);
      paid.push_back(b.Txs[0].TxID());
      Submit({b});
    }
    if (c.goodBlockAfter) {
      types::Block b = MineTo(mine);
      paid.push_back(b.Txs[0].TxID());
      Submit({b});
    }
    const auto tipBefore = walletTestAccess::tip(*w);
    ASSERT_TRUE(w->Close());
    w.reset();
    auto again = Wallet::Open(dir.Path(), std::make_unique<ChainViewOf<chain::Chain>>(*chain),
                              std::make_unique<testutil::GatedPool>(*pool), wlog);
    ASSERT_TRUE(again) << again.error().Message();
    w = std::move(*again);
    std::set<types::Hash> listed;
    for (const Entry& e : w->ListTransactions("*", 1000, 0)) listed.insert(e.Info->ID);
    for (const types::Hash& id : paid) EXPECT_TRUE(listed.contains(id)) << id.String();
    EXPECT_EQ(walletTestAccess::tip(*w), tipBefore);
    CloseWallet();
  }
}

}  // namespace
}  // namespace quarlex::wallet

namespace quarlex::wallet {
namespace {

TEST_F(Pending, KeypoolRefillFindsTheCoinsOfNewKeys) {
  OpenWallet();
  const base::Bytes first = NewScript();
  testutil::TempDir copy;
  std::filesystem::copy_file(wdir / "wallet.dat", copy / "wallet.dat");
  Submit({MineTo(NewScript())});
  Fund({kCoin, 2 * kCoin});
  auto other = Wallet::Open(copy.Path(), std::make_unique<ChainViewOf<chain::Chain>>(*chain),
                            std::make_unique<testutil::GatedPool>(*pool), wlog);
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ((*other)->Balance(0), std::make_pair(int64_t{0}, int64_t{0}));
  ASSERT_TRUE((*other)->KeypoolRefill(0));
  EXPECT_EQ((*other)->Balance(0), w->Balance(0));
  EXPECT_EQ((*other)->ListUnspent(0).size(), 3u);
  ASSERT_TRUE((*other)->Close());
}

}  // namespace
}  // namespace quarlex::wallet
