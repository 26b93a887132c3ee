/*
 * Tests the set of unspent outputs, the byte form of its undo records and the coin table. The set
 * cases build blocks from Coinbase, Spend and MakeBlock, apply them, and compare contents taken
 * before and after an undo or a failure. Blocks have to be applied in chain order, each naming the
 * hash of the one before, and undone from the tip backwards with the record that ApplyBlock
 * returned. The table cases skip blocks and drive CoinTable directly, the last one against a
 * std::map.
 */
#include "node/store/utxo.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "internal/base/hex.h"

namespace quarlex::store {
namespace {

using types::Block;
using types::Hash;
using types::OutPoint;
using types::Tx;
using types::TxIn;
using types::TxOut;

// The tag makes coinbases with equal outputs differ as transactions. Without it, two blocks paying
// the same values would create the same outpoints, which ApplyBlock refuses while the old ones are
// unspent.
Tx Coinbase(uint32_t tag, std::vector<int64_t> values) {
  Tx tx;
  tx.Version = 1;
  tx.Inputs = {TxIn{OutPoint{Hash{}, 0xFFFFFFFF}, {static_cast<uint8_t>(tag)}, tag}};
  for (int64_t v : values) tx.Outputs.push_back(TxOut{v, {0x51, static_cast<uint8_t>(v)}});
  return tx;
}

// The input script is a dummy byte and amounts needn't balance: the set accepts both, and the
// random test below can pay out more than its inputs hold.
Tx Spend(std::vector<OutPoint> prevs, std::vector<int64_t> values) {
  Tx tx;
  tx.Version = 2;
  for (const OutPoint& p : prevs) tx.Inputs.push_back(TxIn{p, {0x01}, 0});
  for (int64_t v : values) tx.Outputs.push_back(TxOut{v, {0x52}});
  return tx;
}

Block MakeBlock(const Hash& prev, std::vector<Tx> txs) {
  Block b;
  b.Header.PrevBlock = prev;
  b.Txs = std::move(txs);
  return b;
}

using Contents = std::map<OutPoint, UtxoEntry>;

// Copies the contents, so the result can be kept and compared after the set has changed.
Contents Dump(const UtxoSet& s) {
  Contents c;
  s.ForEach([&](const OutPoint& o, const UtxoEntry& e) { c.emplace(o, e); });
  return c;
}

TEST(UtxoTest, EmptySetAcceptsAnyFirstBlock) {
  UtxoSet s;
  EXPECT_EQ(s.Len(), 0u);
  EXPECT_EQ(s.Tip(), (std::pair<Hash, int64_t>{Hash{}, -1}));
  Hash prev{};
  prev[0] = 9;
  Block b = MakeBlock(prev, {Coinbase(1, {50, 60})});
  auto undo = s.ApplyBlock(b, 0);
  ASSERT_TRUE(undo);
  EXPECT_TRUE(undo->Spent.empty());
  EXPECT_EQ(s.Tip(), (std::pair<Hash, int64_t>{b.Hash(), 0}));
  auto e = s.Get(OutPoint{b.Txs[0].TxID(), 1});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (UtxoEntry{60, {0x51, 60}, 0, true}));

