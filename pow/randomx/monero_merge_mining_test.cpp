/*
 * Checks the merge-mining helpers against hand-packed values, a second tree builder and Monero's
 * genesis block. The tree builder constructs every level and collects each leaf's branch on the
 * way, while the tested function sees only one leaf and its branch, so agreement between them
 * covers the uneven first level. Both share hashPair, which is therefore compared with plain
 * Keccak-256 on its own. The failure tests compare the fixed error and often the exact message, so
 * rewording an error or reordering checks in the tested code can break them.
 */
#include "pow/randomx/monero_merge_mining.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/hex.h"
#include "pow/randomx/monero_test_util.h"

namespace quarlex::pow::randomx {
namespace {

using base::Bytes;

using testutil::Cat;
using testutil::H;
using testutil::V;

Bytes B(const Hash32& h) { return Bytes(h.begin(), h.end()); }

// Multiplying by an odd constant modulo 2^64 maps different i to different values, so two leaves
// are equal only when their numbers are.
Hash32 Leaf(uint64_t i) {
  Hash32 h{};
  base::StoreLE64(h.data(), i * 0x9e3779b97f4a7c15ull + 1);
  h[31] = static_cast<uint8_t>(i);
  return h;
}

// ---- merge-mining tag ----

Bytes TagField(uint64_t depth, const Hash32& root) {
  // A depth below 128 makes the payload 33 bytes long; 300 takes two varint bytes and makes it 34.
  const Bytes payload = Cat({V(depth), B(root)});
  return Cat({{0x03}, V(payload.size()), payload});
}

TEST(MoneroTagTest, FindsTheOneTag) {
  const Hash32 root = Leaf(7);
  // The tag stands between two other fields, so the search has to pass over a field before it and
  // carry on after it.
  const Bytes extra = Cat({{0x01}, B(Leaf(1)), TagField(300, root), {0x02, 0x01, 0x09}});
  auto tag = FindMergeMiningTag(extra);
  ASSERT_TRUE(tag) << tag.error().Message();
  EXPECT_EQ(tag->MMDepth, 300u);
  EXPECT_EQ(tag->AuxRoot, root);
}

TEST(MoneroTagTest, Failures) {
  // Takes 35 bytes: tag, length, a one-byte depth and the root. The offset expected at the end of
  // this test depends on that.
  const Bytes good = TagField(0, Leaf(1));
  const Bytes short31 = Cat({{0x03, 32, 0x00}, Bytes(31, 1)});
  const Bytes long33 = Cat({{0x03, 34, 0x00}, Bytes(33, 1)});
  // The length leaves exactly 32 bytes after the two varint bytes, so only the encoding 80 00, a
  // second form of zero, makes this payload bad.
  const Bytes badVarint = Cat({{0x03, 34, 0x80, 0x00}, Bytes(32, 1)});

  auto two = FindMergeMiningTag(Cat({good, good}));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), ErrManyMergeMiningTags);

