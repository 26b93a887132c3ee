// The block road end to end on an in-process regtest chain: acceptance,
// refusals with their scores, reorganisation, invalidation, spending rules
// and local storage faults.

#include <fcntl.h>
#include <gtest/gtest.h>

#include "consensus/monero_synthetic.h"
#include "consensus/validation.h"
#include "internal/base/format.h"
#include "node/chain/chain_test_util.h"
#include "node/store/file.h"

namespace quarlex::chain {
namespace {

using testutil::BlockOpts;
using testutil::ChainFixture;
using testutil::Coin;

class BlockRoadTest : public ChainFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(Open()); }
  types::Hash G() const { return params.GenesisHash; }
};

TEST_F(BlockRoadTest, ConnectsAChainAndDeliversEventsInOrder) {
  auto blocks = miner.MineChain(G(), 3);
  Submit(blocks);
  EXPECT_EQ(chain->Height(), 3);
  EXPECT_EQ(chain->Tip()->Hash, blocks[2].Hash());
  EXPECT_EQ(chain->Utxo().Len(), 3u);
  EXPECT_EQ(chain->Utxo().Tip().first, blocks[2].Hash());
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"+1", "+2", "+3"}));
  // The applied main chain is final only through applied blocks.
  EXPECT_EQ(chain->HeaderTree().LastFinal(), nullptr);
}

TEST_F(BlockRoadTest, DuplicateKnownInvalidAndOrphanOutcomes) {
  auto blocks = miner.MineChain(G(), 2);
  Submit({blocks[0]});
  auto dup = chain->ProcessBlock(blocks[0]);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrDuplicateBlock));
  EXPECT_EQ(BanScore(dup.error()), 0);

  auto child = miner.Mine(blocks[1].Hash());
  auto orphan = chain->ProcessBlock(child);
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Is(ErrOrphanBlock));
  EXPECT_EQ(BanScore(orphan.error()), 0);
  auto again = chain->ProcessBlock(child);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrOrphanBlock));
  EXPECT_TRUE(chain->IsOrphan(child.Hash()));

  // The parent brings the orphan along in the same call, parent first.
  rec.Clear();
  Submit({blocks[1]});
  EXPECT_EQ(chain->Height(), 3);
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"+2", "+3"}));
  EXPECT_FALSE(chain->IsOrphan(child.Hash()));
}

TEST_F(BlockRoadTest, ContextualFailureMarksTheBlockInvalid) {
  // A coinbase that names the wrong height breaks BIP34.
  types::Block bad = miner.Mine(G());
  bad.Txs[0] = consensus::CreateCoinbase(2, bad.Txs[0].Outputs[0].Value, miner.Payee().Script, {});
  miner.Regrind(bad);
  auto s = chain->ProcessBlock(bad);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(consensus::ErrBIP34));
  EXPECT_EQ(s.error().Message(), base::Sprintf("block %s failed contextual checks: %v", bad.Hash(),
                                               consensus::ErrBIP34));
  EXPECT_EQ(BanScore(s.error()), 100);
  auto again = chain->ProcessBlock(bad);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrKnownInvalid));
  EXPECT_EQ(BanScore(again.error()), 100);
  EXPECT_TRUE(chain->Store().Meta(bad.Hash())->Has(store::StatusInvalid));

  auto child = miner.Mine(bad.Hash());
  auto c = chain->ProcessBlock(child);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            base::Sprintf("block %s builds on an invalid block", child.Hash()));
  EXPECT_EQ(BanScore(c.error()), 100);
}

TEST_F(BlockRoadTest, SanityFailureMarksNothing) {
  types::Block b = miner.Mine(G());
  types::Block broken = b;
  broken.Txs.push_back(broken.Txs[0]);  // a second coinbase; the header stays the same
  auto s = chain->ProcessBlock(broken);
  ASSERT_FALSE(s);
  EXPECT_EQ(BanScore(s.error()), 100);
  EXPECT_TRUE(
      s.error().Message().starts_with(base::Sprintf("block %s failed sanity checks: ", b.Hash())));
  // The same header with its true body is accepted.
  Submit({b});
  EXPECT_EQ(chain->Height(), 1);
}

