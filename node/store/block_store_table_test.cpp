#include "node/store/block_store_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "core/types/salted_hash.h"
#include "node/store/test_util.h"

namespace quarlex::store {
namespace {

// A record with every field drawn from rng; about one in four carries
// parent-chain fields. Its previous block is mostly one of keys (which may
// have a record or not, or be the record itself), else zero or a hash that
// no record has.
BlockMeta RandomMeta(std::mt19937_64& rng, const types::Hash& hash,
                     const std::vector<types::Hash>& keys) {
  BlockMeta m;
  m.Hash = hash;
  m.Header.Version = static_cast<int32_t>(rng());
  switch (rng() % 4) {
    case 0:
      break;
    case 1:
      m.Header.PrevBlock[static_cast<size_t>(rng() % 32)] = static_cast<uint8_t>(rng() | 1);
      break;
    default:
      m.Header.PrevBlock = keys[rng() % keys.size()];
      break;
  }
  m.Header.MerkleRoot[5] = static_cast<uint8_t>(rng());
  m.Header.Time = static_cast<uint32_t>(rng());
  m.Header.Nonce = static_cast<uint32_t>(rng());
  m.Height = static_cast<int64_t>(rng() % 100000) - 10;
  m.Status = static_cast<uint8_t>(rng() & 0x1F);
  m.Data = Pos{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
               static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
  if (rng() % 2 != 0) m.Undo = Pos{1, 2, 3, static_cast<uint32_t>(rng())};
  switch (rng() % 8) {
    case 0:
      m.ParentTag = {'N', 'M', 'C'};
      m.ParentHash[0] = static_cast<uint8_t>(rng());
      m.ParentPrev[31] = 9;
      m.ParentHeight = static_cast<int64_t>(rng() % 1000000);
      break;
    case 1:
      m.ParentHeight = 0;  // only the height differs from the defaults
      break;
    default:
      break;
  }
  return m;
}

// Puts, replacements (with and without parent fields) and erasures against
// an unordered_map: every lookup, the size and the set of records agree
// after each step of a long random run, also for records whose previous
// block was erased or put again.
TEST(MetaTable, MatchesAMap) {
  std::mt19937_64 rng(5);
  MetaTable t;
  std::unordered_map<types::Hash, BlockMeta, types::SaltedHash> want;
  std::vector<types::Hash> keys;
  for (int i = 0; i < 3000; ++i) {
    types::Hash h{};
    h[0] = static_cast<uint8_t>(i);
    h[1] = static_cast<uint8_t>(i >> 8);
    h[7] = 0xAB;
    keys.push_back(h);
  }
  auto check = [&](int step) {
    ASSERT_EQ(t.Size(), want.size()) << step;
    size_t seen = 0;
    t.ForEach([&](const BlockMeta& m) {
      ++seen;
      auto it = want.find(m.Hash);
      ASSERT_TRUE(it != want.end()) << step;
      ASSERT_EQ(m, it->second) << step;
    });
    ASSERT_EQ(seen, want.size()) << step;
  };
  for (int step = 0; step < 40000; ++step) {
    const types::Hash& k = keys[rng() % keys.size()];
    const int op = static_cast<int>(rng() % 10);
    if (op < 6) {
      BlockMeta m = RandomMeta(rng, k, keys);
      t.Put(m);
      want[k] = m;
    } else if (op < 8) {
      ASSERT_EQ(t.Erase(k), want.erase(k) == 1) << step;
    } else {
      auto got = t.Get(k);
      auto it = want.find(k);
      ASSERT_EQ(got.has_value(), it != want.end()) << step;
      ASSERT_EQ(t.Contains(k), it != want.end()) << step;
      if (got) {
        ASSERT_EQ(*got, it->second) << step;
        ASSERT_EQ(t.Status(k), it->second.Status) << step;
      } else {
        ASSERT_FALSE(t.Status(k)) << step;
      }
    }
    if (step % 4000 == 0) check(step);
  }
  check(-1);
  // Emptied and filled again.
  for (const types::Hash& k : keys) {
    t.Erase(k);
    want.erase(k);
  }
  check(-2);
  for (const types::Hash& k : keys) {
    BlockMeta m = RandomMeta(rng, k, keys);
    t.Put(m);
    want[k] = m;
  }
  check(-3);
  for (const types::Hash& k : keys) ASSERT_EQ(t.Get(k), want.at(k));
}

// The store answers and writes as before: a run of the write operations on
// a store, checked against a model of the records, then the log bytes
// against the records the model says were written, and the same answers
// after a reopen.
TEST(MetaTable, StoreAnswersAndLogMatchAModel) {
  testutil::TempDir dir;
  std::mt19937_64 rng(3);
  std::unordered_map<types::Hash, BlockMeta, types::SaltedHash> want;
  base::Bytes log;
  std::vector<types::Block> blocks;
  {
    auto s = testutil::Open(dir, {.NoSync = true});
    ASSERT_TRUE(s);
    types::Hash prev{};
    for (uint32_t i = 0; i < 300; ++i) {
      types::Block b = testutil::MakeBlock(150 + rng() % 50, i, prev);
      prev = b.Hash();
      BlockMeta tmpl = testutil::Tmpl(i);
      if (i % 7 == 0) {
        tmpl.ParentTag = {'D', 'O', 'G', 'E'};
        tmpl.ParentHash[3] = static_cast<uint8_t>(i);
        tmpl.ParentHeight = 5000 + i;
      }
      ASSERT_TRUE(s->PutBlock(b, tmpl));
      blocks.push_back(b);
      auto m = s->Meta(b.Hash());
      ASSERT_TRUE(m);
      EXPECT_EQ(m->ParentTag, tmpl.ParentTag);
      EXPECT_EQ(m->ParentHeight, tmpl.ParentHeight);
      want[b.Hash()] = *m;
      auto rec = EncodeMeta(*m);
      log.insert(log.end(), rec.begin(), rec.end());
    }
    for (int step = 0; step < 600; ++step) {
      const types::Block& b = blocks[rng() % blocks.size()];
      const types::Hash h = b.Hash();
      const BlockMeta before = want.at(h);
      switch (rng() % 4) {
        case 0:
          ASSERT_TRUE(s->PutUndo(h, base::Bytes{1, 2, 3}));
          break;
        case 1:
          ASSERT_TRUE(s->SetApplied(h, rng() % 2 == 0));
          break;
        case 2: {
          BlockMeta f;
          if (rng() % 2 == 0) {
            f.ParentTag = {'X'};
            f.ParentPrev[0] = static_cast<uint8_t>(step);
            f.ParentHeight = step;
          }  // else: back to the defaults
          ASSERT_TRUE(s->SetParentFields(h, f));
          break;
        }
        default:
          ASSERT_TRUE(s->MarkInvalid(h, b.Header, before.Height));
          break;
      }
      auto m = s->Meta(h);
      ASSERT_TRUE(m);
      if (!(*m == before)) {
        auto rec = EncodeMeta(*m);
        log.insert(log.end(), rec.begin(), rec.end());
      }
      want[h] = *m;
      ASSERT_EQ(s->HasBlock(h), m->Has(StatusData));
    }
    types::Header lone;
    lone.Nonce = 77;
    ASSERT_TRUE(s->MarkInvalid(lone.Hash(), lone, 12));
    auto m = s->Meta(lone.Hash());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Status, StatusInvalid);
    EXPECT_EQ(m->ParentHeight, -1);
    want[lone.Hash()] = *m;
    auto rec = EncodeMeta(*m);
    log.insert(log.end(), rec.begin(), rec.end());
    ASSERT_TRUE(s->Close());
  }
  EXPECT_EQ(ReadFile(dir / "blockindex.dat").value(), log);

  auto s = testutil::Open(dir);
  ASSERT_TRUE(s);
  std::vector<BlockMeta> sorted;
  for (const auto& [h, m] : want) sorted.push_back(m);
  std::sort(sorted.begin(), sorted.end(), [](const BlockMeta& a, const BlockMeta& b) {
    return a.Height != b.Height ? a.Height < b.Height : a.Hash < b.Hash;
  });
  EXPECT_EQ(s->Index(), sorted);
  for (const auto& [h, m] : want) EXPECT_EQ(s->Meta(h), m);
  EXPECT_EQ(s->String(), "BlockStore(" + dir.Path() + ", 301 blocks)");
}

}  // namespace
}  // namespace quarlex::store
