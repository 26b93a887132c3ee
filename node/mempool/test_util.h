#pragma once
// A fixture over a fake chain that funds keys, signs spends and moves a fake
// clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "consensus/block_index.h"
#include "consensus/p2pkh.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "core/types/block.h"
#include "core/types/tx.h"
#include "node/mempool/fake_chain.h"
#include "node/mempool/mempool.h"
#include "node/store/utxo.h"

namespace quarlex::mempool::testutil {

// An output a test can spend.
struct Coin {
  types::OutPoint Prev;
  int64_t Value = 0;
  base::Bytes Script;
  consensus::PrivateKey Key{};
};

class PoolTest : public ::testing::Test {
 protected:
  static constexpr int64_t kCoin = 100'000'000;

  PoolTest() : pool(chain, [this] { return now; }) {
    now.Wall = std::chrono::system_clock::time_point(std::chrono::hours(500'000));
    now.Mono = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  }

  void Advance(std::chrono::nanoseconds d) {
    now.Wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    now.Mono += d;
  }

  // A block of a fresh coinbase (paying coinbaseOuts to key 1) and txs,
  // on top of the last block given to the set.
  types::Block MakeBlock(std::vector<types::Tx> txs, std::vector<int64_t> coinbaseOuts = {kCoin}) {
    types::Block b;
    b.Header.PrevBlock = last_;
    b.Header.Nonce = ++blocks_;
    types::Tx cb;
    cb.Version = 1;
    types::TxIn in;
    in.Prev.Index = 0xFFFFFFFF;
    in.ScriptSig = {0x02, static_cast<uint8_t>(blocks_), static_cast<uint8_t>(blocks_ >> 8)};
    cb.Inputs.push_back(in);
    for (int64_t v : coinbaseOuts) cb.Outputs.push_back(types::TxOut{v, ScriptOf(TestKey(1))});
    b.Txs.push_back(cb);
    for (auto& tx : txs) b.Txs.push_back(std::move(tx));
    return b;
  }

  store::Undo Apply(const types::Block& b, int64_t height) {
    auto undo = chain.utxo.ApplyBlock(b, height);
    EXPECT_TRUE(undo.has_value()) << undo.error().Message();
    last_ = b.Hash();
    return undo ? *undo : store::Undo{};
  }

  void Undo(const types::Block& b, const store::Undo& undo) {
    ASSERT_TRUE(chain.utxo.UndoBlock(b, undo).has_value());
    last_ = b.Header.PrevBlock;
  }

  // n mature coinbase outputs of value each, owned by key 1.
  std::vector<Coin> Fund(int n, int64_t value = kCoin, int64_t height = 1) {
    types::Block b = MakeBlock({}, std::vector<int64_t>(static_cast<size_t>(n), value));
    Apply(b, height);
    std::vector<Coin> coins;
    for (uint32_t k = 0; k < static_cast<uint32_t>(n); ++k) coins.push_back(CoinOf(b.Txs[0], k));
    return coins;
  }

  static Coin CoinOf(const types::Tx& tx, uint32_t k, consensus::PrivateKey key = TestKey(1)) {
    return Coin{types::OutPoint{tx.TxID(), k}, tx.Outputs[k].Value, tx.Outputs[k].ScriptPubKey,
                key};
  }

  // Spends ins into outputs of the given values paid to key 1, signed.
  static types::Tx Spend(const std::vector<Coin>& ins, const std::vector<int64_t>& outs,
                         uint32_t lockTime = 0, uint32_t sequence = 0xFFFFFFFF) {
    types::Tx tx;
    tx.Version = 1;
    tx.LockTime = lockTime;
    for (const Coin& c : ins) tx.Inputs.push_back(types::TxIn{c.Prev, {}, sequence});
    for (int64_t v : outs) tx.Outputs.push_back(types::TxOut{v, ScriptOf(TestKey(1))});
    Sign(tx, ins);
    return tx;
  }

  static void Sign(types::Tx& tx, const std::vector<Coin>& ins) {
    for (size_t i = 0; i < ins.size(); ++i) {
      auto sig = consensus::SignP2PKH(tx, static_cast<int64_t>(i), ins[i].Script, ins[i].Key);
      ASSERT_TRUE(sig.has_value());
      tx.Inputs[i].ScriptSig = *sig;
    }
  }

  // A one-in, one-out spend paying fee.
  static types::Tx Pay(const Coin& c, int64_t fee) { return Spend({c}, {c.Value - fee}); }

  // Pay with a serialization of exactly size bytes: signatures differ in
  // length by a byte or two, so the lock time (final either way) is varied
  // until one fits.
  static types::Tx PayOfSize(const Coin& c, int64_t fee, size_t size) {
    for (uint32_t lockTime = 0; lockTime < 1000; ++lockTime) {
      types::Tx tx = Spend({c}, {c.Value - fee}, lockTime);
      if (tx.SerializeSize() == size) return tx;
    }
    ADD_FAILURE() << "no signature of the wanted length";
    return {};
  }

  base::Result<TxDesc> Accept(const types::Tx& tx) { return pool.Accept(tx); }

  FakeChain chain;
  Instant now;
  Mempool pool;

 private:
  types::Hash last_{};
  uint32_t blocks_ = 0;
};

}  // namespace quarlex::mempool::testutil