  auto none = FindMergeMiningTag(Cat({{0x01}, B(Leaf(1))}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoMergeMiningTag);
  // An empty extra field splits without error into no fields, so the missing tag is what gets
  // reported.
  EXPECT_EQ(FindMergeMiningTag({}).error(), ErrNoMergeMiningTag);

  // A malformed first tag is reported even when a second one follows.
  for (const Bytes& extra : {short31, long33, badVarint, Cat({short31, good}), Bytes{0x03, 0x00}}) {
    auto t = FindMergeMiningTag(extra);
    ASSERT_FALSE(t) << base::HexEncode(extra);
    EXPECT_EQ(t.error().Message(), "monero: bad tx_extra: merge mining tag payload");
    EXPECT_TRUE(t.error().Is(ErrMoneroBadTxExtra));
  }

  // Errors of the extra field itself come through unchanged.
  auto bad = FindMergeMiningTag(Cat({good, {0x05}}));
  ASSERT_FALSE(bad);
  // The splitter reads the whole extra field before any tag is looked for, so the unknown byte
  // after a good tag still fails the search.
  EXPECT_EQ(bad.error().Message(), "monero: bad tx_extra: unknown tag 0x5 at 35");
}

TEST(MoneroTagTest, Params) {
  struct Case {
    uint64_t depth;
    uint32_t count, nonce;
  };
  const Case cases[] = {
      {0, 1, 0},
      {7 | (0xffull << 3), 256, 0},  // n_bits 8, all count bits set
      {7 | (0xffull << 3) | (0x12345678ull << 11), 256, 0x12345678},
      {0 | (1 << 3) | (5 << 4), 2, 5},                       // n_bits 1
      {2 | (6 << 3) | (0xffffffffull << 6), 7, 0xffffffff},  // n_bits 3
      {0 | (0x1ffffffffull << 4), 1, 0xffffffff},            // nonce keeps its low 32 bits
  };
  for (const Case& c : cases) {
    const auto [count, nonce] = MergeMiningTag{c.depth, {}}.MergeMiningParams();
    EXPECT_EQ(count, c.count) << c.depth;
    EXPECT_EQ(nonce, c.nonce) << c.depth;
  }
}

TEST(MoneroTagTest, EncodeRoundTrips) {
  EXPECT_EQ(EncodeMergeMiningParams(1, 0), 0u);
  // Runs through every count that can be packed, and so through all eight field widths. The nonces
  // with the top bit set would show a lost or sign-extended bit.
  for (uint32_t count = 1; count <= 256; ++count) {
    for (uint32_t nonce : {0u, 1u, 0x80000000u, 0xffffffffu}) {
      const auto [c, n] =
          MergeMiningTag{EncodeMergeMiningParams(count, nonce), {}}.MergeMiningParams();
      ASSERT_EQ(c, count) << count << " " << nonce;
      ASSERT_EQ(n, nonce) << count << " " << nonce;
    }
  }
}

TEST(MoneroTagTest, AuxSlot) {
  Hash32 id;
  for (int i = 0; i < 32; ++i) id[i] = static_cast<uint8_t>(i);
  // One chain or none: slot 0 whatever the id and nonce.
  EXPECT_EQ(AuxSlot(id, 0xdeadbeef, 0), 0u);
  EXPECT_EQ(AuxSlot(id, 0xdeadbeef, 1), 0u);
  // SHA-256(id || nonce LE || 'm'), low 32 bits little-endian, mod count.
  EXPECT_EQ(AuxSlot(id, 0xdeadbeef, 256), 74u);  // digest 4af87f59...
  // The first four digest bytes read little-endian are 0x61c4ab5f, which leaves 4 modulo 5. With
  // 256 chains only the first byte counts: 0x4a is 74.
  EXPECT_EQ(AuxSlot(id, 12345, 5), 4u);          // digest 5fabc461...
  EXPECT_EQ(AuxSlot(id, 7, 3), 0u);              // digest 2b01bca1...
}

// ---- tree ----

// Monero's tree hash built level by level, with the branch of one leaf taken
// from the levels.
struct Tree {
  Hash32 root;
  // Indexed by leaf; each branch lists siblings from the leaf's level upward, the order
  // RootFromBranch takes.
  std::vector<std::vector<Hash32>> branches;
};

// Needs at least one leaf, since the root is read from level[0] at the end.
Tree BuildTree(const std::vector<Hash32>& leaves) {
  const size_t n = leaves.size();
  Tree t;
  t.branches.resize(n);
  std::vector<size_t> pos(n);  // each leaf's position on the current level
  for (size_t i = 0; i < n; ++i) pos[i] = i;
  std::vector<Hash32> level = leaves;
  if (n >= 3) {
    size_t p = 1;
    while (p * 2 <= n) p *= 2;
    // For n = 5, p is 4 and keep is 3: leaves 0 to 2 stay and leaves 3 and 4 are paired, which
    // leaves 4 nodes. When n is a power of two, keep equals n and nothing is paired.
    const size_t keep = 2 * p - n;
    std::vector<Hash32> next(level.begin(), level.begin() + keep);
    for (size_t i = keep; i < n; i += 2) next.push_back(hashPair(level[i], level[i + 1]));
    for (size_t i = keep; i < n; ++i) {
      // The partner is found relative to keep, because keep can be odd: with n = 5, leaf 3 pairs
      // with leaf 4, whereas 3 ^ 1 would give 2.
      t.branches[i].push_back(level[keep + ((i - keep) ^ 1)]);
      pos[i] = keep + (i - keep) / 2;
    }
    level = next;
  }
  // The level size is a power of two from here on, so level[i + 1] always exists.
  while (level.size() > 1) {
    std::vector<Hash32> next;
    for (size_t i = 0; i < level.size(); i += 2) next.push_back(hashPair(level[i], level[i + 1]));
    // Runs over leaves, not nodes: several leaves share a node higher up, and each of them needs
    // that node's sibling. It has to come before level is replaced, as siblings are read from the
    // old level.
    for (size_t i = 0; i < n; ++i) {
      t.branches[i].push_back(level[pos[i] ^ 1]);
      pos[i] /= 2;
    }
    level = next;
  }
  t.root = level[0];
  return t;
}

TEST(MoneroTreeTest, MatchesTreeBuildForEveryCountAndIndex) {
  // Going up to 33 takes in counts just below, at and just above each power of two from 4 to 32,
  // where the number of unpaired leaves jumps.
  for (uint64_t n = 1; n <= 33; ++n) {
    std::vector<Hash32> leaves;
    for (uint64_t i = 0; i < n; ++i) leaves.push_back(Leaf(i + 100 * n));
    const Tree t = BuildTree(leaves);
    for (uint64_t i = 0; i < n; ++i) {
      const auto& br = t.branches[i];
      auto root = RootFromBranch(br, i, n, leaves[i]);
      ASSERT_TRUE(root) << n << "/" << i;
      ASSERT_EQ(*root, t.root) << n << "/" << i;
      // Any other leaf at this position gives another root.
      auto other = RootFromBranch(br, i, n, Leaf(999));
      // A wrong leaf is no error for RootFromBranch, which checks only the shape; the caller has
      // to compare the root. Leaf 999 occurs in none of these trees, because i stays below 33.
      ASSERT_TRUE(other);
      EXPECT_NE(*other, t.root) << n << "/" << i;
      // A branch one hash too long or too short is refused.
      std::vector<Hash32> longer = br;
      longer.push_back(Leaf(1));
      EXPECT_EQ(RootFromBranch(longer, i, n, leaves[i]).error(), ErrMoneroBadMerkleProof);
      if (!br.empty()) {
        std::vector<Hash32> shorter(br.begin(), br.end() - 1);
        EXPECT_EQ(RootFromBranch(shorter, i, n, leaves[i]).error(), ErrMoneroBadMerkleProof);
      }
    }
  }
}

TEST(MoneroTreeTest, SmallTrees) {
  const Hash32 a = Leaf(1), b = Leaf(2), c = Leaf(3);
  EXPECT_EQ(*RootFromBranch({}, 0, 1, a), a);
  const std::vector<Hash32> one = {b};
  EXPECT_EQ(*RootFromBranch(one, 0, 2, a), hashPair(a, b));
  EXPECT_EQ(*RootFromBranch(one, 1, 2, a), hashPair(b, a));
  // Three leaves: leaf 0 stays, leaves 1 and 2 are paired first.
  EXPECT_EQ(*RootFromBranch(std::vector<Hash32>{hashPair(b, c)}, 0, 3, a),
            hashPair(a, hashPair(b, c)));
  // Leaf 1 is hashed with leaf 2 on its right first, then with leaf 0 on its left, so the branch
  // is c, a.
  EXPECT_EQ(*RootFromBranch(std::vector<Hash32>{c, a}, 1, 3, b), hashPair(a, hashPair(b, c)));
  EXPECT_EQ(*RootFromBranch(std::vector<Hash32>{b, a}, 2, 3, c), hashPair(a, hashPair(b, c)));
  EXPECT_EQ(hashPair(a, b), Keccak256(Cat({B(a), B(b)})));
}

TEST(MoneroTreeTest, BranchLengths) {
  struct Case {
    uint64_t count, index;
    size_t length;
  };
  // For 5 leaves, s is 3, so leaves 0 to 2 need two hashes and leaves 3 and 4 need three. For 9
  // leaves, s is 7 and the lengths are three and four.
  const Case cases[] = {{3, 0, 1}, {3, 1, 2}, {3, 2, 2}, {4, 0, 2}, {4, 3, 2}, {5, 0, 2},
                        {5, 2, 2}, {5, 3, 3}, {5, 4, 3}, {8, 7, 3}, {9, 0, 3}, {9, 8, 4}};
  for (const Case& c : cases) {
    for (size_t len = 0; len <= 5; ++len) {
      // The hash values do not matter, since only the number of hashes decides whether a root
      // comes back.
      const std::vector<Hash32> br(len, Leaf(5));
      EXPECT_EQ(RootFromBranch(br, c.index, c.count, Leaf(6)).has_value(), len == c.length)
          << c.count << "/" << c.index << " len " << len;
    }
  }
}

TEST(MoneroTreeTest, Bounds) {
  const std::vector<Hash32> twenty(20, Leaf(1));
  const std::vector<Hash32> thirtyThree(33, Leaf(1));
  // A full tree of 2^20 leaves has no first-level pairing, and halving the width from 2^20 down to
  // 2 takes exactly 20 hashes.
  EXPECT_TRUE(RootFromBranch(twenty, 0, 1u << 20, Leaf(2)));
  EXPECT_TRUE(RootFromBranch(twenty, (1u << 20) - 1, 1u << 20, Leaf(2)));
  struct Case {
    std::string name;
    const std::vector<Hash32>* branch;
    uint64_t index, count;
  };
  const std::vector<Hash32> none;
  const Case cases[] = {
      {"count 0", &none, 0, 0},
      {"index = count", &none, 1, 1},
      {"index = count, 5", &twenty, 5, 5},
      {"huge index", &twenty, ~0ull, 5},
      {"count above 2^20", &twenty, 0, (1u << 20) + 1},
      {"33 hashes", &thirtyThree, 0, 1u << 20},
      {"count 1 with branch", &twenty, 0, 1},
  };
  for (const Case& c : cases) {
    auto r = RootFromBranch(*c.branch, c.index, c.count, Leaf(2));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), ErrMoneroBadMerkleProof) << c.name;
  }
}

