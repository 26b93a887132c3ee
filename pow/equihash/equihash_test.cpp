/*
 * Runs the Equihash verifier over stored solutions and checks that altered ones are refused for
 * the right reason. Vectors loads the cases from JSON and VerifyCase feeds one to Verify; tests
 * that need a well-formed but wrong solution unpack it with DecodeIndices, change indices and
 * repack it with Encode. No state is shared: a test that needs the cases loads them again. The
 * fixture path is relative, so the working directory must hold testdata.
 */
#include "pow/equihash/equihash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/hex.h"
#include "pow/equihash/test_util.h"
#include "pow/equihash/zcash.h"

namespace quarlex::pow::equihash {
namespace {

using namespace testutil;

base::Bytes Text(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Zero-pads a short name to the 8 bytes Verify takes. The copy is bounded by s alone, so s must
// have at most 8 characters.
std::array<uint8_t, 8> Prefix(std::string_view s) {
  std::array<uint8_t, 8> p{};
  std::copy(s.begin(), s.end(), p.begin());
  return p;
}

// The decoded bytes keep the order of the hex text and must number at most 32; fewer leave zeros
// at the end.
std::array<uint8_t, 32> Nonce(std::string_view hex) {
  std::array<uint8_t, 32> n{};
  base::Bytes b = Hex(hex);
  std::copy(b.begin(), b.end(), n.begin());
  return n;
}

// The minimal encoding of indices of `bits` bits each (the inverse of the
// verifier's decoding), for building corrupted solutions.
base::Bytes Encode(const std::vector<uint32_t>& indices, int bits) {
  base::Bytes out((indices.size() * bits + 7) / 8);
  // Counts bits over the whole output, highest bit first, because indices straddle bytes. At 9
  // bits, 5 and 500 become 000000101 111110100, so the output starts 02 fd.
  size_t pos = 0;
  for (uint32_t v : indices)
    for (int b = bits - 1; b >= 0; --b, ++pos)
      if ((v >> b) & 1) out[pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
  return out;
}

std::vector<uint32_t> DecodeIndices(base::ByteView sol, int bits) {
  // The count follows from the length: 1344 bytes at 21 bits give 512 indices.
  std::vector<uint32_t> out(sol.size() * 8 / bits);
  size_t pos = 0;
  for (uint32_t& v : out)
    for (int b = 0; b < bits; ++b, ++pos) v = (v << 1) | ((sol[pos / 8] >> (7 - pos % 8)) & 1);
  return out;
}

// Member order matters: Vectors fills a Case by position.
struct Case {
  std::string name;
  int n, k;
  std::string personal;
  base::Bytes input, solution;
  std::array<uint8_t, 32> nonce;
};

std::vector<Case> Vectors() {
  rapidjson::Document d = LoadJson("testdata/equihash.json");
  std::vector<Case> out;
  for (const auto& c : d["cases"].GetArray()) {
    // EXPECT and not ASSERT, which needs a function returning void.
    EXPECT_TRUE(c["valid"].GetBool());
    out.push_back({c["name"].GetString(), c["n"].GetInt(), c["k"].GetInt(),
                   c["personalization"].GetString(), Hex(c["input"].GetString()),
                   Hex(c["solution"].GetString()), Nonce(c["nonce"].GetString())});
  }
  return out;
}

base::Status VerifyCase(const Case& c, base::ByteView solution) {
  return Verify(c.n, c.k, c.input, Prefix(c.personal), c.nonce, solution);
}

TEST(Equihash, PublishedSolutionsVerify) {
  std::vector<Case> cases = Vectors();
  ASSERT_EQ(cases.size(), 5u);
  for (const Case& c : cases) {
    auto s = VerifyCase(c, c.solution);
    // The message operands are evaluated only when the expectation fails, so error() is not called
    // on a success.
    EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
  }
}

TEST(Equihash, GenesisHeaderParsesHashesAndVerifies) {
  rapidjson::Document d = LoadJson("testdata/equihash.json");
  const auto& c = d["cases"][0];
  auto h = ParseZcashHeader(Hex(c["full_header"].GetString()));
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // 140 fixed bytes, 3 bytes of length (fd 40 05) and the 1344-byte solution.
  EXPECT_EQ(h->Raw.size(), 1487u);
  EXPECT_EQ(base::HexEncode(h->EquihashInput()), c["input"].GetString());
  EXPECT_EQ(base::HexEncode(h->Nonce), c["nonce"].GetString());
  EXPECT_EQ(base::HexEncode(h->Solution), c["solution"].GetString());
  base::Digest32 hash = h->Hash();
  // Hash gives digest order, while the expected block hash is written reversed, as is customary
  // for display.
  std::reverse(hash.begin(), hash.end());
  EXPECT_EQ(base::HexEncode(hash), c["block_hash"].GetString());
  EXPECT_TRUE(h->VerifyPoW(200, 9, Prefix("ZcashPoW")).has_value());
  // Another coin's personalisation hashes other leaves: the first pair no
  // longer collides.
  auto wrong = h->VerifyPoW(200, 9, Prefix("BitcoinZ"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), ErrEquihashCollision);
}

// A wanted size of 0 marks a refused pair. For (104,12), 104 / 13 = 8 collision bits, so 4096
// indices of 9 bits make 4608 bytes.
TEST(Equihash, SolutionSizeTable) {
  struct {
    int n, k;
    size_t want;
  } table[] = {{200, 9, 1344}, {144, 5, 100}, {96, 3, 25}, {48, 5, 36},  {200, 2, 0},
               {100, 4, 0},    {208, 7, 0},   {0, 3, 0},   {520, 12, 0}, {104, 12, 4608},
               {96, 13, 0},    {200, 7, 0},   {8, 3, 0},   {-8, 3, 0}};
  for (const auto& t : table) EXPECT_EQ(SolutionSize(t.n, t.k), t.want) << t.n << "," << t.k;
}

// For (200,9), 200 / 10 = 20 collision bits round up to 3 bytes, and a 512-bit hash holds 2 rows
// of 25 bytes. For (144,5) it holds 3 rows of 18 bytes, 54 in all.
TEST(Equihash, ParamsDerivedValues) {
  auto p = NewParams(200, 9);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->CollisionBitLength(), 20);
  EXPECT_EQ(p->CollisionByteLength(), 3);
  EXPECT_EQ(p->SolutionIndices(), 512u);
  EXPECT_EQ(p->HashOutput(), 50);
  EXPECT_EQ(p->IndicesPerHashOutput(), 2);
  auto q = NewParams(144, 5);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->CollisionBitLength(), 24);
  EXPECT_EQ(q->HashOutput(), 54);
  EXPECT_EQ(q->IndicesPerHashOutput(), 3);
}

TEST(Equihash, ParamErrorsCarryTheNumbers) {
  auto a = NewParams(200, 2);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Is(ErrEquihashParams));
  EXPECT_EQ(a.error().Message(), "equihash: invalid parameters: (200,2)");
  auto b = NewParams(208, 7);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is(ErrEquihashParams));
  EXPECT_EQ(b.error().Message(), "equihash: invalid parameters: (208,7) collision length 26");
  const std::array<uint8_t, 32> nonce{};
  // The empty solution is wrong too, so the parameter error shows that parameters are checked
  // before the length. 100 / 5 is whole, so divisibility by k + 1 alone does not make a pair
  // valid.
  auto v = Verify(100, 4, {}, Prefix("ZcashPoW"), nonce, {});
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(ErrEquihashParams));
}