  Block stray = MakeBlock(prev, {Coinbase(2, {1})});
  // stray names the parent of b, not b itself, so now that a tip exists it is refused and nothing
  // changes.
  EXPECT_EQ(s.ApplyBlock(stray, 1).error().Message(), "utxo: block does not extend tip");
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_EQ(s.Tip().first, b.Hash());
}

TEST(UtxoTest, SpendWithinBlockAndUndo) {
  UtxoSet s;
  Block b0 = MakeBlock({}, {Coinbase(0, {100})});
  ASSERT_TRUE(s.ApplyBlock(b0, 0));
  const Contents before = Dump(s);
  OutPoint c0{b0.Txs[0].TxID(), 0};

  Tx t1 = Spend({c0}, {60, 40});
  Tx t2 = Spend({OutPoint{t1.TxID(), 0}}, {59});
  Block b1 = MakeBlock(b0.Hash(), {Coinbase(1, {5}), t1, t2});
  auto undo = s.ApplyBlock(b1, 1);
  ASSERT_TRUE(undo);
  // 1 + 2 + 1 outputs, 2 non-coinbase inputs.
  EXPECT_EQ(s.Len(), 1u + 4 - 2);
  ASSERT_EQ(undo->Spent.size(), 2u);
  EXPECT_EQ(undo->Spent[0], (SpentOutput{c0, UtxoEntry{100, {0x51, 100}, 0, true}}));
  // Records follow the order of the inputs, with the coinbase's left out. This output was made and
  // spent inside b1, hence height 1 and no coinbase flag.
  EXPECT_EQ(undo->Spent[1], (SpentOutput{OutPoint{t1.TxID(), 0}, UtxoEntry{60, {0x52}, 1, false}}));
  EXPECT_FALSE(s.Get(OutPoint{t1.TxID(), 0}));
  EXPECT_TRUE(s.Get(OutPoint{t1.TxID(), 1}));

  // One record for two non-coinbase inputs doesn't fit b1. Neither this refusal nor the next may
  // touch the set, which still holds 3 outputs afterwards.
  Undo shorter = *undo;
  shorter.Spent.pop_back();
  EXPECT_EQ(s.UndoBlock(b1, shorter).error().Message(), "utxo: undo data does not match block");
  EXPECT_EQ(s.UndoBlock(b0, *undo).error().Message(), "utxo: block is not the tip");
  EXPECT_EQ(s.Len(), 3u);

  ASSERT_TRUE(s.UndoBlock(b1, *undo));
  EXPECT_EQ(Dump(s), before);
  EXPECT_EQ(s.Tip(), (std::pair<Hash, int64_t>{b0.Hash(), 0}));
}

TEST(UtxoTest, FailureHalfwayRollsBack) {
  UtxoSet s;
  Block b0 = MakeBlock({}, {Coinbase(0, {100, 200})});
  ASSERT_TRUE(s.ApplyBlock(b0, 0));
  const Contents before = Dump(s);
  const auto tip = s.Tip();

  Tx t1 = Spend({OutPoint{b0.Txs[0].TxID(), 0}}, {90});
  Tx t2 = Spend({OutPoint{t1.TxID(), 0}}, {80});
  Hash ghost{};
  ghost[31] = 0xAB;
  // The first input exists and the second doesn't, so the block fails only in its last
  // transaction, behind two that are valid.
  Tx t3 = Spend({OutPoint{b0.Txs[0].TxID(), 1}, OutPoint{ghost, 7}}, {1});
  Block b1 = MakeBlock(b0.Hash(), {Coinbase(1, {5}), t1, t2, t3});
  auto r = s.ApplyBlock(b1, 1);
  ASSERT_FALSE(r);
  // A hash is printed with its bytes reversed, so ghost[31] leads the text.
  EXPECT_EQ(r.error().Message(), "utxo: missing or spent input ab" + std::string(62, '0') + ":7");
  EXPECT_EQ(Dump(s), before);
  EXPECT_EQ(s.Tip(), tip);
  // This output was created and spent within the failed block, so a rollback that merely put spent
  // outputs back would leave it in the set.
  EXPECT_FALSE(s.Get(OutPoint{t1.TxID(), 0}));
}

TEST(UtxoTest, DuplicateOutputFails) {
  UtxoSet s;
  Tx cb = Coinbase(0, {100});
  Block b0 = MakeBlock({}, {cb});
  ASSERT_TRUE(s.ApplyBlock(b0, 0));
  const Contents before = Dump(s);
  // The parent is right, so it is the clash of output 0 with the unspent one from b0 that refuses
  // the block.
  Block b1 = MakeBlock(b0.Hash(), {cb});  // the same txid again
  auto r = s.ApplyBlock(b1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "utxo: output " + cb.TxID().String() + ":0 already exists");
  EXPECT_EQ(Dump(s), before);
}

TEST(UtxoTest, CoinbaseOutputsAndReset) {
  UtxoSet s;
  Block b0 = MakeBlock({}, {Coinbase(0, {1, 2, 3})});
  auto undo = s.ApplyBlock(b0, 0);
  ASSERT_TRUE(undo);
  s.ForEach([](const OutPoint&, const UtxoEntry& e) { EXPECT_TRUE(e.Coinbase); });
  ASSERT_TRUE(s.UndoBlock(b0, *undo));
  EXPECT_EQ(s.Len(), 0u);
  // Undoing the first block returns to height -1, the state of a new set, from which the same
  // block applies again.
  EXPECT_EQ(s.Tip().second, -1);
  ASSERT_TRUE(s.ApplyBlock(b0, 0));
  s.Reset();
  EXPECT_EQ(s.Len(), 0u);
  EXPECT_EQ(s.Tip(), (std::pair<Hash, int64_t>{Hash{}, -1}));
}

// A random chain: each block spends a few random unspent outputs (sometimes
// one created earlier in the same block). Applying and then undoing every
// block restores each earlier state exactly.
TEST(UtxoTest, RandomApplyUndoSequence) {
  std::mt19937 rng(12345);
  UtxoSet s;
  std::vector<Block> blocks;
  std::vector<Undo> undos;
  std::vector<Contents> states;
  Hash prev{};
  for (uint32_t h = 0; h < 40; ++h) {
    // states[h] is the content before block h, which is what undoing block h has to bring back.
    states.push_back(Dump(s));
    std::vector<OutPoint> pool;
    for (const auto& [o, e] : states.back()) pool.push_back(o);
    std::shuffle(pool.begin(), pool.end(), rng);
    std::vector<Tx> txs = {Coinbase(h, {50, 25})};
    // The first block has nothing to spend; later ones get up to 3 spending transactions.
    size_t ntx = pool.empty() ? 0 : rng() % 4;
    for (size_t t = 0; t < ntx && !pool.empty(); ++t) {
      std::vector<OutPoint> ins;
      // The limit is drawn anew on each pass: k = 0 always passes, k = 1 needs a draw of 1 or 2,
      // and k = 2 a draw of 2. That gives 1 to 3 inputs, fewer if the pool runs dry.
      for (size_t k = 0; k < 1 + rng() % 3 && !pool.empty(); ++k) {
        ins.push_back(pool.back());
        pool.pop_back();
      }
      txs.push_back(Spend(ins, {static_cast<int64_t>(rng() % 1000), 7}));
      // Put at the back, where the next transaction takes its first input. If none follows, the
      // output stays unspent after this block.
      if (rng() % 2) pool.push_back(OutPoint{txs.back().TxID(), 0});  // spent in this block
    }
    Block b = MakeBlock(prev, txs);
    auto undo = s.ApplyBlock(b, h);
    ASSERT_TRUE(undo) << undo.error().Message();
    // The undo record survives its byte form.
    auto decoded = DecodeUndo(undo->Bytes());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *undo);
    blocks.push_back(b);
    undos.push_back(std::move(*decoded));
    prev = b.Hash();
  }
  // Compares i and then lowers it, so the body sees 39 down to 0: the newest block has to be
  // undone first, and block 0 ends at height -1.
  for (size_t i = blocks.size(); i-- > 0;) {
    ASSERT_TRUE(s.UndoBlock(blocks[i], undos[i]));
    EXPECT_EQ(Dump(s), states[i]) << i;
    EXPECT_EQ(s.Tip().second, static_cast<int64_t>(i) - 1);
  }
}

