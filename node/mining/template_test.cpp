/*
 * Checks template building, the nonce search and proof attachment against a synthetic chain and a
 * pool with a fixed selection. Most tests extend a FakeChain, call NewTemplate on it and compare
 * the result with values taken from the consensus functions on the same tip. The fakes also record
 * how they were called, so the tests can see the byte budget, the lock time and the number of
 * locked chain reads. Extend sets the fake clock to the new block's time, so a test that wants
 * another clock value sets it after extending. Solved blocks are not added to the chain, so its
 * tip stays where Extend left it.
 */
#include "node/mining/template.h"

#include <gtest/gtest.h>

#include "consensus/compact.h"
#include "consensus/difficulty.h"
#include "consensus/params.h"
#include "consensus/reward.h"
#include "consensus/script.h"
#include "consensus/validation.h"
#include "core/types/algo.h"
#include "node/mining/test_util.h"
#include "pow/pow.h"

namespace quarlex::mining {
namespace {

using testutil::FakeChain;
using testutil::FakePool;
using testutil::SpendTx;

// FakeChain keeps a reference to its parameters, so they must outlive it. The function-local
// static gives one object that lasts for the whole test run.
const consensus::Params& Regtest() {
  static const consensus::Params p = consensus::RegTestParams();
  return p;
}

base::Bytes PayScript() { return consensus::P2PKHScript(consensus::KeyHash{1, 2, 3}); }

// Both chains are left unextended, so a template would be at height 1, the height named in the
// mainnet refusal. One pool serves every case, and its lastMax stays 0 only if no case reaches
// SelectForBlock.
TEST(NewTemplate, Refusals) {
  const consensus::Params main = consensus::MainNetParams();
  FakeChain regtest(Regtest());
  FakeChain mainnet(main);
  struct Case {
    FakeChain* chain;
    int algo;
    bool aux;
    const char* want;
  };
  const Case cases[] = {
      {&regtest, 8, true, "unknown algo"},
      {&regtest, -1, false, "unknown algo"},
      {&regtest, types::AlgoKawpow, false, "kawpow can only be merged-mined (use createauxblock)"},
      {&regtest, types::AlgoRandomx, false,
       "randomx can only be merged-mined (use createauxblock)"},
      {&mainnet, types::AlgoRandomx, true, "randomx is not enabled on this network at height 1"},
  };
  FakePool pool;
  for (const Case& c : cases) {
    auto t = NewTemplate(*c.chain, &pool, c.algo, c.aux, PayScript());
    ASSERT_FALSE(t) << c.want;
    EXPECT_EQ(t.error().Message(), c.want);
  }
  // Refused before the pool is asked.
  EXPECT_EQ(pool.lastMax, 0u);
  // The same id is refused for a direct template and without a pool. This compares the error's
  // identity, where the table compares the text.
  EXPECT_TRUE(NewTemplate(regtest, nullptr, 8, false, PayScript()).error().Is(ErrUnknownAlgo));
}

TEST(NewTemplate, EmptyTemplatePaysTheReward) {
  FakeChain chain(Regtest());
  chain.Extend(types::AlgoSha256d);
  FakePool empty;
  // The casts give both list elements one pointer type; nullptr and a FakePool pointer would not
  // deduce a common one. A null pool and an empty pool must give the same coinbase-only template.
  for (const TxSource* pool :
       {static_cast<const TxSource*>(nullptr), static_cast<const TxSource*>(&empty)}) {
    auto t = NewTemplate(chain, pool, types::AlgoScrypt, false, PayScript());
    ASSERT_TRUE(t) << t.error().Message();
    const consensus::BlockIndex* tip = chain.Tip();
    EXPECT_EQ(t->Height, 2);
    EXPECT_EQ(t->Algo, types::AlgoScrypt);
    EXPECT_FALSE(t->Aux);
    EXPECT_EQ(t->Fees, 0);
    EXPECT_TRUE(t->TxFees.empty());
    EXPECT_EQ(t->Reward, consensus::BlockReward(tip, types::AlgoScrypt, Regtest()));
    EXPECT_GT(t->Reward, 0);
    ASSERT_EQ(t->Block.Txs.size(), 1u);
    const types::Tx& cb = t->Block.Txs[0];
    ASSERT_TRUE(cb.IsCoinbase());
    ASSERT_EQ(cb.Outputs.size(), 1u);
    EXPECT_EQ(cb.Outputs[0].Value, t->Reward);
    EXPECT_EQ(cb.Outputs[0].ScriptPubKey, PayScript());
    EXPECT_FALSE(t->Block.AuxPow.has_value());

    const types::Header& h = t->Block.Header;
    EXPECT_EQ(h.Version, 0x20000000 | (types::AlgoScrypt << 8));
    EXPECT_EQ(h.PrevBlock, tip->Hash);
    EXPECT_EQ(h.Bits, consensus::NextBits(tip, types::AlgoScrypt, Regtest()));
    EXPECT_EQ(h.Nonce, 0u);
    EXPECT_EQ(h.MerkleRoot, t->Block.TxMerkleRoot());
    EXPECT_EQ(t->Target, *consensus::TargetFromBits(h.Bits));
    EXPECT_EQ(t->MinTime, tip->MedianTimePast() + 1);
  }
  // Tip, bits and reward come from one read of the chain.
  EXPECT_EQ(chain.lockedCalls, 2);
}

// A chain manager with the members ChainViewOf reads: the template comes from
// one Locked call, with the clock given to the adapter.
TEST(NewTemplate, ThroughTheChainManagerAdapter) {
  // Deliberately not a ChainView: it has just the three members the adapter calls, and no clock.
  // The adapter keeps a reference to it, so it must outlive the view.
  struct Manager {
    const consensus::Params& Params() const { return chain.Params(); }
    const consensus::BlockIndex* Tip() const { return chain.Tip(); }
    void Locked(const std::function<void(const consensus::BlockIndex*)>& fn) const {
      chain.Locked(fn);
    }
    FakeChain& chain;
  };
  FakeChain chain(Regtest());
  chain.Extend(types::AlgoX11);
  // Must follow Extend, which resets the clock to the tip's time. Moving it 1000 seconds ahead
  // puts it past the minimum time, so the header takes the clock's value unchanged.
  chain.now += 1000;
  const Manager m{chain};
  const ChainViewOf<Manager> view(m, [&] { return chain.now; });
  auto t = NewTemplate(view, nullptr, types::AlgoGroestl, false, PayScript());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Block.Header.PrevBlock, chain.Tip()->Hash);
  EXPECT_EQ(t->Block.Header.Time, chain.now);
  EXPECT_EQ(chain.lockedCalls, 1);
}

// Sixteen blocks put the template at height 17, the first that has no single-byte opcode in script
// (OP_1 to OP_16 cover 1 to 16), so it is pushed as 0x01 0x11. The random push then fills bytes 2
// to 10, and the text push has its length, 10, at byte 11 and its characters from byte 12.
TEST(NewTemplate, CoinbaseScript) {
  FakeChain chain(Regtest());
  for (int i = 0; i < 16; ++i) chain.Extend(i % 2 == 0 ? types::AlgoSha256d : types::AlgoX11);
  auto t = NewTemplate(chain, nullptr, types::AlgoSha256d, false, PayScript());
  ASSERT_TRUE(t);
  const base::Bytes& sig = t->Block.Txs[0].Inputs[0].ScriptSig;
  // BIP34 height 17, a push of 8 random bytes, a push of "/quarlexd/".
  ASSERT_EQ(sig.size(), 2u + 9 + 11);
  EXPECT_EQ(sig[0], 0x01);
  EXPECT_EQ(sig[1], 17);
  EXPECT_EQ(sig[2], 0x08);
  EXPECT_EQ(sig[11], 0x0a);
  EXPECT_EQ(std::string(sig.begin() + 12, sig.end()), "/quarlexd/");
}

// The header takes the later of the clock and the minimum time. A clock of 0 or minTime - 1 is
// raised to minTime, while minTime + 500 is kept. MinTime itself does not depend on the clock.
TEST(NewTemplate, HeaderTime) {
  FakeChain chain(Regtest());
  chain.Extend(types::AlgoSha256d);
  chain.Extend(types::AlgoSha256d);
  const int64_t minTime = chain.Tip()->MedianTimePast() + 1;
  struct Case {
    int64_t now;
    int64_t want;
  };
  for (const Case c : {Case{0, minTime}, Case{minTime - 1, minTime}, Case{minTime, minTime},
                       Case{minTime + 500, minTime + 500}}) {
    chain.now = c.now;
    auto t = NewTemplate(chain, nullptr, types::AlgoSha256d, false, PayScript());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Block.Header.Time, c.want) << c.now;
    EXPECT_EQ(t->MinTime, minTime);
  }
}