TEST(Equihash, WrongSolutionSize) {
  const Case c = Vectors()[0];
  base::Bytes shortSol(c.solution.begin(), c.solution.end() - 1);
  auto s = VerifyCase(c, shortSol);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrEquihashSolutionSize));
  EXPECT_EQ(s.error().Message(),
            "equihash: wrong solution size: 1343 bytes, want 1344 for (200,9)");
  base::Bytes longSol = c.solution;
  longSol.push_back(0);
  EXPECT_TRUE(VerifyCase(c, longSol).error().Is(ErrEquihashSolutionSize));
  EXPECT_TRUE(VerifyCase(c, {}).error().Is(ErrEquihashSolutionSize));
}

// Every single-bit change of a valid solution, nonce or input is refused
// with one of the tree errors.
TEST(Equihash, OneBitCorruptionsFail) {
  for (const Case& c : Vectors()) {
    // Samples the bits: the odd step takes bit % 8 through all eight positions, with 291 probes
    // for a 1344-byte solution. Which check refuses depends on the bit hit, so four errors are
    // accepted.
    for (size_t bit = 0; bit < c.solution.size() * 8; bit += 37) {
      base::Bytes sol = c.solution;
      sol[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      auto s = VerifyCase(c, sol);
      ASSERT_FALSE(s.has_value()) << c.name << " bit " << bit;
      const base::Error& e = s.error();
      EXPECT_TRUE(e == ErrEquihashCollision || e == ErrEquihashOrder || e == ErrEquihashDuplicate ||
                  e == ErrEquihashRoot)
          << e.Message();
    }
    Case bad = c;
    bad.nonce[31] ^= 0x80;
    EXPECT_EQ(VerifyCase(bad, c.solution).error(), ErrEquihashCollision) << c.name;
    bad = c;
    bad.input[0] ^= 1;
    EXPECT_EQ(VerifyCase(bad, c.solution).error(), ErrEquihashCollision) << c.name;
  }
}

// The coin's prefix is part of the hash: a real solution under another
// coin's prefix no longer collides.
TEST(Equihash, PrefixNamesTheCoin) {
  for (const Case& c : Vectors()) {
    // None of these may be the prefix of a stored case, or that case would verify. The last
    // differs from ZcashPoW in one letter only.
    for (std::string_view other : {"BitcoinZ", "sngemPoW", "ZcashPoX"}) {
      auto s = Verify(c.n, c.k, c.input, Prefix(other), c.nonce, c.solution);
      ASSERT_FALSE(s.has_value()) << c.name << " " << other;
      EXPECT_EQ(s.error(), ErrEquihashCollision) << c.name << " " << other;
    }
  }
}

TEST(Equihash, SwappedFirstPairIsOutOfOrder) {
  for (const Case& c : Vectors()) {
    // An index is one bit wider than the collision length: 200 / 10 + 1 = 21.
    const int bits = c.n / (c.k + 1) + 1;
    std::vector<uint32_t> idx = DecodeIndices(c.solution, bits);
    // Proves the round trip first, so that the refusal below comes from the swap and not from
    // repacking.
    ASSERT_EQ(Encode(idx, bits), c.solution);
    // XOR is symmetric, so the pair still collides and only its order is wrong.
    std::swap(idx[0], idx[1]);
    EXPECT_EQ(VerifyCase(c, Encode(idx, bits)).error(), ErrEquihashOrder) << c.name;
  }
}

// The second pair replaced by a copy of the first: both subtrees collide and
// are ordered, so only the duplicate search can refuse it.
TEST(Equihash, RepeatedPairIsDuplicate) {
  for (const Case& c : Vectors()) {
    const int bits = c.n / (c.k + 1) + 1;
    std::vector<uint32_t> idx = DecodeIndices(c.solution, bits);
    // Both pairs now XOR to the same row, so joining them gives all zero bits.
    idx[2] = idx[0];
    idx[3] = idx[1];
    EXPECT_EQ(VerifyCase(c, Encode(idx, bits)).error(), ErrEquihashDuplicate) << c.name;
  }
}

// Two (48,5) index sets found by Wagner's algorithm for this input and a zero
// nonce: the first is a solution, the second passes every collision, order
// and distinctness test but its root is not zero.
TEST(Equihash, SmallParamsRootTest) {
  const base::Bytes input = Text("quarlex equihash test");
  const std::array<uint8_t, 32> nonce{};
  // Indices have 9 bits here: the leading bytes 02 fd 0c hold 5 and 500.
  const base::Bytes good =
      Hex("02fd0c0d47f52e5d3912b3a99f3282b0f7eb0317e9be52cd04b6b511188a5101a4908666");
  const base::Bytes root =
      Hex("00e34ddfd1126f4dff04c62a77666625b1f20e6b8d3e31066129480fd1db34a573b31fd9");
  EXPECT_TRUE(Verify(48, 5, input, Prefix("ZcashPoW"), nonce, good).has_value());
  auto s = Verify(48, 5, input, Prefix("ZcashPoW"), nonce, root);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), ErrEquihashRoot);
}