TEST(UndoCodecTest, Forms) {
  EXPECT_EQ(base::HexEncode(Undo{}.Bytes()), "00");
  EXPECT_EQ(DecodeUndo(base::Bytes{0}).value(), Undo{});

  Hash txid{};
  txid[0] = 0xAA;
  // Encoded as count, txid, index in 4 bytes, value and height in 8 each, coinbase flag, script
  // length and script. Numbers are little-endian: 300 is 0x12c and begins 2c 01, while -5 is fb
  // followed by ff bytes.
  Undo u{{SpentOutput{OutPoint{txid, 2}, UtxoEntry{-5, {0x76, 0xA9}, 300, true}}}};
  base::Bytes b = u.Bytes();
  EXPECT_EQ(base::HexEncode(b),
            "01"
            "aa" +
                std::string(62, '0') +
                "02000000"
                "fbffffffffffffff"
                "2c01000000000000"
                "01"
                "02"
                "76a9");
  EXPECT_EQ(DecodeUndo(b).value(), u);

  base::Bytes two = b;
  // After the count byte, 32 + 4 + 8 + 8 bytes of txid, index, value and height lead to the
  // coinbase flag at offset 53.
  two[1 + 52] = 2;  // a coinbase byte other than 1 reads as false
  EXPECT_FALSE(DecodeUndo(two).value().Spent[0].Entry.Coinbase);

  base::Bytes trailing = b;
  trailing.push_back(0);
  EXPECT_EQ(DecodeUndo(trailing).error().Message(), "undo: trailing data");
  // fe announces a four-byte little-endian count, here 0x01000001, one more than the largest
  // accepted.
  EXPECT_EQ(DecodeUndo(*base::HexDecode("fe01000001")).error().Message(), "undo: bad count");
  EXPECT_EQ(DecodeUndo({}).error().Message(), "undo: bad count");
  // The largest count is accepted and then runs out of data.
  EXPECT_EQ(DecodeUndo(*base::HexDecode("fe00000001")).error().Message(), "EOF");
  // One of the two script bytes is left, so the read ends inside a field and gives "unexpected
  // EOF"; the plain "EOF" above came with no bytes left at all.
  base::Bytes cut(b.begin(), b.end() - 1);
  EXPECT_EQ(DecodeUndo(cut).error().Message(), "unexpected EOF");
}