// Tip, algorithm, script and clock are the same for both, so the difference comes from the random
// bytes in the coinbase. They change its id, hence the merkle root and the block hash, and two
// miners do not search the same headers.
TEST(NewTemplate, TwoTemplatesOnOneTipDiffer) {
  FakeChain chain(Regtest());
  auto a = NewTemplate(chain, nullptr, types::AlgoX11, false, PayScript());
  auto b = NewTemplate(chain, nullptr, types::AlgoX11, false, PayScript());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Block.Txs[0].Inputs[0].ScriptSig, b->Block.Txs[0].Inputs[0].ScriptSig);
  EXPECT_NE(a->Block.Hash(), b->Block.Hash());
}

TEST(NewTemplate, MergedMiningHeader) {
  FakeChain chain(Regtest());
  for (int algo = 0; algo < types::NumAlgos; ++algo) {
    auto t = NewTemplate(chain, nullptr, algo, true, PayScript());
    ASSERT_TRUE(t) << algo;
    // The merged-mining flag is 0x00010000 on top of TemplateVersion, and multiplying by 256 puts
    // the algorithm in bits 8-11: algorithm 3 gives 0x20010300.
    EXPECT_EQ(t->Block.Header.Version, 0x20010000 + algo * 256);
    EXPECT_EQ(t->Block.Header.Nonce, 0u);
    EXPECT_TRUE(t->Aux);
    EXPECT_FALSE(t->Block.AuxPow.has_value());
  }
}