TEST_F(BlockRoadTest, FutureBlockScoresNothingAndIsAcceptedLater) {
  BlockOpts o;
  o.dt = now - params.Genesis.Header.Time + 121;  // now + 121
  types::Block b = miner.Mine(G(), {}, o);
  auto s = chain->ProcessBlock(b);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(consensus::ErrTimeTooFar));
  EXPECT_EQ(s.error().Message(), base::Sprintf("block %s: %v", b.Hash(), consensus::ErrTimeTooFar));
  EXPECT_EQ(BanScore(s.error()), 0);
  now += 1;
  Submit({b});
  EXPECT_EQ(chain->Height(), 1);
}

TEST_F(BlockRoadTest, ReorganisesToAHeavierBranch) {
  auto a = miner.MineChain(G(), 2, 1);
  auto b = miner.MineChain(G(), 3, 2);
  Submit(a);
  rec.Clear();
  log->Clear();
  Submit({b[0], b[1]});  // equal weight: the first branch stays
  EXPECT_EQ(chain->Tip()->Hash, a[1].Hash());
  EXPECT_TRUE(log->Has(base::Sprintf("chain: stored side-branch block %s height 2", b[1].Hash())));
  EXPECT_TRUE(rec.Events().empty());
  Submit({b[2]});
  EXPECT_EQ(chain->Tip()->Hash, b[2].Hash());
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"-2", "-1", "+1", "+2", "+3"}));
  EXPECT_TRUE(log->Has(
      base::Sprintf("chain: reorganized: -2 +3 blocks, new tip %s height 3", b[2].Hash())));
  // Only the winning branch's coinbases remain.
  EXPECT_EQ(chain->Utxo().Len(), 3u);
  for (const auto& blk : b) EXPECT_TRUE(chain->Utxo().Get(miner.CoinbaseOf(blk).Out));
}

TEST_F(BlockRoadTest, BadTransactionOnHeavierBranchReturnsToBestValidBranch) {
  auto a = miner.MineChain(G(), 2, 1);
  Submit(a);
  types::Block b1 = miner.Mine(G(), {}, testutil::Tagged(2));
  BlockOpts over;
  over.tag = 2;
  over.extraValue = 1;  // coinbase pays one unit more than reward + fees
  types::Block b2 = miner.Mine(b1.Hash(), {}, over);
  types::Block b3 = miner.Mine(b2.Hash(), {}, testutil::Tagged(2));
  Submit({b1, b2});
  rec.Clear();
  auto s = chain->ProcessBlock(b3);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(consensus::ErrCoinbaseValue));
  EXPECT_EQ(BanScore(s.error()), 100);
  const int64_t reward = b2.Txs[0].Outputs[0].Value - 1;
  EXPECT_EQ(
      s.error().Message(),
      base::Sprintf("block %s: block: coinbase pays more than reward + fees (reward %d, fees 0)",
                    b2.Hash(), reward));
  EXPECT_EQ(chain->Tip()->Hash, a[1].Hash());
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"-2", "-1", "+1", "-1", "+1", "+2"}));
  EXPECT_TRUE(chain->Get(b2.Hash())->IsInvalid());
  EXPECT_TRUE(chain->Get(b3.Hash())->IsInvalid());
  EXPECT_FALSE(chain->Get(b1.Hash())->IsInvalid());
  auto again = chain->ProcessBlock(b3);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrKnownInvalid));
  EXPECT_EQ(chain->Utxo().Len(), 2u);
}

TEST_F(BlockRoadTest, FailureOfADescendantIsNotTheSubmittersFault) {
  auto a = miner.MineChain(G(), 1, 1);
  Submit(a);
  types::Block b1 = miner.Mine(G(), {}, testutil::Tagged(2));
  BlockOpts over;
  over.tag = 2;
  over.extraValue = 1;
  types::Block b2 = miner.Mine(b1.Hash(), {}, over);
  // b1's header arrives with a broken body: the header stays without data.
  types::Block broken = b1;
  broken.Txs.clear();
  ASSERT_FALSE(chain->ProcessBlock(broken));
  Submit({b2});  // stored, waiting for its parent's data
  EXPECT_EQ(chain->Tip()->Hash, a[0].Hash());
  // b1's data completes the heavier branch, whose b2 then fails.
  Submit({b1});
  EXPECT_EQ(chain->Tip()->Hash, b1.Hash());
  EXPECT_TRUE(chain->Get(b2.Hash())->IsInvalid());
  EXPECT_TRUE(log->Has(base::Sprintf("chain: block %s failed validation: ", b2.Hash())));
}

