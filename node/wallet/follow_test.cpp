// Following a real regtest chain and memory pool: records per block,
// reorganisations, the catch-up at open and the resubmission of own
// transactions; and the listings built on the history.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/hex.h"
#include "node/wallet/chain_test_util.h"

namespace quarlex::wallet {
namespace {

using chain::testutil::Coin;
using chain::testutil::Spend;
using testutil::WalletOnChain;

class Follow : public WalletOnChain {};

TEST_F(Follow, BlocksAndReorganisations) {
  OpenWallet();
  EXPECT_EQ(walletTestAccess::tip(*w).second, 0);  // a new wallet starts at the tip
  const int64_t base = walletTestAccess::nrec(*w);
  const base::Bytes mine = NewScript();
  types::Block b1 = MineTo(mine);
  Submit({b1});
  // The paying block: the transaction's record and a tip record.
  EXPECT_EQ(walletTestAccess::nrec(*w), base + 2);
  const types::Hash cb = b1.Txs[0].TxID();
  auto info = w->GetTransaction(cb);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->BlockHeight, 1);
  EXPECT_EQ(info->Details.at(0).Category, "immature");
  // A block that pays someone else: only the tip.
  types::Block b2 = miner.Mine(TipHash());
  Submit({b2});
  EXPECT_EQ(walletTestAccess::nrec(*w), base + 3);
  // The same block seen twice: one more tip record, nothing else.
  w->BlockConnected(b2, chain->Tip());
  EXPECT_EQ(walletTestAccess::nrec(*w), base + 4);
  EXPECT_EQ(w->TxCount(), 1);

  // A longer branch from genesis takes both blocks away.
  Submit(miner.MineChain(params.GenesisHash, 3, 7));
  EXPECT_EQ(walletTestAccess::tip(*w), std::make_pair(TipHash(), int64_t{3}));
  info = w->GetTransaction(cb);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Confirmations, 0);
  EXPECT_FALSE(info->Trusted);
  EXPECT_EQ(info->Details.at(0).Category, "orphan");
  EXPECT_TRUE(walletTestAccess::ours(*w).contains(types::OutPoint{cb, 0}));
  // Disconnect b2 (tip), b1 (tx + tip), connect three (three tips).
  EXPECT_EQ(walletTestAccess::nrec(*w), base + 4 + 1 + 2 + 3);
  // The log replays to the same state.
  CloseWallet();
  OpenWallet();
  EXPECT_FALSE(w->GetTransaction(cb)->BlockHeight);
  EXPECT_EQ(walletTestAccess::tip(*w).second, 3);
}

TEST_F(Follow, CatchUpRescanAndLostLog) {
  OpenWallet();
  const base::Bytes mine = NewScript();
  SubmitTo(mine, 3);
  CloseWallet();
  // Blocks while the wallet is down are caught up from its tip.
  SubmitTo(mine, 2);
  const types::Hash at3 = chain->AtHeight(3)->Hash;
  const types::Hash cb5 = chain->AtHeight(5)->Hash;
  OpenWallet();
  EXPECT_EQ(w->TxCount(), 5);
  EXPECT_EQ(walletTestAccess::tip(*w).second, 5);
  const types::Hash cb4tx = chain->GetBlock(chain->AtHeight(4)->Hash)->Txs[0].TxID();
  CloseWallet();
  // The wallet's tip is reorganised away while it is down: a rescan from 1,
  // and its transactions in the lost blocks come back unconfirmed.
  Submit(miner.MineChain(at3, 3, 9));
  ASSERT_FALSE(chain->InMainChain(cb5));
  OpenWallet();
  EXPECT_EQ(w->TxCount(), 5);
  EXPECT_EQ(walletTestAccess::tip(*w), std::make_pair(TipHash(), int64_t{6}));
  EXPECT_EQ(w->GetTransaction(cb4tx)->Confirmations, 0);
  EXPECT_EQ(w->GetTransaction(cb4tx)->Details.at(0).Category, "orphan");
  CloseWallet();
  // A lost log: rebuilt from height 1 (only what is on the main chain).
  std::filesystem::remove(wdir / "wallettx.dat");
  OpenWallet();
  EXPECT_EQ(w->TxCount(), 3);
  EXPECT_EQ(walletTestAccess::tip(*w).second, 6);
}

TEST_F(Follow, NewWalletFollowsFromTheTipAndKeepsAnOldLog) {
  SubmitOther(20);
  OpenWallet();
  EXPECT_EQ(walletTestAccess::tip(*w), std::make_pair(TipHash(), int64_t{20}));
  EXPECT_EQ(walletTestAccess::nrec(*w), 1);
  const base::Bytes mine = NewScript();
  SubmitTo(mine, 1);
  CloseWallet();
  // A new wallet.dat beside the old log keeps the log's transactions.
  std::filesystem::remove(wdir / "wallet.dat");
  SubmitOther(1);
  OpenWallet();
  EXPECT_EQ(w->TxCount(), 1);
  EXPECT_EQ(walletTestAccess::tip(*w).second, 22);
}