// The three transactions spend different outputs, so they do not conflict. Fees add up to 300 + 0
// + 1234 = 1534, and the transaction without a fee still keeps its entry in TxFees, which must
// stay aligned with the block order.
TEST(NewTemplate, PoolTransactionsAndFees) {
  FakeChain chain(Regtest());
  chain.Extend(types::AlgoSha256d);
  FakePool pool;
  pool.Add(SpendTx(0, 1000), 300);
  pool.Add(SpendTx(1, 2000), 0);
  pool.Add(SpendTx(2, 500), 1234);
  for (bool aux : {false, true}) {
    auto t = NewTemplate(chain, &pool, types::AlgoSha256d, aux, PayScript());
    ASSERT_TRUE(t);
    EXPECT_EQ(pool.lastMax, aux ? AuxTxBudget : TxBudget);
    // Finality is judged for the template's height and its parent's median
    // time past.
    EXPECT_EQ(pool.lastHeight, t->Height);
    // The lock time is the median time past itself, one less than the template's MinTime.
    EXPECT_EQ(pool.lastLockTime, chain.Tip()->MedianTimePast());
    EXPECT_EQ(t->Fees, 1534);
    EXPECT_EQ(t->TxFees, (std::vector<int64_t>{300, 0, 1234}));
    EXPECT_EQ(t->CoinbaseValue(), t->Reward + 1534);
    EXPECT_EQ(t->Block.Txs[0].Outputs[0].Value, t->CoinbaseValue());
    ASSERT_EQ(t->Block.Txs.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(t->Block.Txs[i + 1], *pool.selection[i].Tx);
    EXPECT_EQ(t->Block.Header.MerkleRoot, t->Block.TxMerkleRoot());
    EXPECT_TRUE(consensus::CheckCoinbaseValue(t->Block, t->Reward, t->Fees));
  }
}

// Blocks of the four directly mined algorithms, solved on regtest, pass the
// header proof-of-work check and the block rules on their tip.
TEST(SolveDirect, SolvedTemplatesPassTheBlockRules) {
  FakeChain chain(Regtest());
  FakePool pool;
  pool.Add(SpendTx(0, 1000), 250);
  for (int algo : {types::AlgoSha256d, types::AlgoScrypt, types::AlgoX11, types::AlgoGroestl}) {
    auto t = NewTemplate(chain, &pool, algo, false, PayScript());
    ASSERT_TRUE(t) << algo;
    // SolveDirect changes the header in place, so it works on a copy and the template stays as
    // built.
    types::Block b = t->Block;
    ASSERT_TRUE(SolveDirect(b, 1000)) << algo;
    auto hash = pow::Hash(algo, b.Header.Bytes());
    ASSERT_TRUE(hash);
    EXPECT_LE(pow::HashToBig(*hash), t->Target);
    EXPECT_TRUE(consensus::CheckHeaderPow(b.Header, nullptr, Regtest())) << algo;
    auto sane = consensus::CheckBlockSanity(b, Regtest());
    EXPECT_TRUE(sane) << algo << ": " << sane.error().Message();
    auto ctx = consensus::CheckContextual(b, chain.Tip(), Regtest(), chain.now);
    EXPECT_TRUE(ctx) << algo << ": " << ctx.error().Message();
  }
}

// The bits decode to a valid target, so with no tries the result can only be the exhausted search.
// Had a hash been attempted, the algorithm's header length error would have come back instead.
TEST(SolveDirect, ZeroTriesDoNotHash) {
  types::Block b;
  b.Header.Bits = 0x207fffff;
  b.Header.SetAlgo(types::AlgoKawpow);  // cannot be hashed over 80 bytes
  auto r = SolveDirect(b, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoSolution));
  EXPECT_EQ(r.error().Message(), "no solution found");
  // One try reaches the dispatch, whose error passes unchanged.
  r = SolveDirect(b, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(pow::ErrWrongHeaderLength));
}