// Spending rules, each on a block at height 102 on a chain whose first
// coinbase (height 1) is mature there.
class SpendTest : public BlockRoadTest {
 protected:
  void SetUp() override {
    BlockRoadTest::SetUp();
    chain_ = miner.MineChain(G(), 101);
    Submit(chain_);
    coin = miner.CoinbaseOf(chain_[0]);
  }
  // The block's outcome: empty for success, else the error text.
  std::string Try(std::vector<types::Tx> txs, int64_t fees = 0) {
    BlockOpts o;
    o.extraValue = fees;
    auto b = miner.Mine(chain_.back().Hash(), std::move(txs), o);
    auto s = chain->ProcessBlock(b);
    if (s) return "";
    EXPECT_EQ(BanScore(s.error()), 100);
    const std::string prefix = base::Sprintf("block %s: ", b.Hash());
    EXPECT_TRUE(s.error().Message().starts_with(prefix)) << s.error().Message();
    return s.error().Message().substr(prefix.size());
  }
  std::vector<types::Block> chain_;
  Coin coin;
};

TEST_F(SpendTest, P2PKHSpendOfAMatureCoinbaseWithFee) {
  auto tx = testutil::Spend({coin}, {coin.Value - 1000}, miner.Payee());
  EXPECT_EQ(Try({tx}, 1000), "");
  EXPECT_FALSE(chain->Utxo().Get(coin.Out));
  EXPECT_TRUE(chain->Utxo().Get(types::OutPoint{tx.TxID(), 0}));
}

TEST_F(SpendTest, SpendingRules) {
  const auto& key = miner.Payee();
  auto tx1 = testutil::Spend({coin}, {coin.Value - 10}, key);
  Coin c1{types::OutPoint{tx1.TxID(), 0}, coin.Value - 10, key.Script};
  auto chained = testutil::Spend({c1}, {c1.Value}, key);
  auto twice = testutil::Spend({c1}, {c1.Value - 1}, key);
  EXPECT_EQ(Try({tx1, chained, twice}),
            base::Sprintf("tx %s double-spends %s:0 inside the block", twice.TxID(), tx1.TxID()));

  auto more = testutil::Spend({coin}, {coin.Value + 1}, key);
  EXPECT_EQ(Try({more}), base::Sprintf("tx %s spends more than its inputs", more.TxID()));

  Coin missing{types::OutPoint{tx1.TxID(), 7}, 5, key.Script};
  auto ghost = testutil::Spend({missing}, {1}, key);
  EXPECT_EQ(Try({ghost}),
            base::Sprintf("tx %s spends missing or spent output %s:7", ghost.TxID(), tx1.TxID()));

  Coin immature = miner.CoinbaseOf(chain_[2]);  // height 3: 99 confirmations at 102
  auto early = testutil::Spend({immature}, {1}, key);
  EXPECT_EQ(Try({early}),
            base::Sprintf("tx %s spends an immature coinbase (99 confirmations)", early.TxID()));

  auto forged = testutil::Spend({coin}, {1}, testutil::MakeKey(2));
  forged.Inputs[0].ScriptSig = testutil::Spend({coin}, {2}, key).Inputs[0].ScriptSig;
  EXPECT_EQ(Try({forged}),
            base::Sprintf("tx %s input 0: %v", forged.TxID(), consensus::ErrSigVerify));

  auto pay = testutil::Spend({coin}, {coin.Value - 5}, key);
  auto s = Try({pay}, 6);
  EXPECT_TRUE(s.starts_with("block: coinbase pays more than reward + fees (reward ")) << s;
  EXPECT_TRUE(s.ends_with(", fees 5)")) << s;
  EXPECT_EQ(Try({pay}, 5), "");  // exactly reward plus fees
}

