// The wallet under concurrent use: payments on several threads while blocks
// arrive and the wallet is locked and unlocked; no deadlock, no payment
// spending a coin twice, and a history that replays to the same state.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "node/wallet/chain_test_util.h"

namespace quarlex::wallet {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kCoin = 100'000'000;

class Concurrent : public testutil::WalletOnChain {};

TEST_F(Concurrent, PaymentsBlocksAndRelocks) {
  MatureMinerCoins();
  SubmitOther(5);
  OpenWallet();
  std::vector<int64_t> values(20, kCoin);
  Fund(values);
  ASSERT_TRUE(w->Encrypt("pw"));
  ASSERT_TRUE(w->Unlock("pw", 3600s));

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> payers;
  for (int t = 0; t < 3; ++t) {
    payers.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        auto r = w->Send(ForeignAddr(static_cast<uint32_t>(10 * t + i)), kCoin / 4);
        if (r) ++sent;
        else EXPECT_TRUE(r.error().Is(ErrWalletLocked)) << r.error().Message();
      }
    });
  }
  std::thread readers([&] {
    while (!stop) {
      (void)w->ListTransactions("*", 50, 0);
      (void)w->Balance(1);
      (void)w->PendingChange();
      (void)w->KeypoolSize();
    }
  });
  std::thread locker([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(w->Lock());
      EXPECT_TRUE(w->Unlock("pw", 3600s));
    }
  });
  // Blocks keep arriving, mining what the pool holds.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(3ms);
    std::vector<types::Tx> txs;
    for (const auto& t : pool->SelectForBlock(500'000).Txs) txs.push_back(*t.Tx);
    auto st = chain->ProcessBlock(MineTo(miner.Payee().Script, std::move(txs)));
    EXPECT_TRUE(st) << st.error().Message();
  }
  for (auto& p : payers) p.join();
  locker.join();
  stop = true;
  readers.join();

  EXPECT_GT(sent.load(), 0);
  // Every accepted payment is in the pool or mined, and none shares an input.
  std::set<types::OutPoint> inputs;
  size_t payments = 0;
  for (const Entry& e : w->ListTransactions("*", 1000, 0)) {
    if (e.Detail.Category != "send") continue;
    ++payments;
    for (const types::TxIn& in : e.Info->Tx->Inputs) {
      EXPECT_TRUE(inputs.insert(in.Prev).second) << "an input spent twice";
    }
  }
  EXPECT_EQ(payments, static_cast<size_t>(sent.load()));
  const int64_t count = w->TxCount();
  CloseWallet();
  OpenWallet();
  EXPECT_EQ(w->TxCount(), count);
}

}  // namespace
}  // namespace quarlex::wallet