TEST(SolveDirect, BadBitsPassTheTargetError) {
  types::Block b;
  b.Header.Bits = 0;
  auto r = SolveDirect(b, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), consensus::TargetFromBits(0).error().Message());
}

// Two steps from 0xFFFFFFFE pass 0xFFFFFFFF and land on 0, which moves the time from 1000 to 1001.
// The header keeps these changes although the search failed.
TEST(SolveDirect, NonceWrapMovesTheTime) {
  types::Block b;
  b.Header.Bits = 0x03000001;  // target 1: no hash meets it
  b.Header.Nonce = 0xFFFFFFFE;
  b.Header.Time = 1000;
  auto r = SolveDirect(b, 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoSolution));
  EXPECT_EQ(b.Header.Nonce, 0u);
  EXPECT_EQ(b.Header.Time, 1001u);
}

TEST(AttachAuxPow, SizeLimit) {
  FakeChain chain(Regtest());
  auto t = NewTemplate(chain, nullptr, types::AlgoSha256d, true, PayScript());
  ASSERT_TRUE(t);
  // The template's block is written with an empty 20-byte proof.
  const size_t base = consensus::blockSerializeSize(t->Block) - types::EmptyAuxPowSize;
  types::AuxPow proof;
  // An empty proof is 20 bytes; a parent coinbase of n bytes adds n plus a
  // 5-byte length (n >= 65536).
  proof.ParentCoinbase.assign(consensus::MaxBlockSize - base - types::EmptyAuxPowSize - 4, 0);
  ASSERT_EQ(base + proof.Bytes().size(), consensus::MaxBlockSize);
  auto ok = AttachAuxPow(*t, proof);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->AuxPow, proof);
  EXPECT_EQ(ok->Header, t->Block.Header);
  EXPECT_FALSE(t->Block.AuxPow.has_value());  // the template is not changed

  // One byte more takes the block from exactly the limit to 2,000,001 bytes.
  proof.ParentCoinbase.push_back(0);
  auto big = AttachAuxPow(*t, proof);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(consensus::ErrBlockTooLarge));
  EXPECT_NE(big.error().Message().find("2000001 bytes"), std::string::npos)
      << big.error().Message();

  auto direct = NewTemplate(chain, nullptr, types::AlgoSha256d, false, PayScript());
  ASSERT_TRUE(direct);
  // An empty proof fits easily, so this refusal comes from the template not being built for merged
  // mining.
  EXPECT_FALSE(AttachAuxPow(*direct, types::AuxPow{}));
}

// A template filled to its budget still takes a large parent proof.
TEST(AttachAuxPow, FullTemplateLeavesRoomForTheProof) {
  FakeChain chain(Regtest());
  FakePool pool;
  size_t bytes = 0;
  for (uint32_t i = 0;; ++i) {
    types::Tx tx = SpendTx(i, 1000);
    tx.Inputs[0].ScriptSig.assign(10'000, 0x51);
    // FakePool ignores the byte budget it is given, so the loop keeps to it itself. It stops at
    // the first transaction that would not fit, leaving less than one transaction, a little over
    // 10,000 bytes, unused.
    if (bytes + tx.SerializeSize() > AuxTxBudget) break;
    // The size is added before the transaction is moved into the pool, since a moved-from
    // transaction no longer has it.
    bytes += tx.SerializeSize();
    pool.Add(std::move(tx), 1);
  }
  auto t = NewTemplate(chain, &pool, types::AlgoScrypt, true, PayScript());
  ASSERT_TRUE(t);
  types::AuxPow proof;
  // The parent coinbase and header take 41,500 bytes of the 50,000 reserved, which leaves 8,500
  // for the two branches at their maximum length and the length fields.
  proof.ParentCoinbase.assign(40'000, 0);
  proof.CoinbaseBranch.resize(types::MaxCoinbaseBranch);
  proof.ChainBranch.resize(types::MaxChainBranch);
  proof.ParentHeader.assign(1'500, 0);
  EXPECT_TRUE(AttachAuxPow(*t, proof));
}

}  // namespace
}  // namespace quarlex::mining