TEST(MoneroTreeTest, VerifyAuxProof) {
  const Hash32 chainId = Leaf(42);
  // One chain needs no branch, 3 and 6 give uneven trees, and 256 is the largest count the tag can
  // hold.
  for (uint32_t count : {1u, 2u, 3u, 6u, 256u}) {
    const uint32_t nonce = 0x1234 + count;
    const uint32_t slot = AuxSlot(chainId, nonce, count);
    std::vector<Hash32> leaves;
    for (uint32_t i = 0; i < count; ++i) leaves.push_back(Leaf(i));
    const Hash32 aux = Leaf(777);
    // The aux hash has to go into its slot before the tree is built, so that the root and the
    // branch both cover it.
    leaves[slot] = aux;
    const Tree t = BuildTree(leaves);
    const MergeMiningTag tag{EncodeMergeMiningParams(count, nonce), t.root};
    EXPECT_TRUE(VerifyAuxProof(t.branches[slot], tag, chainId, aux)) << count;

    const std::string msg =
        base::Sprintf("monero: bad merkle proof: aux hash not at slot %d of %d", slot, count);
    auto wrongHash = VerifyAuxProof(t.branches[slot], tag, chainId, Leaf(778));
    ASSERT_FALSE(wrongHash);
    EXPECT_EQ(wrongHash.error().Message(), msg);
    EXPECT_TRUE(wrongHash.error().Is(ErrMoneroBadMerkleProof));
    // A branch of the wrong shape gives the same message, not the tree's.
    std::vector<Hash32> longer = t.branches[slot];
    // For a single chain the proper branch is empty, so one extra hash is already the wrong shape.
    longer.push_back(Leaf(1));
    auto badShape = VerifyAuxProof(longer, tag, chainId, aux);
    ASSERT_FALSE(badShape);
    EXPECT_EQ(badShape.error().Message(), msg);
  }
}

