#include "pow/kawpow.h"

#include <gtest/gtest.h>

#include "pow/kawpow_epoch.h"
#include "pow/kawpow_testdata.h"
#include "pow/pow.h"

namespace quarlex::pow {
namespace {

namespace td = testdata;

// The published light-hash vectors of epochs 0 to 20. Their header hash is in
// the order KawPoW reads it, the reverse of KawPowHeaderHash's; their mix and
// final hashes are the reverse of the external form.
TEST(KawPow, PublishedVectors) {
  const auto doc = td::Load("testdata/kawpow.json");
  int checked = 0;
  for (const auto* c : td::Cases(doc)) {
    const uint32_t height = (*c)["block_height"].GetUint();
    if (height / kKawPowEpochLength > 20) continue;
    const uint64_t nonce = std::stoull((*c)["nonce"].GetString(), nullptr, 16);
    auto got = kawpowCompute(height, nonce, td::Reversed(td::Digest((*c)["header_hash"])));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(externalForm(got->mix), td::Reversed(td::Digest((*c)["mix_hash"]))) << height;
    EXPECT_EQ(externalForm(got->final), td::Reversed(td::Digest((*c)["final_hash"]))) << height;
    ++checked;
  }
  EXPECT_GE(checked, 9);
}

base::Bytes SampleHeader80() {
  base::Bytes h(80);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 7 + 3);
  return h;
}

// A 124-byte parent from header80's first 76 bytes, a zero nonce32 and the
// given height, nonce and mix.
base::Bytes Parent(base::ByteView header80, uint32_t height, uint64_t nonce,
                   const base::Digest32& mix) {
  base::Bytes p(header80.begin(), header80.begin() + 76);
  base::Writer w;
  w.WriteU32(0);
  w.WriteU32(height);
  w.WriteU64(nonce);
  w.WriteBytes(mix);
  const auto& tail = w.Data();
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

TEST(KawPow, HeaderHashCoversFirst76BytesAndHeight) {
  base::Bytes data(124);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  uint8_t joined[80];
  std::copy_n(data.begin(), 76, joined);
  std::copy_n(data.begin() + 80, 4, joined + 76);
  auto h = KawPowHeaderHash(data);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, base::DoubleSha256(joined));

  base::Bytes changed = data;
  for (size_t i : {76, 79, 84, 123}) changed[i] ^= 0xFF;  // nonce32, nonce64, mix
  EXPECT_EQ(KawPowHeaderHash(changed), h);
  EXPECT_EQ(KawPowHeaderHash(base::ByteView(data).first(84)), h);
  changed[80] ^= 1;  // the height is covered
  EXPECT_NE(KawPowHeaderHash(changed), h);
}

TEST(KawPow, HeaderHashRefusesShortInput) {
  const base::Bytes data(83);
  auto h = KawPowHeaderHash(data);
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().Is(ErrWrongHeaderLength));
  EXPECT_EQ(h.error().Message(),
            "pow: wrong header length: kawpow header hash needs 84 bytes, got 83");
}

TEST(KawPow, LengthErrors) {
  for (size_t n : {0, 80, 123, 125}) {
    const base::Bytes data(n);
    const std::string want =
        "pow: wrong header length: kawpow needs 124 bytes, got " + std::to_string(n);
    auto full = kawpowHash(data);
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().Is(ErrWrongHeaderLength));
    EXPECT_EQ(full.error().Message(), want);
    auto cheap = KawPowFinalNoVerify(data);
    ASSERT_FALSE(cheap.has_value());
    EXPECT_TRUE(cheap.error().Is(ErrWrongHeaderLength));
    EXPECT_EQ(cheap.error().Message(), want);
  }
  auto c = KawPowCompute(base::Bytes(79), 0, 0);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrWrongHeaderLength));
  EXPECT_EQ(c.error().Message(),
            "pow: wrong header length: kawpow header80 needs 80 bytes, got 79");
}

// The miner's path and the verifier's agree: a parent built from
// KawPowCompute's mix passes the full check with the same final hash.
TEST(KawPow, ComputeThenVerify) {
  const base::Bytes header80 = SampleHeader80();
  const uint32_t height = 4321;
  const uint64_t nonce = 0x0123456789ABCDEFULL;
  auto r = KawPowCompute(header80, height, nonce);
  ASSERT_TRUE(r.has_value()) << r.error().Message();

  base::Bytes longer = header80;
  longer.resize(100, 0xEE);
  auto rLong = KawPowCompute(longer, height, nonce);
  ASSERT_TRUE(rLong.has_value());
  EXPECT_EQ(rLong->mix, r->mix);
  EXPECT_EQ(rLong->final, r->final);

  base::Bytes parent = Parent(header80, height, nonce, r->mix);
  auto full = kawpowHash(parent);
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(*full, r->final);
  EXPECT_EQ(KawPowFinalNoVerify(parent), r->final);

  // nonce32 is not covered.
  parent[77] ^= 0x5A;
  EXPECT_EQ(kawpowHash(parent), r->final);
  EXPECT_EQ(KawPowFinalNoVerify(parent), r->final);

  // A wrong mix fails the full check; the cheap one yields another hash.
  parent[100] ^= 1;
  auto bad = kawpowHash(parent);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), ErrKawPowMixMismatch);
  auto cheap = KawPowFinalNoVerify(parent);
  ASSERT_TRUE(cheap.has_value());
  EXPECT_NE(*cheap, r->final);

  // Another nonce gives another mix.
  auto other = KawPowCompute(header80, height, nonce + 1);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->mix, r->mix);
}

TEST(KawPow, EpochBeyondMaximum) {
  const uint32_t height = (MaxKawPowEpoch + 1) * kKawPowEpochLength;
  const std::string want = "pow: kawpow epoch 1201 out of range [0,1200]";
  auto c = KawPowCompute(SampleHeader80(), height, 1);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), want);

  const base::Bytes parent = Parent(SampleHeader80(), height, 1, base::Digest32{});
  auto full = kawpowHash(parent);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Message(), want);
  EXPECT_TRUE(KawPowFinalNoVerify(parent).has_value());
}

TEST(KawPow, ByteOrders) {
  base::Digest32 h;
  for (int i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i);
  const Words8 w = headerWordsOf(h);
  EXPECT_EQ(w[0], 0x1C1D1E1Fu);  // reversed bytes 31, 30, 29, 28 read little-endian
  EXPECT_EQ(w[7], 0x00010203u);
  EXPECT_EQ(externalForm(w), h);
  EXPECT_EQ(wordsOfExternal(h), w);
}

}  // namespace
}  // namespace quarlex::pow