// How a message is split does not matter: the parts "a", empty and "bc" hash as "abc".
TEST(Equihash, PersonalisedBlake2b256) {
  // Values of Python's hashlib.blake2b(data, digest_size=32, person=...).
  EXPECT_EQ(base::HexEncode(blake2b256("ZTxIdHeadersHash", {Text("a"), {}, Text("bc")})),
            "b3270eee3d6f04890d9b52c2612a1268129b57153001b1e5ef36819b3149631b");
  EXPECT_EQ(base::HexEncode(blake2b256("ZTxIdTranspaHash", {})),
            "c33f2e95705faab35f8d533fa61e95c3b7aaba0776b874a9f74fc12784376a59");
  // Shorter personalisations are zero-padded to 16 bytes.
  EXPECT_EQ(base::HexEncode(blake2b256("short", {Text("abc")})),
            "ad0b85948dce277f3d370e181584ebea591424a7991d23127e5dcf4aa051e2b3");
}

// The text has 17 characters, one too many. The statement dies in a child process, so the test
// program itself goes on.
TEST(EquihashDeathTest, PersonalisationLongerThan16Bytes) {
  EXPECT_DEATH(personal16("ZTxIdHeadersHash!"), "personalization longer than 16 bytes");
}

}  // namespace
}  // namespace quarlex::pow::equihash