TEST_F(SpendTest, CoinbaseMaturesAtExactlyTheMaturity) {
  Coin due = miner.CoinbaseOf(chain_[1]);  // height 2: 100 confirmations at 102
  EXPECT_EQ(Try({testutil::Spend({due}, {due.Value}, miner.Payee())}), "");
}

TEST_F(SpendTest, ChainedSpendsInsideABlockAndTheSameBlocksCoinbase) {
  const auto& key = miner.Payee();
  auto tx1 = testutil::Spend({coin}, {coin.Value}, key);
  Coin c1{types::OutPoint{tx1.TxID(), 0}, coin.Value, key.Script};
  auto tx2 = testutil::Spend({c1}, {coin.Value}, key);

  // Spending the coinbase of the very block is a missing output. The
  // coinbase depends only on height, value and tag, so an empty block with
  // the same tag names it.
  Coin own = miner.CoinbaseOf(miner.Mine(chain_.back().Hash(), {}, testutil::Tagged(9)));
  auto selfSpend = testutil::Spend({own}, {own.Value}, key);
  auto bad = miner.Mine(chain_.back().Hash(), {selfSpend}, testutil::Tagged(9));
  ASSERT_EQ(miner.CoinbaseOf(bad).Out, own.Out);
  auto b = miner.Mine(chain_.back().Hash(), {tx1, tx2});
  auto s = chain->ProcessBlock(bad);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().find("spends missing or spent output") != std::string::npos);

  Submit({b});
  EXPECT_FALSE(chain->Utxo().Get(c1.Out));
  EXPECT_TRUE(chain->Utxo().Get(types::OutPoint{tx2.TxID(), 0}));
}

TEST_F(SpendTest, DisconnectRestoresSpentOutputs) {
  auto before = UtxoList();
  auto tx = testutil::Spend({coin}, {coin.Value}, miner.Payee());
  auto spend = miner.Mine(chain_.back().Hash(), {tx});
  Submit({spend});
  // A heavier branch from the same parent without the spend.
  auto alt = miner.MineChain(chain_.back().Hash(), 2, 5);
  Submit(alt);
  EXPECT_EQ(chain->Tip()->Hash, alt[1].Hash());
  EXPECT_TRUE(chain->Utxo().Get(coin.Out));
  EXPECT_FALSE(chain->Utxo().Get(types::OutPoint{tx.TxID(), 0}));
  EXPECT_EQ(chain->Utxo().Len(), before.size() + 2);
}

TEST_F(BlockRoadTest, BadMergedMiningProofRejectsWithoutMarking) {
  testutil::PassingRandomX fakeRandomX;
  BlockOpts rx;
  rx.randomx = true;
  auto b1 = miner.Mine(G());
  auto r2 = miner.Mine(b1.Hash(), {}, rx);
  auto b3 = miner.Mine(r2.Hash());
  auto r4 = miner.Mine(b3.Hash(), {}, rx);
  Submit({b1, r2, b3});

  // r4's header is accepted with its sound proof, its body is not.
  types::Block noBody = r4;
  noBody.Txs.clear();
  ASSERT_FALSE(chain->ProcessBlock(noBody));
  // The same block with a proof under another key of the same epoch breaks
  // the seed rule. The proof is not covered by the block hash.
  types::Hash otherSeed;
  otherSeed.fill(0x42);
  types::Block forged = r4;
  forged.AuxPow = consensus::BuildMoneroAuxPow(consensus::RegtestMoneroHeight, r4.Header.Time, 0,
                                               "XMR", r4.Hash(), otherSeed);
  auto s = chain->ProcessBlock(forged);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with(
      base::Sprintf("block %s failed contextual checks: ", r4.Hash())))
      << s.error().Message();
  EXPECT_EQ(BanScore(s.error()), 100);
  EXPECT_FALSE(chain->Get(r4.Hash())->IsInvalid());
  EXPECT_FALSE(chain->Store().Meta(r4.Hash()).has_value());
  Submit({r4});
  EXPECT_EQ(chain->Height(), 4);
}

