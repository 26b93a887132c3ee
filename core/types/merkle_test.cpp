/*
 * Checks roots and branches against trees built by hand and against a known Bitcoin block.
 * Expected values come from D, a pair hash kept apart from the code under test. The branch tests
 * then tie both functions together: folding a leaf with its siblings must give the root of the
 * whole list.
 */
#include "core/types/merkle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quarlex::types {
namespace {

Hash D(const Hash& a, const Hash& b) {
  uint8_t buf[64];
  std::memcpy(buf, a.data(), 32);
  std::memcpy(buf + 32, b.data(), 32);
  return DoubleSHA256(buf);
}

// For i below 16 the leaves are all distinct, and even Leaf(0) is not zero, as its last byte is
// 0xF0.
Hash Leaf(uint8_t i) {
  Hash h{};
  h[0] = i;
  h[31] = static_cast<uint8_t>(0xF0 | i);
  return h;
}

TEST(MerkleTest, SmallTrees) {
  Hash a = Leaf(1), b = Leaf(2), c = Leaf(3);
  EXPECT_TRUE(MerkleRoot({}).IsZero());
  std::vector<Hash> one = {a};
  EXPECT_EQ(MerkleRoot(one), a);
  std::vector<Hash> three = {a, b, c};
  // The third leaf has no partner, so it is paired with itself.
  EXPECT_EQ(MerkleRoot(three), D(D(a, b), D(c, c)));
  EXPECT_EQ(three, (std::vector<Hash>{a, b, c}));  // caller's list unchanged
}

TEST(MerkleTest, BitcoinBlock100000) {
  std::vector<Hash> ids;
  for (const char* s : {"8c14f0db3df150123e6f3dbbf30f8b955a8249b62ac1d1ff16284aefa3d06d87",
                        "fff2525b8931402dd09222c50775608f75787bd2b87e56995a7bdd30f79702c4",
                        "6359f0868171b1d194cbee1af2f16ea598ae8fad666d9b012c8ed2b79a236ec4",
                        "e9a66845e05d5abc0ad04ec80f774a7e585c6e8db975962d069a522137b80c1d"}) {
    ids.push_back(*HashFromString(s));
  }
  EXPECT_EQ(MerkleRoot(ids).String(),
            "f3e94742aca4b5ef85488dc37c06c3282295ffec960994b2c0d5ac2a25a95766");
}

TEST(MerkleTest, BranchRoot) {
  Hash leaf = Leaf(7), s = Leaf(8);
  // With no branch there is nothing to fold, and the index has no effect.
  EXPECT_EQ(MerkleBranchRoot(leaf, {}, 5), leaf);
  std::vector<Hash> one = {s};
  EXPECT_EQ(MerkleBranchRoot(leaf, one, 1), D(s, leaf));
  EXPECT_EQ(MerkleBranchRoot(leaf, one, 0), D(leaf, s));
}

TEST(MerkleTest, BranchOfEveryLeafGivesRoot) {
  // Five leaves: levels of 5 -> 3 -> 2 -> 1 with duplicated last entries.
  std::vector<Hash> l;
  for (uint8_t i = 0; i < 5; ++i) l.push_back(Leaf(i));
  Hash n01 = D(l[0], l[1]), n23 = D(l[2], l[3]), n44 = D(l[4], l[4]);
  Hash m0 = D(n01, n23), m1 = D(n44, n44);
  Hash root = MerkleRoot(l);
  ASSERT_EQ(root, D(m0, m1));
  // Each list runs from the leaf's sibling upwards. Leaf 4 is 100 in binary: it is joined with
  // itself, then n44 with itself, and at the last level the 1 bit puts m0 on the left.
  std::vector<std::vector<Hash>> branches = {
      {l[1], n23, m1}, {l[0], n23, m1}, {l[3], n01, m1}, {l[2], n01, m1}, {l[4], n44, m0}};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(MerkleBranchRoot(l[i], branches[i], i), root) << i;
  }
}

TEST(MerkleTest, IndexBitsRunOutAfterThirtyTwoLevels) {
  // The index has 32 bits, all set here. After 32 shifts it is 0, so the last two branch hashes go
  // on the right.
  std::vector<Hash> branch(34, Leaf(9));
  Hash cur = Leaf(1);
  for (int level = 0; level < 34; ++level)
    cur = level < 32 ? D(branch[level], cur) : D(cur, branch[level]);
  EXPECT_EQ(MerkleBranchRoot(Leaf(1), branch, 0xFFFFFFFF), cur);
}

}  // namespace
}  // namespace quarlex::types
