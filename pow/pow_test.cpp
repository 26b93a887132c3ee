/*
 * Exercises the dispatch and the target comparison through Hash, Verify and HashToBig. The error
 * tests pin exact messages and the order in which checks fire; the others compare real headers and
 * vector files with known hashes. Targets are often derived from the computed hash itself, as that
 * value or one less, to hit both sides of the boundary. The kawpow tests build their input with
 * KawPowParent and also call the kawpow functions directly for expected values.
 */
#include "pow/pow.h"

#include <gtest/gtest.h>

#include "pow/kawpow.h"
#include "pow/kawpow_epoch.h"
#include "pow/kawpow_testdata.h"

namespace quarlex::pow {
namespace {

namespace td = testdata;

// For literals known to be valid hex: value() is called without a check, so a typo breaks the test
// run instead of giving empty bytes.
base::Bytes Hex(std::string_view s) { return base::HexDecode(s).value(); }

// Bitcoin's genesis header: its double SHA-256 meets the target of bits
// 0x1d00ffff.
const base::Bytes kBitcoinGenesis =
    Hex("0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27a"
        "c72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c");

// Reads hex with the most significant digit first, the reverse of the byte order in which a digest
// is stored.
mpz_class Big(std::string_view hex) { return mpz_class(std::string(hex), 16); }

TEST(PowHash, LengthErrors) {
  struct Case {
    int algo;
    size_t len;
    std::string want;
  } cases[] = {
      {0, 79, "sha256d needs 80 bytes, got 79"}, {0, 81, "sha256d needs 80 bytes, got 81"},
      {1, 0, "scrypt needs 80 bytes, got 0"},    {2, 80, "kawpow needs 124 bytes, got 80"},
      {3, 81, "x11 needs 80 bytes, got 81"},     {4, 124, "groestl needs 80 bytes, got 124"},
  };
  // The zero-filled inputs differ from the right size, by a single byte in several cases, and the
  // whole message is compared so that the name and both numbers are pinned.
  for (const auto& c : cases) {
    auto h = Hash(c.algo, base::Bytes(c.len));
    ASSERT_FALSE(h.has_value()) << c.want;
    EXPECT_TRUE(h.error().Is(ErrWrongHeaderLength)) << c.want;
    EXPECT_EQ(h.error().Message(), "pow: wrong header length: " + c.want);
  }
}

TEST(PowHash, RefusedAlgorithms) {
  struct Case {
    int algo;
    const base::Error* sentinel;
    std::string want;
  } cases[] = {
      {5, &ErrAlgorithmNotSupported, "pow: algorithm not yet supported by pow.Hash: equihash200"},
      {6, &ErrAlgorithmNotSupported, "pow: algorithm not yet supported by pow.Hash: equihash144"},
      {7, &ErrAlgorithmNotSupported, "pow: algorithm not yet supported by pow.Hash: randomx"},
      {8, &ErrNoSuchAlgorithm, "pow: unknown algorithm: 8"},
      {-1, &ErrNoSuchAlgorithm, "pow: unknown algorithm: -1"},
  };
  for (const auto& c : cases) {
    // The lengths include the valid 80 and 124 to show that these algorithms are refused for what
    // they are, and that no length error comes first.
    for (size_t len : {0, 80, 124}) {
      auto h = Hash(c.algo, base::Bytes(len));
      ASSERT_FALSE(h.has_value()) << c.want;
      EXPECT_TRUE(h.error().Is(*c.sentinel)) << c.want;
      EXPECT_EQ(h.error().Message(), c.want);
    }
  }
}

TEST(PowVerify, InvalidTargetComesFirst) {
  const mpz_class negative = -1;
  // The range covers the eight known numbers and an unknown one at each end. Three bytes is a
  // wrong length for all of them, so the expected message proves that the target is examined
  // first.
  for (int algo = -1; algo <= 8; ++algo) {
    for (const mpz_class* target : {static_cast<const mpz_class*>(nullptr), &negative}) {
      auto v = Verify(algo, base::Bytes(3), target);
      ASSERT_FALSE(v.has_value()) << algo;
      EXPECT_EQ(v.error().Message(), "pow: invalid target");
      EXPECT_FALSE(v.error().Is(ErrWrongHeaderLength));
    }
  }
}

TEST(PowVerify, ErrorsOfHashPassThrough) {
  // The largest 256-bit value, which every hash meets, so a failure below cannot come from the
  // comparison.
  const mpz_class max = (mpz_class(1) << 256) - 1;
  auto v = Verify(0, base::Bytes(79), &max);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(ErrWrongHeaderLength));
  v = Verify(7, base::Bytes(80), &max);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(ErrAlgorithmNotSupported));
  // Kawpow data reaches KawPowFinalNoVerify before Hash, yet the caller must still see the usual
  // length error.
  v = Verify(2, base::Bytes(123), &max);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "pow: wrong header length: kawpow needs 124 bytes, got 123");
}

