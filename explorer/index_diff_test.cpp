// The index's flat tables and in-place decoding against a plain model of the
// same rules (ordered maps, owned records) on a generated chain: appends,
// rollbacks onto other branches and reopening give the same answers to every
// query, and the file holds exactly the framed records of the chain.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "explorer/flat_table.h"
#include "explorer/index.h"
#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "internal/base/hex.h"

namespace quarlex::explorer {
namespace {

using OutKey = std::pair<HashKey, uint32_t>;

// The tables of the index, kept with ordered maps straight from the rules.
struct Model {
  // The position in chain and metas is the height, so chain.size() is also the height the next
  // block must have.
  std::vector<BlockRec> chain;
  std::vector<BlockMeta> metas;
  std::map<std::string, int64_t> byHash;
  // An output without an address is kept with an empty text: it counts in the supply and in the
  // table size, but has no entry in addrs.
  std::map<OutKey, std::pair<std::string, int64_t>> utxo;
  std::map<HashKey, int64_t> txLoc;
  std::map<std::string, AddrState> addrs;
  int64_t supply = 0;

  // Precondition: exactly 64 hex digits. The parse result is dereferenced without a check, so a
  // malformed id would be undefined behaviour here, not a test failure.
  static HashKey key(const std::string& hex) { return *parseHash(hex); }

  // Nets the movements of one transaction on one address into a single entry. Spending 30 and
  // getting 10 back leaves one entry of -20. Only the newest entry is compared, which is enough
  // because append finishes one transaction before it starts the next.
  static void addHist(AddrState& st, int64_t h, const HashKey& id, int64_t d) {
    if (!st.Hist.empty() && st.Hist.back().Height == h && st.Hist.back().TxID == id) {
      st.Hist.back().Delta += d;
      return;
    }
    st.Hist.push_back({h, id, d});
  }

  void append(const BlockRec& r) {
    // Positional, in the field order of BlockMeta. The two zeros and the empty text are Reward,
    // Fees and Miner, which the loop below fills in.
    BlockMeta m{r.Height, r.Hash, r.Time, r.Algo, r.Aux, r.Tag, static_cast<int>(r.Txs.size()),
                r.Size, r.Difficulty, 0, 0, ""};
    for (const TxRec& t : r.Txs) {
      if (t.Coinbase) {
        m.Reward += t.OutTotal();
        for (const IO& o : t.Outs)
          if (m.Miner.empty() && !o.Addr.empty()) m.Miner = o.Addr;
      } else {
        m.Fees += t.Fee();
      }
    }
    // The genesis block gets a meta and a hash entry but touches neither outputs, transactions,
    // addresses nor supply. rollback has the same exception, and the two must stay in step.
    if (r.Height != 0) {
      for (const TxRec& t : r.Txs) {
        HashKey id = key(t.ID);
        txLoc[id] = r.Height;
        for (const IO& in : t.Ins) {
          // Erasing an absent key does nothing, so an input the index never held passes through.
          // The generator gives such an input value 0 and no address, which leaves the supply
          // alone too.
          utxo.erase({key(in.TxID), in.N});
          supply -= in.Value;
          if (!in.Addr.empty()) {
            AddrState& st = addrs[in.Addr];
            st.Balance -= in.Value;
            st.Sent += in.Value;
            st.UTXOs--;
            addHist(st, r.Height, id, -in.Value);
          }
        }
        for (const IO& o : t.Outs) {
          // Such outputs never enter the table or the supply, so rollback has to skip them as well
          // or it would subtract what was never added.
          if (o.Type == "nulldata") continue;
          utxo[{id, o.N}] = {o.Addr, o.Value};
          supply += o.Value;
          if (!o.Addr.empty()) {
            AddrState& st = addrs[o.Addr];
            addHist(st, r.Height, id, o.Value);
            st.Balance += o.Value;
            st.Received += o.Value;
            st.UTXOs++;
          }
        }
      }
    }
    metas.push_back(m);
    byHash[r.Hash] = r.Height;
    chain.push_back(r);
  }

