/*
 * Checks the Base58 conversions and the checksummed form against fixed strings, against each other
 * on random bytes, and on inputs that must fail. Each failing input is built to trip one
 * particular check, and the test compares the error as well as the failure. The random generator
 * has a fixed seed, so a failure repeats on the next run.
 */
#include "consensus/base58.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/base/hex.h"

namespace quarlex::consensus {
namespace {

// Dereferences the result without testing it, so hex must be valid.
base::Bytes H(const char* hex) { return *base::HexDecode(hex); }

// Bitcoin's published base58 encode/decode vectors.
TEST(Base58, KnownVectors) {
  struct Case {
    const char* hex;
    const char* b58;
  } cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"0000", "11"},
      {"000001", "112"},
      {"000111d38e5fc9071ffcd20b4a763cc9ae4f252bb4e48fd66a835e252ada93ff480d6dd43dc62a641155a5",
       "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"},
  };
  // Going both ways also pins the leading zeros: 000001 becomes 112, one 1 per zero byte and then
  // the digit for one.
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(H(c.hex)), c.b58) << c.hex;
    auto d = Base58Decode(c.b58);
    ASSERT_TRUE(d.has_value()) << c.b58;
    EXPECT_EQ(base::HexEncode(*d), c.hex) << c.b58;
  }
}

TEST(Base58, DecodeRefusesEveryNonAlphabetByte) {
  // The \x80 entry covers the decoder's cast to an unsigned index.
  for (const char* s : {"0", "O", "I", "l", " ", "2g ", " 2g", "2\tg", "a3g\n", "+", "\x80"}) {
    auto d = Base58Decode(s);
    ASSERT_FALSE(d.has_value()) << s;
    EXPECT_TRUE(d.error() == ErrBase58Char) << s;
  }
  // A "1" after the leading run is the digit zero.
  EXPECT_EQ(base::HexEncode(*Base58Decode("21")), "3a");
}

TEST(Base58, RandomRoundTrips) {
  std::mt19937 rng(5);
  for (int i = 0; i < 2000; ++i) {
    base::Bytes b(rng() % 48);
    // At least a third of the bytes come out zero on average, so leading zeros and zero runs are
    // common.
    for (auto& x : b) x = rng() % 3 == 0 ? 0 : static_cast<uint8_t>(rng());
    auto d = Base58Decode(Base58Encode(b));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, b);
  }
}

TEST(Base58Check, RoundTripAndErrors) {
  base::Bytes payload = H("751e76e8199196d454941c45d1b3a323f1433bd6");
  std::string s = Base58CheckEncode(70, payload);
  EXPECT_EQ(s, "VMLVUkkn4hJ6Pex3w9RdmdU4BRUarszhHH");
  auto d = Base58CheckDecode(s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->version, 70);
  EXPECT_EQ(d->payload, payload);

  // An empty payload is a valid five-byte form.
  auto e = Base58CheckDecode(Base58CheckEncode(9, {}));
  // The encoder produces 1 + 0 + 4 bytes here, exactly the decoder's minimum.
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->version, 9);
  EXPECT_TRUE(e->payload.empty());

  // Four bytes are too short.
  auto shortForm = Base58CheckDecode(Base58Encode(H("01020304")));
  ASSERT_FALSE(shortForm.has_value());
  EXPECT_TRUE(shortForm.error() == ErrBase58Length);

  // One changed character breaks the checksum.
  std::string bad = s;
  // s[10] is J and becomes a. Both are alphabet characters, so decoding gets as far as the
  // checksum.
  bad[10] = bad[10] == 'a' ? 'b' : 'a';
  auto c = Base58CheckDecode(bad);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error() == ErrBase58Checksum);

  // This is s with its last H replaced by 0, so it fails on the character before a checksum is
  // computed.
  auto ch = Base58CheckDecode("VMLVUkkn4hJ6Pex3w9RdmdU4BRUarszhH0");
  ASSERT_FALSE(ch.has_value());
  EXPECT_TRUE(ch.error() == ErrBase58Char);
}

}  // namespace
}  // namespace quarlex::consensus