TEST(PowVerify, Sha256dAgainstTargets) {
  auto h = Hash(0, kBitcoinGenesis);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(base::HexEncode(*h),
            "6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000");
  const mpz_class value = HashToBig(*h);
  // The same 32 bytes as the hex above in reverse order: the zeros at the end of the digest become
  // the leading zeros of the number.
  EXPECT_EQ(value, Big("000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f"));

  // The compact form 0x1d00ffff has size byte 0x1d = 29 and mantissa 0xffff, so the shift is 8 *
  // (29 - 3) = 208 bits.
  const mpz_class genesisTarget = mpz_class(0xffff) << 208;
  const mpz_class below = value - 1;
  const mpz_class zero = 0;
  struct Case {
    const mpz_class* target;
    bool meets;
  } cases[] = {{&genesisTarget, true}, {&value, true}, {&below, false}, {&zero, false}};
  // A target equal to the hash is met and one less is not, which fixes the comparison as "at
  // most". Zero gives a plain false, not an error.
  for (const auto& c : cases) {
    auto v = Verify(0, kBitcoinGenesis, c.target);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, c.meets) << c.target->get_str(16);
  }
}

TEST(PowHash, ScryptVectors) {
  const auto doc = td::Load("testdata/pow_scrypt.json");
  const auto cases = td::Cases(doc);
  // Guards against a shortened vector file, with which the loop would pass while checking little
  // or nothing. The case pointers refer into doc, so doc has to stay alive through the loop.
  ASSERT_GE(cases.size(), 10u);
  for (const auto* c : cases) {
    auto h = Hash(1, td::Bytes((*c)["input"]));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, td::Digest((*c)["hash"])) << (*c)["input"].GetString();
  }
}

TEST(PowHashToBig, LittleEndian) {
  base::Digest32 h{};
  EXPECT_EQ(HashToBig(h), 0);
  h[0] = 1;
  EXPECT_EQ(HashToBig(h), 1);
  h[0] = 0;
  h[31] = 1;
  // Byte 31 is the most significant, with weight 2^(8 * 31) = 2^248.
  EXPECT_EQ(HashToBig(h), mpz_class(1) << 248);
  h.fill(0xFF);
  EXPECT_EQ(HashToBig(h), (mpz_class(1) << 256) - 1);
  h[1] = 0x02;
  h[0] = 0x01;
  const base::Digest32 before = h;
  // The low two bytes are 0x01 and 0x02, so the value modulo 65536 is 0x0201, whatever the 0xFF
  // bytes above them hold.
  EXPECT_EQ(HashToBig(h) % 65536, 0x0201);
  EXPECT_EQ(h, before);
}