  void rollback() {
    const BlockRec r = chain.back();
    int64_t h = r.Height;
    if (h != 0) {
      // Backwards, so that a spend within the block is undone before the transaction that made the
      // output: the output comes back first and is then removed with its maker. Forwards, the
      // maker's id would already be gone, the restore would be skipped and the supply would end
      // too low.
      for (auto t = r.Txs.rbegin(); t != r.Txs.rend(); ++t) {
        HashKey id = key(t->ID);
        txLoc.erase(id);
        for (const IO& o : t->Outs) {
          if (o.Type == "nulldata") continue;
          utxo.erase({id, o.N});
          supply -= o.Value;
          if (auto it = addrs.find(o.Addr); !o.Addr.empty() && it != addrs.end()) {
            it->second.Balance -= o.Value;
            it->second.Received -= o.Value;
            it->second.UTXOs--;
          }
        }
        for (const IO& in : t->Ins) {
          HashKey prev = key(in.TxID);
          // Only outputs of a known transaction are put back. The genesis coinbase and unknown ids
          // have no location, and restoring their outputs would create entries that append never
          // removed.
          if (!txLoc.contains(prev)) continue;
          utxo[{prev, in.N}] = {in.Addr, in.Value};
          supply += in.Value;
          if (auto it = addrs.find(in.Addr); !in.Addr.empty() && it != addrs.end()) {
            it->second.Balance += in.Value;
            it->second.Sent -= in.Value;
            it->second.UTXOs++;
          }
        }
        // Runs after all balance changes of the transaction, because the same address can be payer
        // and payee and its balance is only final then. A repeated call for one address finds its
        // entry already popped, or the state gone, and changes nothing.
        auto drop = [&](const std::string& a) {
          auto it = addrs.find(a);
          if (a.empty() || it == addrs.end()) return;
          auto& hist = it->second.Hist;
          if (!hist.empty() && hist.back().Height == h && hist.back().TxID == id) hist.pop_back();
          // Both conditions count: an address with older history stays known at balance zero, as
          // it would after a replay of the shorter chain.
          if (hist.empty() && it->second.Balance == 0) addrs.erase(it);
        };
        for (const IO& in : t->Ins) drop(in.Addr);
        for (const IO& o : t->Outs) drop(o.Addr);
      }
    }
    byHash.erase(r.Hash);
    metas.pop_back();
    chain.pop_back();
  }
};

std::string hex64(std::mt19937_64& rng) {
  std::string s;
  // Zero padding keeps each of the four draws at 16 digits, which gives the 64 digits that
  // Model::key needs.
  for (int i = 0; i < 4; ++i) s += base::Sprintf("%016x", rng());
  return s;
}

// Blocks on top of the model's tip: coinbases, payments from its unspent
// outputs (also from outputs made earlier in the same block), change back to
// the payer, nulldata outputs, outputs without an address, spends of
// outputs the index never held, and now and then a txid seen before.
struct Gen {
  // The fixed seed makes every run draw the same chain, so a failing step can be reproduced.
  std::mt19937_64 rng{12345};
  std::vector<std::string> addrs;
  // Ids from branches that were rolled back stay in this list, so expectSame also asks for
  // transactions that must no longer be found.
  std::vector<std::string> seenTxids;
  std::string genesisTx;
  Gen() {
    for (int i = 0; i < 25; ++i) addrs.push_back(base::Sprintf("Qaddr%02dxxxxxxxxxxxxxxxxxxxxxxxxxxxx", i));
  }
  // Gives 0 to n-1. n must be positive, since the remainder by zero is undefined; callers check
  // that a list is not empty before they pick from it.
  int pick(int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); }
  int64_t pick64(int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); }