TEST_F(BlockRoadTest, FailingPayloadWriteNeitherMarksNorBans) {
  auto b = miner.Mine(G());
  store::InjectWriteFaultForTest("blk00000.dat", 3);
  auto s = chain->ProcessBlock(b);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("store block: ")) << s.error().Message();
  EXPECT_EQ(BanScore(s.error()), 0);
  EXPECT_FALSE(chain->Get(b.Hash())->IsInvalid());
  Submit({b});
  EXPECT_EQ(chain->Height(), 1);
}

TEST_F(BlockRoadTest, FailingUndoWriteNeitherMarksNorBansAndTheNextBlockCatchesUp) {
  auto blocks = miner.MineChain(G(), 2);
  Submit({blocks[0]});
  store::InjectWriteFaultForTest("rev00000.dat", 0);
  auto s = chain->ProcessBlock(blocks[1]);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("store undo: ")) << s.error().Message();
  EXPECT_EQ(BanScore(s.error()), 0);
  EXPECT_TRUE(log->Has("chain: FATAL apply error: store undo: "));
  EXPECT_FALSE(chain->Get(blocks[1].Hash())->IsInvalid());
  EXPECT_EQ(chain->Height(), 1);
  EXPECT_EQ(chain->Utxo().Tip().first, blocks[0].Hash());

  // A block on the one set aside needs it: both are connected.
  auto next = miner.Mine(blocks[1].Hash());
  Submit({next});
  EXPECT_EQ(chain->Height(), 3);
  EXPECT_EQ(chain->Utxo().Len(), 3u);
}

// A block whose undo record could not be written is set aside, not kept as
// the tree's choice: the next block on the applied tip is connected, the
// block itself is tried again when it comes again or a block needs it, and
// after a restart the applied tip stays.
TEST_F(BlockRoadTest, BlockWhoseUndoWriteFailedIsSetAside) {
  enum Then { resubmit, logFaultThenResubmit, sibling, child };
  struct Case {
    const char* name;
    size_t partial;  // bytes of the undo record written before the fault
    Then then;
    int64_t wantGrowth;  // blocks the applied chain gains
    bool wantApplied;    // the failed block ends on the applied chain
  } cases[] = {
      {"resubmitted", 0, resubmit, 1, true},
      {"torn record, resubmitted", 9, resubmit, 1, true},
      {"resubmitted into a failing log write, then again", 0, logFaultThenResubmit, 1, true},
      {"a sibling on the applied tip", 0, sibling, 1, false},
      {"a child of the failed block", 5, child, 2, true},
  };
  uint32_t tag = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on the tip the one before left.
    Submit({miner.Mine(chain->Tip()->Hash, {}, testutil::Tagged(++tag))});
    const types::Hash start = chain->Tip()->Hash;
    const int64_t height = chain->Height();
    rec.Clear();
    const auto failed = miner.Mine(start, {}, testutil::Tagged(++tag));
    store::InjectWriteFaultForTest("rev00000.dat", c.partial);
    auto s = chain->ProcessBlock(failed);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Message().starts_with("store undo: ")) << s.error().Message();
    EXPECT_EQ(BanScore(s.error()), 0);
    EXPECT_TRUE(log->Has("chain: FATAL apply error: store undo: "));
    EXPECT_FALSE(chain->Get(failed.Hash())->IsInvalid());
    EXPECT_EQ(chain->Tip()->Hash, start);
    // The tree does not keep the block as its choice.
    EXPECT_EQ(chain->HeaderTree().Tip()->Hash, start);
    EXPECT_TRUE(rec.Events().empty());

    types::Block other;
    switch (c.then) {
      case resubmit:
        Submit({failed});
        break;
      case logFaultThenResubmit: {
        // The undo payload is written, its log record is not.
        store::InjectWriteFaultForTest("blockindex.dat", 100);
        auto again = chain->ProcessBlock(failed);
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().Message().starts_with("store undo: write "))
            << again.error().Message();
        EXPECT_EQ(chain->Tip()->Hash, start);
        EXPECT_EQ(chain->HeaderTree().Tip()->Hash, start);
        Submit({failed});
        break;
      }
      case sibling:
        other = miner.Mine(start, {}, testutil::Tagged(++tag));
        Submit({other});
        EXPECT_EQ(chain->Tip()->Hash, other.Hash());
        // Tried again, not a duplicate; the tip it found stays.
        Submit({failed});
        EXPECT_EQ(chain->Tip()->Hash, other.Hash());
        break;
      case child:
        other = miner.Mine(failed.Hash());
        Submit({other});
        EXPECT_EQ(chain->Tip()->Hash, other.Hash());
        break;
    }
    EXPECT_EQ(chain->Height(), height + c.wantGrowth);
    EXPECT_EQ(chain->InMainChain(failed.Hash()), c.wantApplied);
    EXPECT_EQ(chain->Utxo().Tip().first, chain->Tip()->Hash);
    EXPECT_EQ(chain->Utxo().Len(), static_cast<size_t>(chain->Height()));
    EXPECT_EQ(rec.Events().size(), static_cast<size_t>(c.wantGrowth));

    // The same tip after a restart, where nothing is set aside any more.
    const types::Hash tip = chain->Tip()->Hash;
    ASSERT_TRUE(Open());
    EXPECT_EQ(chain->Tip()->Hash, tip);
    auto again = chain->ProcessBlock(failed);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrDuplicateBlock)) << again.error().Message();
  }
}