// ---- hashing blob and block id ----

// Monero's genesis block: header (major 1, minor 0, time 0, zero previous id,
// nonce 10000) and its version-1 miner transaction, with block id 418015bb...
const Bytes kGenesisHeader = Cat({H("010000"), Bytes(32, 0), H("10270000")});
const Bytes kGenesisTx = H(
    "013c01ff0001ffffffffffff03029b2e4c0281c0b02e7c53291a94d1d0cbff8883f8024f5142ee494ffbbd08807121"
    "017767aafcde9be00dcfd098715ebcf7f410daebc582fda69d24a28e9d0bc890d1");

TEST(MoneroBlobTest, GenesisBlockID) {
  auto p = ParentHashingBlob(kGenesisHeader, kGenesisTx, {}, 1);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Tx.Height, 0u);
  ASSERT_EQ(p->Tx.Outputs.size(), 1u);
  // This is 2^44 - 1, so the amount takes a seven-byte varint and exercises reading over several
  // bytes.
  EXPECT_EQ(p->Tx.Outputs[0].Amount, 17592186044415u);
  // One transaction: the tree root is the miner transaction's hash.
  EXPECT_EQ(p->Blob, Cat({kGenesisHeader, B(p->Tx.Hash()), {0x01}}));
  // The expected id comes from the real chain, so it checks the version 1 transaction hash, the
  // blob layout and the length prefix together, independently of this code.
  EXPECT_EQ(base::HexEncode(BlockIDFromHashingBlob(p->Blob)),
            "418015bb9ae982a1975da7d79277c2705727a56894ba0fb246adaabb1f4632e3");
}

