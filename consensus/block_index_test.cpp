/*
 * Tests the header tree, its weights and its storage, mostly by comparing each shortcut with a
 * slow but obvious equivalent. Skip pointers and per-algorithm tables are checked against plain
 * walks by parent, WeightInt against BigInt, and the arena, hash map and child lists against
 * standard containers. The helpers build headers with differing nonces and link them through
 * NewBlockIndex, which needs the parent node first. Nodes belong to the arena local to each test,
 * so the raw pointers hold until that test ends.
 */
#include "consensus/block_index.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "core/types/salted_hash.h"

namespace quarlex::consensus {
namespace {

types::Header HeaderOf(int algo, uint32_t time, uint32_t nonce) {
  types::Header h;
  h.Version = 0x20000000;
  h.SetAlgo(algo);
  h.Time = time;
  h.Nonce = nonce;
  return h;
}

// A chain of `count` nodes above a genesis of algorithm 0; node i has
// algorithm algoOf(i) and time 1000 + i.
template <class F>
std::vector<BlockIndex*> Chain(BlockIndexArena& arena, int count, F algoOf) {
  // The vector index equals the node's height, which later tests rely on when they write nodes[h].
  std::vector<BlockIndex*> v;
  BlockIndex* parent = nullptr;
  for (int i = 0; i < count; ++i) {
    types::Header h =
        HeaderOf(i == 0 ? 0 : algoOf(i), static_cast<uint32_t>(1000 + i), static_cast<uint32_t>(i));
    // The header names its parent by hash, but the tree link itself comes from the parent argument
    // below.
    if (parent != nullptr) h.PrevBlock = parent->Hash;
    parent = NewBlockIndex(arena, h, parent);
    v.push_back(parent);
  }
  return v;
}

TEST(BlockIndex, SkipHeight) {
  const int64_t want[] = {0, 0, 0, 1, 0, 1, 4, 1, 0, 1, 8, 1, 8, 1, 12, 9, 0, 1, 16, 1};
  for (int64_t h = 0; h < 20; ++h) EXPECT_EQ(skipHeight(h), want[h]) << h;
  // 1000 is 1111101000 in binary; clearing the lowest set bit takes off 8 and leaves 992.
  EXPECT_EQ(skipHeight(1000), 992);
  EXPECT_EQ(skipHeight(1024), 0);
  EXPECT_EQ(skipHeight(-5), 0);
}

TEST(BlockIndex, ConstructorFields) {
  BlockIndexArena arena;
  types::Header g = HeaderOf(0, 5, 1);
  g.Version = 1;
  BlockIndex* genesis = NewBlockIndex(arena, g, nullptr);
  EXPECT_EQ(genesis->Height, 0);
  EXPECT_EQ(genesis->Hash, g.Hash());
  EXPECT_EQ(genesis->Algo, 0);
  EXPECT_EQ(genesis->ParentHeight(), -1);
  EXPECT_TRUE(genesis->linked);
  EXPECT_EQ(genesis->status, 0);
  // Genesis is the latest block of algorithm 0.
  EXPECT_EQ(genesis->LastOfAlgo(0), genesis);
  EXPECT_EQ(genesis->prevSameAlgo(), nullptr);

  types::Header a = HeaderOf(3, 6, 2);
  // Set on top of the version that already carries algorithm 3; the checks below expect both to be
  // read back.
  a.Version |= types::AuxPowFlag;
  BlockIndex* child = NewBlockIndex(arena, a, genesis);
  EXPECT_EQ(child->Height, 1);
  EXPECT_EQ(child->Parent, genesis);
  // skipHeight(1) is 0, so the first child skips to genesis.
  EXPECT_EQ(child->skip, genesis);
  EXPECT_TRUE(child->HasAuxPow);
  EXPECT_EQ(child->LastOfAlgo(3), child);
  EXPECT_EQ(child->LastOfAlgo(0), genesis);
  // Id 5 is valid but has no block yet, while 8 and -1 fall outside the table; the three give the
  // same nullptr.
  EXPECT_EQ(child->LastOfAlgo(5), nullptr);
  EXPECT_EQ(child->LastOfAlgo(8), nullptr);
  EXPECT_EQ(child->LastOfAlgo(-1), nullptr);
  EXPECT_EQ(child->prevSameAlgo(), nullptr);

  // An id outside the table leaves the table unchanged and has no predecessor.
  types::Header bad = HeaderOf(9, 7, 3);
  BlockIndex* odd = NewBlockIndex(arena, bad, child);
  EXPECT_EQ(odd->Algo, 9);
  EXPECT_EQ(odd->LastOfAlgo(3), child);
  EXPECT_EQ(odd->prevSameAlgo(), nullptr);
  BlockIndex* again = NewBlockIndex(arena, HeaderOf(3, 8, 4), odd);
  // The lookup passes over odd, whose table was copied from child unchanged.
  EXPECT_EQ(again->prevSameAlgo(), child);
}

TEST(BlockIndex, AncestorAgreesWithParentWalk) {
  BlockIndexArena arena;
  std::mt19937 rng(7);
  // Ten thousand nodes give long skips, and the random algorithms leave uneven gaps for the table
  // check below.
  auto nodes = Chain(arena, 10000, [&](int) { return static_cast<int>(rng() % 8); });
  BlockIndex* tip = nodes.back();
  EXPECT_EQ(tip->Ancestor(tip->Height), tip);
  EXPECT_EQ(tip->Ancestor(tip->Height + 1), nullptr);
  EXPECT_EQ(tip->Ancestor(-1), nullptr);
  EXPECT_EQ(nodes[1000]->Ancestor(0), nodes[0]);
  for (int i = 0; i < 300; ++i) {
    BlockIndex* from = nodes[rng() % nodes.size()];
    // The modulus is Height + 1, so h can be 0 or the node's own height.
    int64_t h = static_cast<int64_t>(rng() % static_cast<uint32_t>(from->Height + 1));
    const BlockIndex* walk = from;
    while (walk->Height > h) walk = walk->Parent;
    EXPECT_EQ(from->Ancestor(h), walk) << from->Height << " " << h;
  }
  // Every node's per-algorithm table agrees with a walk.
  for (int i = 0; i < 200; ++i) {
    // Covers the tables that constructors copied from parent to child, not just the entry each
    // node set for itself.
    BlockIndex* from = nodes[rng() % nodes.size()];
    for (int algo = 0; algo < 8; ++algo) {
      const BlockIndex* walk = from;
      while (walk != nullptr && walk->Algo != algo) walk = walk->Parent;
      EXPECT_EQ(from->LastOfAlgo(algo), walk);
    }
  }
}

TEST(BlockIndex, UnlinkedParentIsWalked) {
  BlockIndexArena arena;
  auto nodes = Chain(arena, 20, [](int i) { return i % 3 == 0 ? 4 : 1; });
  // Clearing the flag forces two walks: the one in LastOfAlgo and the one in the constructor of a
  // child built on this node.
  nodes.back()->linked = false;
  EXPECT_EQ(nodes.back()->LastOfAlgo(4), nodes[18]);
  BlockIndex* child = NewBlockIndex(arena, HeaderOf(2, 1, 99), nodes.back());
  EXPECT_EQ(child->LastOfAlgo(4), nodes[18]);
  // The rebuild starts at the parent itself, so nodes[19], which has algorithm 1, is found before
  // older ones.
  EXPECT_EQ(child->LastOfAlgo(1), nodes[19]);
  // Chain gives index 0 algorithm 0 whatever the lambda returns, so genesis is the one match.
  EXPECT_EQ(child->LastOfAlgo(0), nodes[0]);
  EXPECT_EQ(child->LastOfAlgo(2), child);
  EXPECT_EQ(child->LastOfAlgo(7), nullptr);
}

TEST(BlockIndex, MedianTimePast) {
  BlockIndexArena arena;
  // The times are out of order on purpose, so a median taken without sorting would be wrong.
  const uint32_t times[] = {50, 10, 40, 20, 30, 90, 80, 70, 60, 100, 5, 1000};
  BlockIndex* n = nullptr;
  std::vector<BlockIndex*> nodes;
  for (uint32_t i = 0; i < 12; ++i) {
    n = NewBlockIndex(arena, HeaderOf(0, times[i], i), n);
    nodes.push_back(n);
  }
  EXPECT_EQ(nodes[0]->MedianTimePast(), 50);
  EXPECT_EQ(nodes[1]->MedianTimePast(), 50);  // the larger of two
  // Three values, 10 40 50 once sorted, and index 3 / 2 = 1 picks 40.
  EXPECT_EQ(nodes[2]->MedianTimePast(), 40);
  // Eleven values 50 10 40 20 30 90 80 70 60 100 5: median 50.
  EXPECT_EQ(nodes[10]->MedianTimePast(), 50);
  // The twelfth drops the oldest (50): 10 40 20 30 90 80 70 60 100 5 1000.
  EXPECT_EQ(nodes[11]->MedianTimePast(), 60);
}

TEST(BlockIndex, FindFork) {
  BlockIndexArena arena;
  auto main = Chain(arena, 30, [](int i) { return i % 5; });
  BlockIndex* side = main[10];
  // Seven nodes on top of main[10] put the tip of the side branch at height 17.
  for (uint32_t i = 0; i < 7; ++i)
    side = NewBlockIndex(arena, HeaderOf(2, 5000 + i, 100 + i), side);
  BlockIndex* sib1 = NewBlockIndex(arena, HeaderOf(1, 1, 500), main[20]);
  BlockIndex* sib2 = NewBlockIndex(arena, HeaderOf(1, 2, 501), main[20]);
  BlockIndexArena other;
  auto foreign = Chain(other, 5, [](int) { return 0; });

  EXPECT_EQ(findFork(main[29], main[12]), main[12]);
  EXPECT_EQ(findFork(main[12], main[29]), main[12]);
  // The longer side is first cut back to main[17]; seven parallel steps then lead to main[10].
  EXPECT_EQ(findFork(main[29], side), main[10]);
  EXPECT_EQ(findFork(side, main[3]), main[3]);
  // Siblings have equal heights but are different nodes, so a single step up finds the fork.
  EXPECT_EQ(findFork(sib1, sib2), main[20]);
  EXPECT_EQ(findFork(main[5], main[5]), main[5]);
  EXPECT_EQ(findFork(main[5], nullptr), nullptr);
  EXPECT_EQ(findFork(nullptr, main[5]), nullptr);
  // The two roots come from identical headers, yet findFork compares node addresses, so there is
  // no common ancestor.
  EXPECT_EQ(findFork(main[4], foreign[4]), nullptr);
}

}  // namespace

// --- WeightInt against BigInt ---

TEST(WeightInt, SameAnswersAsBigInt) {
  const BigInt two64 = Pow2(64), two127 = Pow2(127), two128 = Pow2(128);
  // The values sit on both sides of 2^64, where the carry between words happens, and of 2^127,
  // where storage moves to the heap.
  const std::vector<BigInt> values = {
      BigInt(0),         BigInt(1),  BigInt(2),  two64 - 1,  two64,      two64 + 1,
      two127 - 2,        two127 - 1, two127,     two127 + 1, two128 - 1, two128,
      Pow2(300) + 12345, TwoTo256(), BigInt(-1), -two127 - 5};
  for (const BigInt& a : values) {
    const WeightInt wa(a);
    EXPECT_EQ(wa.Big(), a) << a;
    // Pins the storage form as well as the value: 2^127 - 1 stays in place, 2^127 does not.
    EXPECT_EQ(wa.Large(), sgn(a) < 0 || BitLen(a) > 127) << a;
    for (const BigInt& b : values) {
      const WeightInt wb(b);
      // The pair 2^127 - 1 with itself is the one whose high word comes out as all ones, the
      // marker for heap storage.
      EXPECT_EQ((wa + wb).Big(), BigInt(a + b)) << a << " + " << b;
      // Pairs with a < b give negative results, which must come back exact through the heap form.
      EXPECT_EQ((wa - wb).Big(), BigInt(a - b)) << a << " - " << b;
      // Reduces the BigInt comparison to -1, 0 or 1 before comparing.
      EXPECT_EQ(cmp(wa, wb), cmp(a, b) > 0 ? 1 : cmp(a, b) < 0 ? -1 : 0) << a << " ? " << b;
      EXPECT_EQ(wa == wb, a == b);
      EXPECT_EQ(wa < wb, a < b);
      EXPECT_EQ(wa >= wb, a >= b);
    }
  }
}

TEST(WeightInt, SumsAcrossTheInlineLimit) {
  // A cumulative weight that grows past 2^127 (and past 2^256) stays exact.
  std::mt19937_64 rng(7);
  BigInt want = 0;
  WeightInt got;
  // 128 steps are just past 2^127, so the sum leaves the inline form once the random factors add
  // up to 128.
  const BigInt step = Pow2(120) + 977;
  for (int i = 0; i < 300; ++i) {
    BigInt w = step * BigFromU64(rng() % 1000);
    // A single jump past 2^256 halfway through; the later sums are then added to a heap value.
    if (i == 150) w = Pow2(260);
    want += w;
    got = got + WeightInt(w);
    ASSERT_EQ(got.Big(), want) << i;
  }
  EXPECT_TRUE(got.Large());
}

TEST(WeightInt, CopiesOwnTheirValue) {
  WeightInt big(Pow2(200) + 1), small(BigInt(42));
  WeightInt copy = big;
  // Frees the heap value of big. Had copy shared it, the next check would read freed memory.
  big = small;  // the copy keeps its own heap value
  EXPECT_EQ(copy.Big(), Pow2(200) + 1);
  EXPECT_EQ(big.Big(), 42);
  WeightInt moved = std::move(copy);
  EXPECT_EQ(moved.Big(), Pow2(200) + 1);
  // Assigns to a moved-from object, which holds zero and must accept a new value.
  copy = moved;
  // Self-assignment must not free the value before reading it.
  copy = copy;
  EXPECT_EQ(copy.Big(), Pow2(200) + 1);
  // Move assignment from a temporary turns an inline weight into a heap one.
  small = WeightInt(Pow2(130));
  EXPECT_EQ(small.Big(), Pow2(130));
  const BigInt asBig = moved;  // the implicit conversion callers print with
  EXPECT_EQ(asBig, Pow2(200) + 1);
}

// --- The arena, its hash map and the child lists against plain containers ---

TEST(BlockIndexArena, TreeMatchesPlainContainers) {
  BlockIndexArena arena;
  BlockIndexMap map(arena);
  std::unordered_map<types::Hash, BlockIndex*, types::SaltedHash> want;
  std::unordered_map<BlockIndex*, std::vector<BlockIndex*>> kids;
  std::vector<BlockIndex*> nodes;
  std::vector<types::Hash> absent;
  std::mt19937 rng(11);
  // 5000 nodes fill 39 chunks of 128 and part of a 40th, and the table doubles from 16 to 8192
  // slots on the way.
  for (uint32_t i = 0; i < 5000; ++i) {
    // A random earlier node as parent gives a bushy tree, so child lists of many lengths occur.
    BlockIndex* parent = nodes.empty() ? nullptr : nodes[rng() % nodes.size()];
    types::Header h = HeaderOf(static_cast<int>(rng() % 8), 1000 + i, i);
    if (parent != nullptr) h.PrevBlock = parent->Hash;
    BlockIndex* n = NewBlockIndex(arena, h, parent);
    ASSERT_EQ(arena.At(i), n);
    // The map takes the arena's number for the node, which equals i because nodes are numbered in
    // creation order.
    map.Insert(i);
    want.emplace(n->Hash, n);
    if (parent != nullptr) {
      parent->children.push_back(n);
      kids[parent].push_back(n);
    }
    nodes.push_back(n);
    types::Header other = h;
    // For i below 5000, ~i is far above any nonce in use, so this header was never inserted.
    other.Nonce = ~i;
    absent.push_back(other.Hash());
  }
  // Equal sizes also show that no two headers shared a hash, since the plain map would have
  // dropped the second.
  ASSERT_EQ(map.Size(), want.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    BlockIndex* n = nodes[i];
    ASSERT_EQ(arena.At(i), n) << i;  // nodes never moved
    ASSERT_EQ(map.Find(n->Hash), want.at(n->Hash)) << i;
    ASSERT_EQ(map.Find(absent[i]), nullptr) << i;
    const std::vector<BlockIndex*>& k = kids[n];
    // Compares order as well as content: the ring must give children in the order they were added.
    ASSERT_EQ(std::vector<BlockIndex*>(n->children.begin(), n->children.end()), k) << i;
    ASSERT_EQ(n->children.size(), k.size());
    ASSERT_EQ(n->children.empty(), k.empty());
    // Navigation is unchanged by the storage: the walk by parents agrees.
    const int64_t h = n->Height / 2;
    const BlockIndex* walk = n;
    while (walk->Height > h) walk = walk->Parent;
    ASSERT_EQ(n->Ancestor(h), walk);
    for (int a = 0; a < 8; ++a) {
      const BlockIndex* last = n;
      while (last != nullptr && last->Algo != a) last = last->Parent;
      ASSERT_EQ(n->LastOfAlgo(a), last);
    }
  }
  BlockIndexArena empty;
  // A map without insertions has no slots, so Find has to return before it forms a mask.
  EXPECT_EQ(BlockIndexMap(empty).Find(nodes[0]->Hash), nullptr);
}

TEST(BlockIndex, ParentFieldsSetAndCleared) {
  BlockIndexArena arena;
  BlockIndex* g = NewBlockIndex(arena, HeaderOf(0, 5, 1), nullptr);
  EXPECT_EQ(g->ParentTag(), (std::array<uint8_t, 8>{}));
  EXPECT_EQ(g->ParentHash(), types::Hash{});
  EXPECT_EQ(g->ParentHeight(), -1);
  EXPECT_EQ(g->ParentSeed(), types::Hash{});
  types::Hash h{}, seed{};
  h[0] = 1;
  seed[31] = 2;
  const std::array<uint8_t, 8> tag = {'X', 'M', 'R'};
  // Every field on its own moves the node off the defaults.
  g->SetParentFields({}, {}, 0, {});
  // Height 0 is a real value, distinct from the default -1, so it has to be stored although the
  // other fields are zero.
  EXPECT_EQ(g->ParentHeight(), 0);
  g->SetParentFields(tag, h, 77, seed);
  EXPECT_EQ(g->ParentTag(), tag);
  EXPECT_EQ(g->ParentHash(), h);
  EXPECT_EQ(g->ParentHeight(), 77);
  EXPECT_EQ(g->ParentSeed(), seed);
  BlockIndex* child = NewBlockIndex(arena, HeaderOf(1, 6, 2), g);
  EXPECT_EQ(child->ParentHeight(), -1);  // not inherited
  // Passing the defaults again drops the stored fields, and the getters fall back to the shared
  // default object.
  g->SetParentFields({}, {}, -1, {});
  EXPECT_EQ(g->ParentTag(), (std::array<uint8_t, 8>{}));
  EXPECT_EQ(g->ParentHash(), types::Hash{});
  EXPECT_EQ(g->ParentHeight(), -1);
  EXPECT_EQ(g->ParentSeed(), types::Hash{});
}

}  // namespace quarlex::consensus
