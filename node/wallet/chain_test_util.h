#pragma once
// A wallet on a real regtest chain manager and a real memory pool, for the
// tests of following, listings and spending.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "consensus/address.h"
#include "node/chain/chain_test_util.h"
#include "node/mempool/chain_view.h"
#include "node/mempool/mempool.h"
#include "node/wallet/test_util.h"

namespace quarlex::wallet::testutil {

// The pool as the wallet sees it, with a switch that refuses every offer.
class GatedPool final : public Pool {
 public:
  explicit GatedPool(mempool::Mempool& p) : p_(p) {}
  base::Status Accept(const types::Tx& tx) override {
    if (closed) return base::Fail("gate closed");
    auto r = p_.Accept(tx);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  std::shared_ptr<const types::Tx> Get(const types::Hash& id) const override {
    return hidden ? nullptr : p_.Get(id);
  }
  bool IsSpent(const types::OutPoint& o) const override { return p_.IsSpent(o); }
  std::atomic<bool> closed{false};  // refuse every offer
  std::atomic<bool> hidden{false};  // Get finds nothing

 private:
  mempool::Mempool& p_;
};

class WalletOnChain : public chain::testutil::ChainFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Open());
    poolView = std::make_unique<mempool::ChainViewOf<chain::Chain>>(*chain);
    pool = std::make_unique<mempool::Mempool>(*poolView);
    chain->Subscribe(pool.get());
    pool->OnAccept = [this](const types::Tx& tx) {
      if (w) w->AddMempoolTx(tx);
    };
  }
  void TearDown() override { CloseWallet(); }

  void OpenWallet(bool gateClosed = false) {
    auto g = std::make_unique<GatedPool>(*pool);
    g->closed = gateClosed;
    gate = g.get();
    auto r = Wallet::Open(wdir.Path(), std::make_unique<ChainViewOf<chain::Chain>>(*chain),
                          std::move(g), wlog);
    ASSERT_TRUE(r) << r.error().Message();
    w = std::move(*r);
  }
  void CloseWallet() {
    if (!w) return;
    EXPECT_TRUE(w->Close());
    w.reset();
    gate = nullptr;
  }

  const types::Hash& TipHash() const { return chain->Tip()->Hash; }

  // A block on parent (the tip by default) whose coinbase pays script.
  types::Block MineTo(const base::Bytes& script, std::vector<types::Tx> txs = {},
                      uint32_t tag = 0, const types::Hash* parent = nullptr) {
    types::Block b = miner.Mine(parent ? *parent : TipHash(), std::move(txs),
                                chain::testutil::Tagged(tag));
    b.Txs[0].Outputs[0].ScriptPubKey = script;
    miner.Regrind(b);
    return b;
  }
  void SubmitTo(const base::Bytes& script, int n) {
    for (int i = 0; i < n; ++i) Submit({MineTo(script)});
  }
  // Blocks paying the miner's own key.
  void SubmitOther(int n) { Submit(miner.MineChain(TipHash(), n)); }

  base::Bytes NewScript(std::string_view label = "") {
    auto a = w->NewAddress(label);
    EXPECT_TRUE(a);
    return consensus::P2PKHScript(*consensus::DecodeAddress(*a, params));
  }
  std::string AddrOf(const base::Bytes& script) const {
    return consensus::EncodeAddress(*consensus::ExtractP2PKH(script), params);
  }
  std::string ForeignAddr(uint32_t n) const {
    return AddrOf(chain::testutil::MakeKey(1000 + n).Script);
  }

  // Mature coinbases of the miner's own key, to fund the wallet from.
  void MatureMinerCoins() { Submit(miner.MineChain(TipHash(), 101)); }

  // A transaction paying the wallet one output of each value (each to a new
  // address with the label) from mature coinbases of the miner.
  types::Tx FundingTx(const std::vector<int64_t>& values, std::string_view label = "") {
    types::Tx tx;
    tx.Version = 1;
    std::vector<base::Bytes> prev;
    int64_t have = 0, want = 0;
    for (int64_t v : values) want += v;
    while (have < want + 10'000) {
      chain::testutil::Coin c =
          miner.CoinbaseOf(*chain->GetBlock(chain->AtHeight(nextCoinbase_++)->Hash));
      tx.Inputs.push_back(types::TxIn{c.Out, {}, 0xFFFFFFFF});
      prev.push_back(c.Script);
      have += c.Value;
    }
    for (int64_t v : values) tx.Outputs.push_back(types::TxOut{v, NewScript(label)});
    tx.Outputs.push_back(types::TxOut{have - want - 10'000, miner.Payee().Script});
    chain::testutil::SignAll(tx, prev, miner.Payee());
    return tx;
  }
  // The same, mined in a block; the wallet's confirmed coins afterwards.
  std::vector<Unspent> Fund(const std::vector<int64_t>& values, std::string_view label = "") {
    Submit({MineTo(miner.Payee().Script, {FundingTx(values, label)})});
    return w->ListUnspent(1);
  }

  std::unique_ptr<mempool::ChainViewOf<chain::Chain>> poolView;
  std::unique_ptr<mempool::Mempool> pool;
  TempDir wdir;
  std::shared_ptr<CaptureLog> wlog = std::make_shared<CaptureLog>();
  std::unique_ptr<Wallet> w;
  GatedPool* gate = nullptr;
  int64_t nextCoinbase_ = 1;
};

}  // namespace quarlex::wallet::testutil