TEST(MoneroBlobTest, TreeRootAndCount) {
  auto tx = ParseMinerTx(kGenesisTx);
  ASSERT_TRUE(tx);
  const Hash32 leaf0 = tx->value.Hash();
  std::vector<Hash32> leaves = {leaf0};
  // 128 is the smallest count whose varint takes two bytes, 80 01, as the expected blob shows.
  for (uint64_t i = 1; i < 128; ++i) leaves.push_back(Leaf(i));
  const Tree t = BuildTree(leaves);
  auto p = ParentHashingBlob(kGenesisHeader, kGenesisTx, t.branches[0], 128);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Blob, Cat({kGenesisHeader, B(t.root), {0x80, 0x01}}));
  EXPECT_EQ(BuildHashingBlob(kGenesisHeader, t.root, 128), p->Blob);
}

TEST(MoneroBlobTest, Failures) {
  const std::vector<Hash32> oneHash = {Leaf(1)};
  const Bytes header = kGenesisHeader;
  const Bytes headerPlus = Cat({header, {0x00}});
  const Bytes txPlus = Cat({kGenesisTx, {0x00}});
  // Lacks the last nonce byte. It also serves as an unreadable transaction below: its first bytes
  // 01 00 00 read as version 1, unlock time 0 and an input count of 0.
  const Bytes headerCut(header.begin(), header.end() - 1);
  struct Case {
    std::string name;
    const Bytes* header;
    const Bytes* tx;
    const std::vector<Hash32>* branch;
    uint64_t count;
    const base::Error* is;
    std::string message;
  };
  const std::vector<Hash32> none;
  // The cases hold pointers to the values above, so those must stay alive while the table is used.
  // Both count cases expect ErrMoneroTxCount because the count is checked before the branch.
  const Case cases[] = {
      {"header trailing", &headerPlus, &kGenesisTx, &none, 1, &ErrMoneroTrailing,
       "header: monero: trailing bytes"},
      {"header cut", &headerCut, &kGenesisTx, &none, 1, &ErrMoneroTruncated,
       "monero: truncated data"},
      {"tx trailing", &header, &txPlus, &none, 1, &ErrMoneroTrailing,
       "miner tx: monero: trailing bytes"},
      {"tx unreadable", &header, &headerCut, &none, 1, &ErrMoneroBadMinerTx,
       "monero: bad miner tx: vin count must be 1"},
      {"count 0", &header, &kGenesisTx, &none, 0, &ErrMoneroTxCount,
       "monero: tx count out of range"},
      {"count above 2^20", &header, &kGenesisTx, &none, (1u << 20) + 1, &ErrMoneroTxCount,
       "monero: tx count out of range"},
      {"branch too long", &header, &kGenesisTx, &oneHash, 1, &ErrMoneroBadMerkleProof,
       "monero: bad merkle proof"},
      {"branch too short", &header, &kGenesisTx, &none, 2, &ErrMoneroBadMerkleProof,
       "monero: bad merkle proof"},
  };
  for (const Case& c : cases) {
    auto p = ParentHashingBlob(*c.header, *c.tx, *c.branch, c.count);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().Is(*c.is)) << c.name << ": " << p.error().Message();
    EXPECT_EQ(p.error().Message(), c.message) << c.name;
  }
}