  // Leaves the model unchanged; the caller appends the record to both sides. The generator itself
  // moves on, through its random state and the list of seen ids.
  BlockRec next(const Model& m) {
    BlockRec r;
    r.Height = static_cast<int64_t>(m.chain.size());
    r.Hash = hex64(rng);
    if (!m.chain.empty()) r.Prev = m.chain.back().Hash;
    r.Time = 1'700'000'000 + r.Height * 60 + pick(30);
    r.Algo = std::vector<std::string>{"sha256d", "scrypt", "x11", "randomx"}[pick(4)];
    if (pick(4) == 0) {
      r.Aux = true;
      r.Tag = pick(2) ? "btc" : "ltc\"\\é";  // a tag with characters that need escapes
      r.ParentH = pick(100000);
      r.ParentHash = hex64(rng);
    }
    r.Size = 200 + pick(5000);
    r.Difficulty = 1.0 / (1 + pick(1000));
    // A working copy of the spendable outputs. Inputs are erased from it as they are drawn, so no
    // output is spent twice in a block, and new outputs are added so that later transactions of
    // the block can spend them.
    std::map<OutKey, std::pair<std::string, int64_t>> avail = m.utxo;
    TxRec cb;
    cb.ID = (!seenTxids.empty() && pick(40) == 0) ? seenTxids[pick(static_cast<int>(seenTxids.size()))] : hex64(rng);
    cb.Coinbase = true;
    cb.Size = 100 + pick(50);
    int nout = 1 + pick(2);
    for (int k = 0; k < nout; ++k) {
      IO o{pick(6) == 0 ? "" : addrs[pick(static_cast<int>(addrs.size()))], 1 + pick64(5'000'000'000), "",
           static_cast<uint32_t>(k), "pubkeyhash"};
      if (pick(10) == 0) {
        o.Addr.clear();
        o.Type = "nulldata";
        o.Value = 0;
      }
      cb.Outs.push_back(o);
    }
    if (r.Height == 0) genesisTx = cb.ID;
    auto addOuts = [&](const TxRec& t) {
      for (const IO& o : t.Outs)
        if (o.Type != "nulldata") avail[{Model::key(t.ID), o.N}] = {o.Addr, o.Value};
    };
    r.Txs.push_back(cb);
    // The genesis outputs stay out of the pool because the model does not hold them either. They
    // are spent only as unresolved inputs, further down.
    if (r.Height > 0) addOuts(cb);
    seenTxids.push_back(cb.ID);
    int ntx = r.Height == 0 ? 0 : pick(5);
    for (int t = 0; t < ntx && !avail.empty(); ++t) {
      TxRec tx;
      tx.ID = hex64(rng);
      tx.Size = 200 + pick(300);
      int nin = 1 + pick(3);
      int64_t in = 0;
      std::string payer;
      for (int k = 0; k < nin && !avail.empty(); ++k) {
        auto it = avail.begin();
        std::advance(it, pick(static_cast<int>(avail.size())));
        IO i{it->second.first, it->second.second, base::HexEncode(it->first.first), it->first.second, ""};
        payer = i.Addr;
        in += i.Value;
        avail.erase(it);
        tx.Ins.push_back(i);
      }
      // Value 0 and an empty address: the form of an input that could not be resolved.
      if (pick(8) == 0) tx.Ins.push_back(IO{"", 0, hex64(rng), 3, ""});  // unknown to the index
      if (pick(10) == 0 && !genesisTx.empty()) tx.Ins.push_back(IO{"", 0, genesisTx, 0, ""});
      int nouts = 1 + pick(3);
      // The fee is at most 999 and the rest cannot go below zero. With 10,000 in and a fee of 400,
      // three outputs share 9,600 as 4,800, 2,400 and 2,400; the last one takes whatever is left.
      int64_t left = std::max<int64_t>(0, in - pick(1000));
      for (int k = 0; k < nouts; ++k) {
        int64_t v = k + 1 == nouts ? std::max<int64_t>(left, 0) : left / 2;
        left -= v;
        // Paying the first output back to the payer about half the time exercises the netting of a
        // spend and its change into one history entry.
        std::string a = (k == 0 && !payer.empty() && pick(2)) ? payer : addrs[pick(static_cast<int>(addrs.size()))];
        tx.Outs.push_back(IO{a, v, "", static_cast<uint32_t>(k), "pubkeyhash"});
      }
      addOuts(tx);
      seenTxids.push_back(tx.ID);
      r.Txs.push_back(tx);
    }
    return r;
  }
};

// A failed ASSERT returns from this helper only and the calling test goes on; the trace text tells
// which step the failure belongs to.
void expectSame(const Index& ix, const Model& m, const Gen& g, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(ix.Height(), static_cast<int64_t>(m.chain.size()) - 1);
  for (size_t h = 0; h < m.metas.size(); ++h) {
    ASSERT_EQ(ix.Meta(static_cast<int64_t>(h)), m.metas[h]) << h;
    ASSERT_EQ(ix.HeightOf(m.metas[h].Hash), m.byHash.at(m.metas[h].Hash));
  }
  EXPECT_EQ(ix.Supply(), m.supply);
  EXPECT_EQ(ix.Stats(), (IndexStats{static_cast<int64_t>(m.addrs.size()), static_cast<int64_t>(m.utxo.size()),
                                    static_cast<int64_t>(m.txLoc.size())}));
  for (const std::string& id : g.seenTxids) {
    auto it = m.txLoc.find(Model::key(id));
    auto got = ix.TxHeight(id);
    ASSERT_EQ(got.has_value(), it != m.txLoc.end()) << id;
    if (got) {
      ASSERT_EQ(*got, it->second) << id;
    }
    // Numbers 0 to 2 cover every output the generator makes: a coinbase has at most two, a payment
    // at most three.
    for (uint32_t n = 0; n < 3; ++n) {
      auto u = ix.LookupUTXO(id, n);
      auto jt = m.utxo.find({Model::key(id), n});
      ASSERT_EQ(u.has_value(), jt != m.utxo.end()) << id << ":" << n;
      if (u) {
        ASSERT_EQ(u->Addr, jt->second.first);
        ASSERT_EQ(u->Value, jt->second.second);
      }
    }
  }
  for (const std::string& a : g.addrs) {
    // The limit of 1,048,576 is far above any history built here, so the whole history arrives as
    // one page.
    AddressPage p = ix.Address(a, 0, 1 << 20);
    auto it = m.addrs.find(a);
    ASSERT_EQ(p.Known, it != m.addrs.end()) << a;
    if (!p.Known) continue;
    AddrState want = it->second;
    // The model keeps its history oldest first, while the index answers newest first.
    std::reverse(want.Hist.begin(), want.Hist.end());
    ASSERT_EQ(p.State, want) << a;
    ASSERT_EQ(p.Total, static_cast<int>(want.Hist.size()));
  }
  std::vector<RichEntry> rich;
  for (auto& [a, st] : m.addrs)
    if (st.Balance > 0) rich.push_back({a, st.Balance});
  std::sort(rich.begin(), rich.end(), [](const RichEntry& x, const RichEntry& y) {
    return x.Balance != y.Balance ? x.Balance > y.Balance : x.Address < y.Address;
  });
  EXPECT_EQ(ix.RichList(1000), rich);
  if (!m.chain.empty()) {
    auto back = ix.Record(ix.Height());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m.chain.back());
  }
}