TEST_F(BlockRoadTest, DamagedUndoRecordFailsTheReorganisationWithoutBlame) {
  auto a = miner.MineChain(G(), 1, 1);
  auto b = miner.MineChain(G(), 2, 2);
  Submit(a);
  {
    const std::string rev = dir / "blocks/rev00000.dat";
    auto f = store::File::Open(rev, O_RDWR);
    ASSERT_TRUE(f);
    const uint64_t last = *f->Size() - 1;
    uint8_t byte = 0;
    ASSERT_TRUE(f->ReadAt({&byte, 1}, last));
    byte ^= 0xFF;
    ASSERT_TRUE(f->WriteAt({&byte, 1}, last));
  }
  Submit({b[0]});
  auto s = chain->ProcessBlock(b[1]);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with(base::Sprintf("disconnect %s: ", a[0].Hash())))
      << s.error().Message();
  EXPECT_EQ(BanScore(s.error()), 0);
  EXPECT_FALSE(chain->Get(b[1].Hash())->IsInvalid());
  EXPECT_FALSE(chain->Get(a[0].Hash())->IsInvalid());
  EXPECT_EQ(chain->Tip()->Hash, a[0].Hash());
  EXPECT_EQ(chain->Utxo().Tip().first, a[0].Hash());
}

TEST_F(BlockRoadTest, TransactionIndexWriteFailureOnlyLogsAndIsMadeUp) {
  auto blocks = miner.MineChain(G(), 3);
  Submit({blocks[0]});
  store::InjectWriteFaultForTest("txindex.dat", 40);
  Submit({blocks[1]});
  EXPECT_EQ(chain->Height(), 2);
  EXPECT_TRUE(log->Has("chain: txindex write failed: "));
  EXPECT_EQ(chain->TxIndex()->Tip(), blocks[0].Hash());
  // Found while the index is behind.
  auto found = chain->FindTx(blocks[1].Txs[0].TxID());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Block->Hash, blocks[1].Hash());

  // The next block brings the missed one with it.
  Submit({blocks[2]});
  EXPECT_EQ(chain->TxIndex()->Tip(), blocks[2].Hash());
  auto indexed = [&] {
    for (const auto& b : blocks) {
      auto loc = chain->TxIndex()->Get(b.Txs[0].TxID());
      ASSERT_TRUE(loc) << base::Sprintf("%s", b.Hash());
      EXPECT_EQ(loc->Block, b.Hash());
    }
  };
  indexed();
  ASSERT_TRUE(Open());
  indexed();
  EXPECT_FALSE(log->Has("catching up"));
}

TEST_F(BlockRoadTest, TransactionIndexFailureAtTheLastBlockIsMadeUpAfterARestart) {
  auto blocks = miner.MineChain(G(), 2);
  Submit({blocks[0]});
  store::InjectWriteFaultForTest("txindex.dat", 0);
  Submit({blocks[1]});
  ASSERT_EQ(chain->TxIndex()->Tip(), blocks[0].Hash());
  // Closed while still behind: the closing snapshot makes it up when it can.
  ASSERT_TRUE(Open());
  for (const auto& b : blocks) {
    auto found = chain->FindTx(b.Txs[0].TxID());
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->Block->Hash, b.Hash());
  }
  EXPECT_EQ(chain->TxIndex()->Tip(), blocks[1].Hash());
}