TEST(MoneroBlobTest, BlockIDPrefixesLength) {
  const Bytes blob(200, 0x33);
  // 200 has low group 72, written as 0xc8 with the continuation bit, followed by 1.
  EXPECT_EQ(BlockIDFromHashingBlob(blob), Keccak256(Cat({{0xc8, 0x01}, blob})));
}

// ---- seed height and target ----

TEST(MoneroSeedTest, SeedHeight) {
  // The pairs 2112 and 2113, 4160 and 4161 sit on either side of a seed change: 4160 - 65 = 4095
  // rounds down to 2048, while 4161 - 65 is exactly 4096.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0},
      {2112, 0},
      {2113, 2048},
      {4160, 2048},
      {4161, 4096},
      {3000000, 2998272},
      {~0ull, (~0ull - 65) & ~2047ull},
  };
  for (const auto& [h, want] : cases) EXPECT_EQ(SeedHeight(h), want) << h;
}

TEST(MoneroTargetTest, LittleEndianComparison) {
  Hash32 h{};
  // Bytes at both ends make the order visible: read the other way round, the value would be 2^248
  // + 128.
  h[0] = 0x01;
  h[31] = 0x80;  // byte 31 is the most significant
  const mpz_class value = hashToInt(h);
  EXPECT_EQ(value, (mpz_class(1) << 255) + 1);
  EXPECT_TRUE(MeetsTarget(value, h));
  EXPECT_TRUE(MeetsTarget(value + 1, h));
  EXPECT_FALSE(MeetsTarget(value - 1, h));
  // Equality is enough to meet a target, so even a target of zero is met by the zero hash.
  EXPECT_TRUE(MeetsTarget(mpz_class(0), Hash32{}));
  Hash32 max;
  max.fill(0xff);
  // A hash with its top bit set must come out as a large positive number, not a negative one.
  EXPECT_EQ(hashToInt(max), (mpz_class(1) << 256) - 1);
}

}  // namespace
}  // namespace quarlex::pow::randomx