// The file: the chain's records framed one after the other.
std::string framed(const Model& m) {
  std::string out;
  for (const BlockRec& r : m.chain) {
    // Encoding the model's own record again means the file is compared byte for byte, including
    // key order and number format.
    std::string json = *EncodeBlockRec(r);
    uint8_t head[8];
    base::StoreLE32(head, static_cast<uint32_t>(json.size()));
    base::StoreLE32(head + 4, static_cast<uint32_t>(
                                  crc32_z(0, reinterpret_cast<const unsigned char*>(json.data()), json.size())));
    out.append(reinterpret_cast<const char*>(head), 8);
    out += json;
  }
  return out;
}

std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(IndexDiff, FlatTablesAnswerLikeThePlainModel) {
  char tmpl[] = "/tmp/explorer-diff-XXXXXX";
  // mkdtemp writes the final name into its argument, so the template has to be a writable array.
  std::filesystem::path dir = mkdtemp(tmpl);
  auto ix = std::move(*OpenIndex(dir.string()));
  Model m;
  Gen g;
  for (int step = 0; step < 260; ++step) {
    if (m.chain.size() > 3 && g.pick(6) == 0) {
      // A reorganisation onto another branch.
      int depth = 1 + g.pick(4);
      // The size check keeps the genesis block in place, whatever depth was drawn. genesisTx in
      // the generator relies on that.
      for (int k = 0; k < depth && m.chain.size() > 1; ++k) {
        auto [h, s] = ix->Rollback();
        ASSERT_TRUE(s) << s.error().Message();
        ASSERT_EQ(h, static_cast<int64_t>(m.chain.size()) - 1);
        m.rollback();
      }
    }
    BlockRec r = g.next(m);
    ASSERT_TRUE(ix->Append(r)) << step;
    m.append(r);
    // A comparison asks for every block, id and address, so it runs only at steps 0, 37 and so on
    // up to 259.
    if (step % 37 == 0) expectSame(*ix, m, g, base::Sprintf("step %d", step));
  }
  expectSame(*ix, m, g, "end");
  ASSERT_TRUE(ix->Sync());
  EXPECT_EQ(fileText(ix->Path()), framed(m));
  ASSERT_TRUE(ix->Close());
  auto again = OpenIndex(dir.string());
  ASSERT_TRUE(again);
  // A replay applies the chain afresh (after rollbacks over reused txids
  // that is not always the state the rollbacks left).
  Model fresh;
  // Say a coinbase at height 9 reuses an id from height 5. Rolling back 9 erases the id's location
  // altogether, while a replay of blocks 0 to 8 finds it at 5. The expected state must therefore
  // come from appends alone.
  for (const BlockRec& r : m.chain) fresh.append(r);
  m = fresh;
  expectSame(**again, m, g, "reopened");
  EXPECT_EQ(fileText((*again)->Path()), framed(m));
  // Unwinding to the genesis returns every table to its start.
  while (m.chain.size() > 1) {
    ASSERT_TRUE((*again)->Rollback().second);
    m.rollback();
  }
  expectSame(**again, m, g, "unwound");
  EXPECT_EQ((*again)->Stats(), (IndexStats{0, 0, 0}));
  std::filesystem::remove_all(dir);
}