TEST_F(Follow, MemoryPoolTransactions) {
  OpenWallet();
  const base::Bytes mine = NewScript();
  types::Block b1 = MineTo(mine);
  Submit({b1});
  const Coin coin{types::OutPoint{b1.Txs[0].TxID(), 0}, b1.Txs[0].Outputs[0].Value, mine};
  // A transaction that only spends the wallet's output and pays elsewhere.
  types::Tx spend;
  spend.Version = 1;
  spend.Inputs.push_back(types::TxIn{coin.Out, {}, 0xFFFFFFFF});
  spend.Outputs.push_back(types::TxOut{coin.Value - 5000, chain::testutil::MakeKey(9).Script});
  // One that touches nothing of the wallet.
  types::Tx other = spend;
  other.Inputs[0].Prev.Index = 1;
  const int64_t before = walletTestAccess::nrec(*w);
  w->AddMempoolTx(other);
  EXPECT_EQ(w->TxCount(), 1);
  w->AddMempoolTx(spend);
  EXPECT_EQ(w->TxCount(), 2);
  EXPECT_EQ(walletTestAccess::nrec(*w), before + 1);
  w->AddMempoolTx(spend);  // known: nothing
  EXPECT_EQ(walletTestAccess::nrec(*w), before + 1);
  auto info = w->GetTransaction(spend.TxID());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Fee, -5000);
  EXPECT_EQ(info->Amount, -(coin.Value - 5000));
}

TEST_F(Follow, ResubmitPendingTakesChildrenOnTheSecondPass) {
  // Two own pending transactions, the child sorting before its parent.
  Submit(miner.MineChain(TipHash(), 101));
  const Coin coin = miner.CoinbaseOf(*chain->GetBlock(chain->AtHeight(1)->Hash));
  types::Tx a = Spend({coin}, {coin.Value - 10'000}, miner.Payee());
  types::Tx b = Spend({Coin{types::OutPoint{a.TxID(), 0}, a.Outputs[0].Value, miner.Payee().Script}},
                      {a.Outputs[0].Value - 10'000}, miner.Payee());
  {
    auto h = history::openHistory(wdir / "wallettx.dat", nullptr);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->write({histRec{"tx", "", base::HexEncode(a.Bytes()), "", 0, 0, 200, true},
                          histRec{"tx", "", base::HexEncode(b.Bytes()), "", 0, 0, 100, true}},
                         true));
    ASSERT_TRUE(h->close());
  }
  OpenWallet(/*gateClosed=*/true);
  EXPECT_EQ(pool->Info().Count, 0u);
  gate->closed = false;
  EXPECT_EQ(w->ResubmitPending(), 2);
  EXPECT_TRUE(pool->Has(a.TxID()) && pool->Has(b.TxID()));
  EXPECT_EQ(w->ResubmitPending(), 0);
  auto pending = w->PendingTxs();
  EXPECT_EQ(pending.size(), 2u);
}

TEST_F(Follow, WithoutAPoolNothingIsResubmitted) {
  auto r = Wallet::Open(wdir.Path(), std::make_unique<ChainViewOf<chain::Chain>>(*chain), nullptr,
                        wlog);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ResubmitPending(), 0);
  EXPECT_TRUE((*r)->PendingTxs().empty());
  EXPECT_FALSE((*r)->Send(ForeignAddr(1), 1000));
  EXPECT_EQ((*r)->Send(ForeignAddr(1), 1000).error().Message(), "wallet: no mempool");
}

TEST_F(Follow, FailedOpenLeavesNoListenerBehind) {
  // The catch-up's first append fails after the wallet subscribed.
  store::InjectWriteFaultForTest("wallettx.dat", 0);
  auto r = Wallet::Open(wdir.Path(), std::make_unique<ChainViewOf<chain::Chain>>(*chain), nullptr,
                        wlog);
  ASSERT_FALSE(r);
  // Blocks still reach the chain's listeners: the failed wallet's seat is empty.
  SubmitOther(3);
  EXPECT_EQ(chain->Height(), 3);
  // The created wallet file is kept; a second open works and catches up.
  OpenWallet();
  EXPECT_EQ(walletTestAccess::tip(*w).second, 3);
}

TEST_F(Follow, PrunedBlocksAreReportedOnce) {
  // A view that claims the first blocks are pruned.
  class prunedView final : public Subscriber {
   public:
    explicit prunedView(chain::Chain& c) : c_(c) {}
    const consensus::BlockIndex* AtHeight(int64_t h) const override { return c_.AtHeight(h); }
    base::Result<types::Block> GetBlock(const types::Hash& hash) const override {
      const auto* idx = c_.Get(hash);
      if (idx != nullptr && idx->Height <= 4) return base::Fail("store: block data pruned");
      return c_.GetBlock(hash);
    }
    int64_t Height() const override { return c_.Height(); }
    bool InMainChain(const types::Hash& h) const override { return c_.InMainChain(h); }
    const consensus::Params& Params() const override { return c_.Params(); }
    const store::UtxoSet& Utxo() const override { return c_.Utxo(); }
    int64_t PruneHeight() const override { return 4; }
    void Subscribe(chain::Listener* l) override { c_.Subscribe(l); }

   private:
    chain::Chain& c_;
  };
  testutil::WriteText(wdir / "wallet.dat",
                      "{\"seed\": \"" + std::string(64, '1') + "\", \"next\": 0}");
  SubmitOther(6);
  auto r = Wallet::Open(wdir.Path(), std::make_unique<prunedView>(*chain), nullptr, wlog);
  ASSERT_TRUE(r);
  EXPECT_TRUE(wlog->Has("wallet: history rescan cannot read pruned blocks 1 to 4"));
  EXPECT_EQ(walletTestAccess::tip(**r).second, 6);
}

}  // namespace
}  // namespace quarlex::wallet