// Builds the 124 bytes of a kawpow input: 76 filler bytes, a zero word of 4, the height in 4, the
// nonce in 8 and the mix in 32. The mix therefore starts at offset 92, which the full-check test
// relies on when it alters a byte.
base::Bytes KawPowParent(uint32_t height, uint64_t nonce, const base::Digest32& mix) {
  base::Bytes p(76, 0x42);
  base::Writer w;
  w.WriteU32(0);
  w.WriteU32(height);
  w.WriteU64(nonce);
  w.WriteBytes(mix);
  p.insert(p.end(), w.Data().begin(), w.Data().end());
  return p;
}

// A wrong mix whose final hash misses the target is refused without error and
// without epoch data: the height here lies beyond the last epoch, so any
// attempt at the full check would fail.
TEST(PowVerify, KawPowPrecheckRefusesCheaply) {
  const uint32_t height = (MaxKawPowEpoch + 5) * kKawPowEpochLength;
  const base::Bytes parent = KawPowParent(height, 7, base::Digest32{});
  auto final = KawPowFinalNoVerify(parent);
  ASSERT_TRUE(final.has_value());
  // One less than the final hash, the largest target that it still misses.
  const mpz_class below = HashToBig(*final) - 1;
  auto v = Verify(2, parent, &below);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_FALSE(*v);

  // Within the target the full check runs and reports the epoch.
  const mpz_class exact = HashToBig(*final);
  v = Verify(2, parent, &exact);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "pow: kawpow epoch 1205 out of range [0,1200]");
}

TEST(PowVerify, KawPowFullCheck) {
  base::Bytes header80(80, 0x42);
  const uint32_t height = 1234;
  // Supplies a correct mix and final hash for this height and nonce, so the test needs no stored
  // vector.
  auto r = KawPowCompute(header80, height, 99);
  ASSERT_TRUE(r.has_value());
  base::Bytes parent = KawPowParent(height, 99, r->mix);

  auto h = Hash(2, parent);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(*h, r->final);
  const mpz_class exact = HashToBig(r->final);
  const mpz_class below = exact - 1;
  EXPECT_EQ(Verify(2, parent, &exact), true);
  EXPECT_EQ(Verify(2, parent, &below), false);

  // A wrong mix within the target is caught by the full check.
  parent[95] ^= 0x10;
  // Offset 95 is byte 3 of the mix. The final hash depends on the stated mix, so it is computed
  // again and used as the target; this lets the altered input through the cheap test and on to the
  // recomputation.
  auto wrong = KawPowFinalNoVerify(parent);
  ASSERT_TRUE(wrong.has_value());
  const mpz_class loose = HashToBig(*wrong);
  auto v = Verify(2, parent, &loose);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(ErrKawPowMixMismatch));
}

// Dash's and Groestlcoin's genesis headers through the dispatch.
TEST(PowHash, X11AndGroestl) {
  struct Case {
    int algo;
    std::string_view header, hash;
  } cases[] = {
      {3,
       "010000000000000000000000000000000000000000000000000000000000000000000000c762a6567f3cc092f0"
       "684bb62b7e00a84890b990f07cc71a6bb58d64b98e02e0022ddb52f0ff0f1ec23fb901",
       "b67a40f3cd5804437a108f105533739c37e6229bc1adcab385140b59fd0f0000"},
      {4,
       "700000000000000000000000000000000000000000000000000000000000000000000000bb2866aaca46c4428a"
       "d08b57bc9d1493abaf64724b6c3052a7c8f958df68e93ced3d2b53ffff0f1e835b0300",
       "2390633b70f062cb3a3d6814b67e29a80d9d7581db0bcc494d597c92c50a0000"},
  };
  for (const auto& c : cases) {
    auto h = Hash(c.algo, Hex(c.header));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(base::HexEncode(*h), c.hash);
    // Using the hash as its own target is the tightest one that it can meet.
    const mpz_class target = HashToBig(*h);
    EXPECT_EQ(Verify(c.algo, Hex(c.header), &target), true);
  }
}

}  // namespace
}  // namespace quarlex::pow