TEST(IndexDiff, InPlaceDecodingEqualsTheOwnedRecord) {
  Model m;
  Gen g;
  for (int i = 0; i < 60; ++i) {
    BlockRec r = g.next(m);
    // Appending gives the next round unspent outputs to draw from, so the records get inputs as
    // well.
    m.append(r);
    std::string json = *EncodeBlockRec(r);
    RecView v;
    ASSERT_TRUE(DecodeBlockRecView(json, v));
    EXPECT_EQ(v.Materialize(), r);
    EXPECT_EQ(*DecodeBlockRec(json), r);
  }
  // Repeated keys: the last one wins, lists included.
  RecView v;
  // The second "o" list must replace the first, not extend it, hence two outputs and not three.
  // The escape in "t" covers a text that cannot simply be a slice of the input.
  ASSERT_TRUE(DecodeBlockRecView(
      R"({"h":1,"h":2,"txs":[{"id":"a","o":[{"v":1,"n":0}],"o":[{"v":2,"n":1},{"v":3,"n":2}],"i":[{"v":4,"n":9,"t":"x\u0041"}]}]})",
      v));
  BlockRec r = v.Materialize();
  EXPECT_EQ(r.Height, 2);
  ASSERT_EQ(r.Txs.size(), 1u);
  ASSERT_EQ(r.Txs[0].Outs.size(), 2u);
  EXPECT_EQ(r.Txs[0].Outs[1].Value, 3);
  ASSERT_EQ(r.Txs[0].Ins.size(), 1u);
  EXPECT_EQ(r.Txs[0].Ins[0].TxID, "xA");
}

// The flat table against std::map under a random mix of inserts, updates
// and erases with keys crowded into few home slots.
TEST(IndexDiff, FlatTableMatchesAMap) {
  // A negative v means a free slot, as with the tables of the index, so the test may store only
  // values from zero up.
  struct Slot {
    uint64_t k = 0;
    int v = -1;
    bool used() const { return v >= 0; }
  };
  flat::Table<Slot> t;
  std::map<uint64_t, int> ref;
  std::mt19937_64 rng(7);
  // 3000 keys share 97 hash values, about 31 keys each, so a lookup has to rely on the key
  // comparison and on correct probing past other keys.
  auto hashOf = [](uint64_t k) { return (k % 97) * 0x9E3779B97F4A7C15ull; };  // many collisions
  auto rehash = [&](const Slot& s) { return hashOf(s.k); };
  for (int i = 0; i < 200000; ++i) {
    uint64_t k = rng() % 3000;
    int op = static_cast<int>(rng() % 3);
    auto eq = [&](const Slot& s) { return s.k == k; };
    if (op < 2) {
      // The factory supplies the slot for a new key. For a key already there the old slot comes
      // back, so the value is assigned afterwards in both cases.
      auto [s, added] = t.insert(hashOf(k), eq, [&] { return Slot{k, i}; }, rehash);
      ASSERT_EQ(added, !ref.contains(k));
      s->v = i;
      ref[k] = i;
    } else {
      ASSERT_EQ(t.erase(hashOf(k), eq, rehash), ref.erase(k) == 1);
    }
    if (i % 5000 == 0) {
      ASSERT_EQ(t.size(), ref.size());
      // The sweep covers the whole key range, so it also finds keys that should have been erased.
      for (uint64_t q = 0; q < 3000; ++q) {
        const Slot* s = t.find(hashOf(q), [&](const Slot& x) { return x.k == q; });
        auto it = ref.find(q);
        ASSERT_EQ(s != nullptr, it != ref.end()) << q;
        if (s) {
          ASSERT_EQ(s->v, it->second);
        }
      }
    }
  }
  size_t n = 0;
  t.forEach([&](const Slot&) { ++n; });
  EXPECT_EQ(n, ref.size());
}

}  // namespace
}  // namespace quarlex::explorer