TEST(CoinTableTest, ScriptsInlineAndOnTheHeap) {
  CoinTable t;
  const std::vector<size_t> lens = {0, 25, 26, 27, 10000};
  auto script = [](size_t len, int salt) {
    base::Bytes s(len);
    // The salt shifts each byte, so a script left over from the insert can't pass for its
    // replacement.
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<uint8_t>(i * 3 + salt);
    return s;
  };
  for (size_t k = 0; k < lens.size(); ++k) {
    OutPoint o{Hash{}, static_cast<uint32_t>(k)};
    ASSERT_TRUE(t.Insert(o, -7, script(lens[k], 1), 42, k % 2 == 1));
    EXPECT_FALSE(t.Insert(o, 1, {}, 1, false));  // present: unchanged
  }
  // Every length replaced by every other one, in place.
  for (size_t k = 0; k < lens.size(); ++k) {
    OutPoint o{Hash{}, static_cast<uint32_t>(k)};
    // Two places on in lens: 0 becomes 26, 25 becomes 27, 26 becomes 10000, 27 becomes 0 and 10000
    // becomes 25, so scripts both grow and shrink.
    const size_t to = lens[(k + 2) % lens.size()];
    t.InsertOrAssign(o, 5, script(to, 2), -1, false);
    const Coin* c = t.Find(o);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(base::Bytes(c->Script().begin(), c->Script().end()), script(to, 2)) << k;
    EXPECT_EQ(c->Value(), 5);
    EXPECT_EQ(c->Height(), -1);
    EXPECT_FALSE(c->Coinbase());
    EXPECT_EQ(c->Prev(), o);
  }
  EXPECT_EQ(t.Size(), lens.size());
  EXPECT_TRUE(t.Erase(OutPoint{Hash{}, 4}));
  EXPECT_FALSE(t.Erase(OutPoint{Hash{}, 4}));
  EXPECT_EQ(t.Find(OutPoint{Hash{}, 4}), nullptr);
  EXPECT_EQ(t.Size(), lens.size() - 1);
}

// The table against a map, through runs of inserts, replacements and erases
// that fill it, grow it, wrap its runs of slots and empty it again.
TEST(CoinTableTest, SameContentsAsAMap) {
  std::mt19937_64 rng(7);
  CoinTable t;
  std::map<OutPoint, UtxoEntry> model;
  // An ASSERT in here leaves only the lambda, so the test itself goes on after a mismatch.
  auto check = [&] {
    ASSERT_EQ(t.Size(), model.size());
    std::map<OutPoint, UtxoEntry> seen;
    t.ForEach([&](const Coin& c) { seen.emplace(c.Prev(), ToEntry(c)); });
    ASSERT_EQ(seen, model);
  };
  for (int round = 0; round < 6; ++round) {
    // A few txids, many indexes: small rounds wrap a small index.
    const uint32_t keys = round % 2 == 0 ? 40 : 5000;
    for (int op = 0; op < 20000; ++op) {
      OutPoint o{Hash{}, static_cast<uint32_t>(rng() % keys)};
      // Three txids times the index range give 120 possible outpoints in even rounds and 15000 in
      // odd ones, so even rounds hit existing entries far more often.
      o.TxID[0] = static_cast<uint8_t>(rng() % 3);
      const int what = static_cast<int>(rng() % 10);
      if (what < 4) {
        UtxoEntry e{static_cast<int64_t>(rng()), base::Bytes(rng() % 3 == 0 ? 40 : 25, 7),
                    static_cast<int64_t>(rng() % 1000), rng() % 2 == 0};
        // Insert must succeed exactly when the key is absent. map::emplace likewise keeps an
        // existing entry, so table and model stay in step.
        EXPECT_EQ(t.Insert(o, e.Value, e.Script, e.Height, e.Coinbase), !model.contains(o));
        model.emplace(o, e);
      } else if (what < 6) {
        UtxoEntry e{1, base::Bytes(rng() % 60, 3), 2, false};
        t.InsertOrAssign(o, e.Value, e.Script, e.Height, e.Coinbase);
        model.insert_or_assign(o, e);
      } else {
        EXPECT_EQ(t.Erase(o), model.erase(o) == 1);
      }
      const Coin* c = t.Find(o);
      auto it = model.find(o);
      ASSERT_EQ(c != nullptr, it != model.end());
      if (c != nullptr) {
        EXPECT_EQ(ToEntry(*c), it->second);
      }
    }
    check();
    if (round == 3) {
      // Emptied entry by entry, then refilled over the free records.
      while (!model.empty()) {
        // The table's erase comes first, because its key is a reference into the model's entry,
        // which the next line destroys.
        ASSERT_TRUE(t.Erase(model.begin()->first));
        model.erase(model.begin());
      }
      check();
    }
  }
  CoinTable moved(std::move(t));
  EXPECT_EQ(t.Size(), 0u);  // NOLINT(bugprone-use-after-move): left empty
  // check refers to t, so moving the contents back lets it verify that they came through both
  // moves.
  t = std::move(moved);
  check();
  t.Clear();
  model.clear();
  check();
}

}  // namespace
}  // namespace quarlex::store
