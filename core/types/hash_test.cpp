/*
 * Checks the text form of hashes, their use as ordered values and set keys, and the salted hasher.
 * The text tests set bytes at known positions, so a missing reversal shows at once. The salted
 * values depend on a random key, so those tests compare results with one another and not with
 * constants.
 */
#include "core/types/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "core/types/salted_hash.h"

namespace quarlex::types {
namespace {

TEST(HashTest, TextFormIsReversedLowerHex) {
  Hash h{};
  h[0] = 0x01;
  h[31] = 0xAB;
  EXPECT_EQ(h.String(), "ab" + std::string(60, '0') + "01");
  // A last internal byte of zero prints as leading zeros.
  Hash z{};
  z[0] = 0xff;
  EXPECT_EQ(z.String(), std::string(62, '0') + "ff");
}

TEST(HashTest, FromStringAcceptsEitherCase) {
  const std::string lower = "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f";
  const std::string upper = "000000000019D6689C085AE165831E934FF763AE46A2A6C172B3F1B60A8CE26F";
  for (const std::string& text : {lower, upper}) {
    auto h = HashFromString(text);
    ASSERT_TRUE(h) << text;
    EXPECT_EQ(h->String(), lower);
    EXPECT_EQ((*h)[0], 0x6f);  // internal order is the reverse of the text
    EXPECT_EQ((*h)[31], 0x00);
  }
}

TEST(HashTest, FromStringRejectsBadText) {
  const std::string good(64, 'a');
  // The first four texts have the wrong length: 0, 63, 66 and 65. The last two have 64 characters,
  // so only the digit check can refuse them.
  for (const std::string& text : {std::string(), good.substr(1), good + "aa", good + "a",
                                  std::string(63, 'a') + "g", std::string(62, 'a') + " a"}) {
    auto h = HashFromString(text);
    ASSERT_FALSE(h) << text;
    EXPECT_EQ(h.error().Message(), "bad hash");
  }
}

TEST(HashTest, IsZero) {
  Hash h{};
  EXPECT_TRUE(h.IsZero());
  // A byte in the middle catches a check that looks only at the ends.
  h[17] = 1;
  EXPECT_FALSE(h.IsZero());
}

TEST(HashTest, DoubleSHA256OfEmptyInput) {
  // SHA-256(SHA-256("")), shown in internal order reversed.
  EXPECT_EQ(DoubleSHA256({}).String(),
            "56944c5d3f98413ef45cf54545538103cc9f298e0575820ad3591376e2e0f65d");
}

TEST(HashTest, UsableAsMapKeyAndOrdered) {
  Hash a{}, b{};
  b[0] = 1;
  std::unordered_set<Hash> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(b));
  // Comparison runs from byte 0 upwards, and 0 there is less than 1.
  EXPECT_LT(a, b);
  EXPECT_NE(a, b);
}

TEST(SaltedHashTest, StableWithinTheProcess) {
  Hash a{};
  a[5] = 1;
  SaltedHash h;
  // A copy must hash alike, because the result depends on the bytes and not on the object.
  EXPECT_EQ(h(a), h(Hash(a)));
  EXPECT_NE(h(a), h(Hash{}));
  EXPECT_EQ(h(OutPoint{a, 3}), h(OutPoint{a, 3}));
  EXPECT_NE(h(OutPoint{a, 3}), h(OutPoint{a, 4}));
  std::unordered_set<Hash, SaltedHash> set{a, Hash{}, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace quarlex::types
