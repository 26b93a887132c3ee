/*
 * Checks address encoding against known texts, decoding against a table of expected errors, and
 * the round trip on two networks. The cases share one fixed key hash, so a decoded result can be
 * compared with a known value.
 */
#include "consensus/address.h"

#include <gtest/gtest.h>

#include "internal/base/hex.h"

namespace quarlex::consensus {
namespace {

KeyHash KeyOne() {
  KeyHash h;
  auto b = *base::HexDecode("751e76e8199196d454941c45d1b3a323f1433bd6");
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// Testnet and regtest expect the same text, so an address alone does not tell these two apart.
TEST(Address, EncodeKnownKeys) {
  EXPECT_EQ(EncodeAddress(KeyOne(), MainNetParams()), "VMLVUkkn4hJ6Pex3w9RdmdU4BRUarszhHH");
  EXPECT_EQ(EncodeAddress(KeyOne(), TestNetParams()), "tHbsbwkCXyi31MtzL4QoQmyu4BAMJz8hS6");
  EXPECT_EQ(EncodeAddress(KeyOne(), RegTestParams()), "tHbsbwkCXyi31MtzL4QoQmyu4BAMJz8hS6");
}

TEST(Address, DecodeCases) {
  const Params main = MainNetParams();
  const std::string good = EncodeAddress(KeyOne(), main);
  base::Bytes h21(21, 7);
  // A null err means the text must decode to KeyOne. Version 70 is the mainnet byte, so those
  // cases get past the version check and fail on payload size.
  struct Case {
    std::string text;
    const base::Error* err;
  } cases[] = {
      {good, nullptr},
      {"tHbsbwkCXyi31MtzL4QoQmyu4BAMJz8hS6", &ErrAddressVersion},
      {Base58CheckEncode(70, h21), &ErrBase58Length},
      {Base58CheckEncode(70, base::Bytes(19, 7)), &ErrBase58Length},
      {Base58CheckEncode(71, h21), &ErrAddressVersion},  // version is checked first
      {std::string(65, '2'), &ErrBase58Length},          // too long before decoding
      {std::string(65, '0'), &ErrBase58Length},
      {std::string(64, '0'), &ErrBase58Char},
      {" " + good, &ErrBase58Char},
      {good + "\n", &ErrBase58Char},
      {"", &ErrBase58Length},
      {"2g", &ErrBase58Length},
      {good.substr(0, 33) + (good[33] == 'H' ? "J" : "H"), &ErrBase58Checksum},
  };
  for (const auto& c : cases) {
    auto r = DecodeAddress(c.text, main);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, KeyOne());
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // Compares with == because DecodeAddress returns its errors bare, not wrapped.
      EXPECT_TRUE(r.error() == *c.err) << c.text << ": " << r.error().Message();
    }
  }
}

TEST(Address, RoundTripOnEachNetwork) {
  for (const Params& p : {MainNetParams(), TestNetParams()}) {
    KeyHash h;
    // The largest value is 19 * 13 = 247, which still fits a byte.
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 13);
    h[0] = 0;  // a leading zero byte of the hash survives
    EXPECT_EQ(*DecodeAddress(EncodeAddress(h, p), p), h);
  }
}

}  // namespace
}  // namespace quarlex::consensus