TEST_F(BlockRoadTest, OversizedOrphanIsRefusedAndTheLimitIsPooled) {
  // A block with an unknown parent whose coinbase script fills it to size.
  auto sized = [&](size_t size, uint32_t tag) {
    types::Block b;
    b.Header.Version = 0x20000000;
    b.Header.PrevBlock.fill(0xEE);
    b.Header.Nonce = tag;
    b.Txs.push_back(consensus::CreateCoinbase(1, 1, {}, {}));
    const size_t base = consensus::blockSerializeSize(b);
    b.Txs[0].Outputs[0].ScriptPubKey.assign(size - base - 5, 0x51);
    while (consensus::blockSerializeSize(b) < size) b.Txs[0].Outputs[0].ScriptPubKey.push_back(1);
    EXPECT_EQ(consensus::blockSerializeSize(b), size);
    return b;
  };
  auto big = sized(2'000'001, 1);
  auto s = chain->ProcessBlock(big);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(consensus::ErrBlockTooLarge));
  EXPECT_EQ(s.error().Message(),
            base::Sprintf("block %s: block: too large (2000001 bytes)", big.Hash()));
  EXPECT_EQ(BanScore(s.error()), 100);
  EXPECT_EQ(chain->OrphanCount(), 0u);

  // Sixteen blocks of the largest size fit in 32 MiB; the seventeenth
  // evicts the oldest.
  std::vector<types::Block> pooled;
  for (uint32_t i = 0; i < 17; ++i) {
    pooled.push_back(sized(2'000'000, 10 + i));
    auto r = chain->ProcessBlock(pooled.back());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrOrphanBlock));
  }
  EXPECT_EQ(chain->OrphanCount(), 16u);
  EXPECT_FALSE(chain->IsOrphan(pooled[0].Hash()));
  EXPECT_TRUE(chain->IsOrphan(pooled[1].Hash()));
  EXPECT_TRUE(chain->IsOrphan(pooled[16].Hash()));
}

TEST_F(BlockRoadTest, OrphanPoolKeepsTheNewest256) {
  std::vector<types::Hash> hashes;
  for (uint32_t i = 0; i < 257; ++i) {
    types::Block b;
    b.Header.PrevBlock.fill(0xAB);
    b.Header.Nonce = i;
    b.Txs.push_back(consensus::CreateCoinbase(1, 1, {}, {}));
    hashes.push_back(b.Hash());
    auto r = chain->ProcessBlock(b);
    ASSERT_TRUE(!r && r.error().Is(ErrOrphanBlock));
  }
  EXPECT_EQ(chain->OrphanCount(), 256u);
  EXPECT_FALSE(chain->IsOrphan(hashes[0]));
  EXPECT_TRUE(chain->IsOrphan(hashes[1]));
  EXPECT_TRUE(chain->IsOrphan(hashes[256]));
}

TEST_F(BlockRoadTest, RejectedOrphanChildIsLoggedAndTheParentStands) {
  auto parent = miner.Mine(G());
  BlockOpts over;
  over.extraValue = 1;
  auto child = miner.Mine(parent.Hash(), {}, over);
  auto r = chain->ProcessBlock(child);
  ASSERT_TRUE(!r && r.error().Is(ErrOrphanBlock));
  Submit({parent});  // the child's failure is not the parent's
  EXPECT_EQ(chain->Height(), 1);
  EXPECT_TRUE(log->Has(base::Sprintf("chain: orphan %s rejected: ", child.Hash())));
  EXPECT_TRUE(chain->Get(child.Hash())->IsInvalid());
}

TEST_F(BlockRoadTest, ClosedChainRefusesBlocks) {
  ASSERT_TRUE(chain->Close());
  auto s = chain->ProcessBlock(miner.Mine(G()));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrClosed));
  EXPECT_TRUE(chain->Close());
}

}  // namespace
}  // namespace quarlex::chain
