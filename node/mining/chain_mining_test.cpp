// Templates mined on a real regtest chain manager: directly mined blocks
// solved with SolveDirect and merge-mined blocks with synthetic parents of
// every format but Zcash, connected through the block road, also across a
// restart. The KawPoW epoch and the RandomX seed cache are built once, so the
// cases share one process.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/types/algo.h"
#include "node/chain/chain_test_util.h"
#include "node/mempool/chain_view.h"
#include "node/mempool/mempool.h"
#include "node/mining/aux_cache.h"
#include "node/mining/fake_parent.h"
#include "node/mining/template.h"
#include "node/mining/test_util.h"

namespace quarlex::mining {
namespace {

struct Kind {
  int algo;
  bool aux;
};

class ChainMiningTest : public chain::testutil::ChainFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(Open()); }

  // Mines one block of kind on the tip with the pool's transactions and
  // submits it; the clock moves two minutes on first.
  types::Block MineOne(Kind k, const TxSource* pool = nullptr) {
    now += 120;
    const ChainViewOf<chain::Chain> view(*chain, [this] { return now; });
    auto t = NewTemplate(view, pool, k.algo, k.aux, miner.Payee().Script);
    EXPECT_TRUE(t) << t.error().Message();
    if (!t) return {};
    types::Block b;
    if (k.aux) {
      auto proof = FakeAuxPowForBlock(t->Block, t->Target, "REGT", t->Height, 1u << 20);
      EXPECT_TRUE(proof) << types::AlgoName(k.algo) << ": " << proof.error().Message();
      if (!proof) return {};
      b = *AttachAuxPow(*t, *proof);
    } else {
      b = t->Block;
      auto s = SolveDirect(b, 1u << 20);
      EXPECT_TRUE(s) << types::AlgoName(k.algo) << ": " << s.error().Message();
    }
    auto s = chain->ProcessBlock(b);
    EXPECT_TRUE(s) << types::AlgoName(k.algo) << (k.aux ? " merge-mined" : " direct")
                   << " at height " << t->Height << ": " << s.error().Message();
    EXPECT_EQ(chain->Tip()->Hash, b.Hash());
    return b;
  }
};

// Every algorithm but the Equihash pair, directly mined where allowed and
// merge-mined, in a rotation that never repeats an algorithm twice in a row.
const Kind kRotation[] = {
    {types::AlgoSha256d, false}, {types::AlgoKawpow, true},  {types::AlgoScrypt, false},
    {types::AlgoRandomx, true},  {types::AlgoX11, false},    {types::AlgoSha256d, true},
    {types::AlgoGroestl, false}, {types::AlgoScrypt, true},  {types::AlgoKawpow, true},
    {types::AlgoX11, true},      {types::AlgoGroestl, true}, {types::AlgoRandomx, true},
};

TEST_F(ChainMiningTest, RotatingChainConnectsAndSurvivesARestart) {
  std::vector<types::Block> blocks;
  for (int i = 0; i < 102; ++i) {
    blocks.push_back(MineOne(kRotation[i % std::size(kRotation)]));
    ASSERT_FALSE(HasFailure()) << "block " << i + 1;
  }
  EXPECT_EQ(chain->Height(), 102);

  // The first coinbase is mature now: a template takes its spend from the
  // pool, with its fee in the coinbase.
  testutil::FakePool pool;
  const int64_t value = blocks[0].Txs[0].Outputs[0].Value;
  const int64_t fee = 5000;
  pool.Add(chain::testutil::Spend({miner.CoinbaseOf(blocks[0])}, {value - fee}, miner.Payee()),
           fee);
  types::Block withTx = MineOne({types::AlgoSha256d, false}, &pool);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(withTx.Txs.size(), 2u);
  EXPECT_EQ(withTx.Txs[0].Outputs[0].Value,
            chain->Tip()->Supply - chain->Tip()->Parent->Supply + fee);

  ASSERT_TRUE(Open());
  EXPECT_EQ(chain->Height(), 103);
  EXPECT_EQ(chain->Tip()->Hash, withTx.Hash());
  // One merge-mined block of each parent format on the reopened chain.
  for (Kind k : {Kind{types::AlgoScrypt, true}, Kind{types::AlgoKawpow, true},
                 Kind{types::AlgoRandomx, true}, Kind{types::AlgoX11, false}}) {
    MineOne(k);
    ASSERT_FALSE(HasFailure()) << types::AlgoName(k.algo);
  }
  EXPECT_EQ(chain->Height(), 107);
}

// Merge-mining templates asked for on several threads, each built under the
// chain manager's read lock from the real memory pool, while blocks arrive
// and the pool hears of them. Every template handed out builds on a block of
// the applied chain and can be found again by its hash.
TEST_F(ChainMiningTest, AuxTemplatesWhileBlocksArrive) {
  const mempool::ChainViewOf<chain::Chain> poolView(*chain);
  mempool::Mempool pool(poolView);
  chain->Subscribe(&pool);
  const TxSourceOf<mempool::Mempool> source(pool);
  const ChainViewOf<chain::Chain> view(*chain, [this] { return now; });
  AuxCache cache;
  const auto blocks = miner.MineChain(params.GenesisHash, 20);

  std::atomic<bool> done{false};
  std::vector<std::thread> askers;
  for (int i = 0; i < 3; ++i) {
    askers.emplace_back([&] {
      do {
        auto t = cache.Get(view, &source, types::AlgoSha256d, miner.Payee().Script);
        ASSERT_TRUE(t) << t.error().Message();
        EXPECT_TRUE(chain->InMainChain((*t)->Block.Header.PrevBlock));
        EXPECT_EQ(cache.Lookup((*t)->Block.Hash()), *t);
        (void)pool.SelectForBlock(1'000'000);
      } while (!done.load());
    });
  }
  Submit(blocks);
  done = true;
  for (auto& a : askers) a.join();
  auto last = cache.Get(view, &source, types::AlgoSha256d, miner.Payee().Script);
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ((*last)->Block.Header.PrevBlock, blocks.back().Hash());
}

}  // namespace
}  // namespace quarlex::mining
