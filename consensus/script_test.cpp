/*
 * Checks the script helpers against literal hex, mostly with tables placed at the edges where the
 * encoding changes. Writers are compared byte for byte, and readers get truncated, oversized and
 * foreign input as well as good scripts. A fixed-seed random run adds properties that must hold
 * for arbitrary bytes, and heights are written and then parsed back so that both directions stay
 * in step.
 */
#include "consensus/script.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "internal/base/hex.h"

namespace quarlex::consensus {
namespace {

// Dereferences the decoded optional unchecked, so it is meant only for valid hex literals.
base::Bytes H(const char* hex) { return *base::HexDecode(hex); }

TEST(Script, Hash160OfKnownKey) {
  // The compressed public key of secret key 1.
  auto h = Hash160(H("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"));
  EXPECT_EQ(base::HexEncode(h), "751e76e8199196d454941c45d1b3a323f1433bd6");
}

TEST(Script, P2PKHScriptAndExtract) {
  KeyHash kh;
  for (size_t i = 0; i < kh.size(); ++i) kh[i] = static_cast<uint8_t>(i + 1);
  base::Bytes s = P2PKHScript(kh);
  EXPECT_EQ(base::HexEncode(s), "76a914" + base::HexEncode(kh) + "88ac");
  ASSERT_TRUE(ExtractP2PKH(s).has_value());
  EXPECT_EQ(*ExtractP2PKH(s), kh);

  // These are the five fixed bytes. Positions 3 to 22 belong to the hash, where any value is
  // acceptable, so flipping a bit there would not make the script invalid.
  for (size_t pos : {0u, 1u, 2u, 23u, 24u}) {
    base::Bytes bad = s;
    bad[pos] ^= 1;
    EXPECT_FALSE(ExtractP2PKH(bad).has_value()) << pos;
  }
  base::Bytes longer = s;
  // One byte too many must fail even though all the fixed bytes still match.
  longer.push_back(0);
  EXPECT_FALSE(ExtractP2PKH(longer).has_value());
  EXPECT_FALSE(ExtractP2PKH(base::ByteView(s).first(24)).has_value());
  EXPECT_FALSE(ExtractP2PKH({}).has_value());
}

// The sizes sit on both sides of each change of form: 75 and 76, 255 and 256, 65535 and 65536.
// Length 76 gives 4c4c, where the first byte is the opcode and the second the length.
TEST(Script, PushDataPrefixes) {
  struct Case {
    size_t n;
    const char* prefix;
  } cases[] = {
      {0, "00"},     {1, "01"},       {75, "4b"},        {76, "4c4c"},
      {255, "4cff"}, {256, "4d0001"}, {65535, "4dffff"}, {65536, "4e00000100"},
  };
  for (const auto& c : cases) {
    base::Bytes data(c.n, 0x5a);
    base::Bytes p = PushData(data);
    std::string prefix = c.prefix;
    ASSERT_EQ(p.size(), prefix.size() / 2 + c.n) << c.n;
    EXPECT_EQ(base::HexEncode(base::ByteView(p).first(prefix.size() / 2)), prefix) << c.n;
    // Matching from the end shows that the data follows the prefix unaltered.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), p.end() - static_cast<long>(c.n)));
  }
}

TEST(Script, RemoveCodeSeparators) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"76a914751e76e8199196d454941c45d1b3a323f1433bd688ac",
       "76a914751e76e8199196d454941c45d1b3a323f1433bd688ac"},
      {"ab51ab", "51"},
      {"abab", ""},
      {"02abab51ab", "02abab51"},  // pushed ab bytes are data
      {"4c02ababab", "4c02abab"},  // PUSHDATA1 keeps its data
      {"4c05abab", "4c05abab"},    // truncated push copied verbatim
      {"ab4c05abab", "4c05abab"},
      {"4d0200abab ab51", "4d0200abab51"},  // PUSHDATA2
      {"4e01000000ab ab", "4e01000000ab"},  // PUSHDATA4
      {"ab4d01", "4d01"},                   // length bytes cut short
      {"ab05abab", "05abab"},               // direct push cut short
      {"76a914ab00000000000000000000000000000000000088ac",
       "76a914ab00000000000000000000000000000000000088ac"},
  };
  // In 02abab51ab the opcode 02 claims the next two ab bytes as data, 51 is copied, and only the
  // final ab is removed.
  for (const auto& c : cases) {
    std::string in = c.in, out = c.out;
    // The spaces in the table only group bytes for the reader and must go before decoding.
    std::erase(in, ' ');
    std::erase(out, ' ');
    EXPECT_EQ(base::HexEncode(removeCodeSeparators(*base::HexDecode(in))), out) << c.in;
  }
}

TEST(Script, RandomScriptsStayInBounds) {
  // Random byte strings rich in push opcodes and separators: the walkers
  // never read past the end, removal is idempotent and only drops ab bytes.
  std::mt19937 rng(11);
  // Uniform bytes would seldom form pushes or separators, so about half the bytes are drawn from
  // this list. The seed is fixed, which makes a failure repeatable.
  const uint8_t interesting[] = {0xab, 0x4c, 0x4d, 0x4e, 0x01, 0x02, 0x4b, 0x00, 0xff};
  for (int i = 0; i < 20000; ++i) {
    base::Bytes s(rng() % 40);
    for (auto& b : s)
      b = rng() % 2 ? interesting[rng() % sizeof interesting] : static_cast<uint8_t>(rng());
    base::Bytes once = removeCodeSeparators(s);
    ASSERT_LE(once.size(), s.size());
    // A second pass finds the same operation boundaries, because the first one removes only whole
    // one-byte opcodes.
    EXPECT_EQ(removeCodeSeparators(once), once);
    // The drop in ab bytes must equal the drop in length, so no other byte was lost.
    EXPECT_EQ(static_cast<size_t>(std::count(s.begin(), s.end(), 0xab)) -
                  std::count(once.begin(), once.end(), 0xab),
              s.size() - once.size());
    if (auto items = parsePushes(s)) {
      size_t total = 0;
      // Each push costs one opcode byte plus its data, so a successful parse must account for the
      // whole script.
      for (auto item : *items) total += 1 + item.size();
      EXPECT_EQ(total, s.size());
    }
    (void)ParseBIP34Height(s);
  }
}

TEST(Script, ParsePushes) {
  // The script is kept in a variable because the parsed views point into it. The rejected scripts
  // below can be temporaries, as only has_value is read.
  const base::Bytes script = H("0201020103");
  auto two = parsePushes(script);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(base::HexEncode((*two)[0]), "0102");
  EXPECT_EQ(base::HexEncode((*two)[1]), "03");
  EXPECT_TRUE(parsePushes({})->empty());
  // The list covers OP_0, the three PUSHDATA forms, OP_1, a push of two bytes with only one
  // present, and a bare separator.
  for (const char* bad : {"00", "4c0101", "4d010001", "4e0100000001", "51", "0201", "ab"}) {
    EXPECT_FALSE(parsePushes(H(bad)).has_value()) << bad;
  }
}

// 1051200 is 0x100a40, written low byte first as 40 0a 10. 32768 ends in a byte with its top bit
// set and so takes a third byte. INT64_MIN needs nine, since its magnitude of 2^63 already fills
// the top bit of the eighth.
TEST(Script, BIP34HeightScript) {
  struct Case {
    int64_t height;
    const char* script;
  } cases[] = {
      {0, "00"},
      {1, "51"},
      {16, "60"},
      {17, "0111"},
      {127, "017f"},
      {128, "028000"},
      {255, "02ff00"},
      {256, "020001"},
      {32767, "02ff7f"},
      {32768, "03008000"},
      {1051200, "03400a10"},
      {-1, "0181"},
      {-128, "028080"},
      {-255, "02ff80"},
      {INT64_MAX, "08ffffffffffffff7f"},
      {INT64_MIN, "09000000000000008080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::HexEncode(BIP34HeightScript(c.height)), c.script) << c.height;
    // Negative heights are left out because the parser refuses a set sign bit. INT64_MAX is read
    // back in the next test instead.
    if (c.height >= 0 && c.height != INT64_MAX) {
      auto p = ParseBIP34Height(BIP34HeightScript(c.height));
      EXPECT_TRUE(p.ok) << c.height;
      EXPECT_EQ(p.height, c.height);
    }
  }
}

// 50 and 61 lie just outside the range 51 to 60 that encodes 1 to 16. A nine-byte push is refused
// even when all its bytes are zero, because at most eight are read.
TEST(Script, ParseBIP34Height) {
  struct Case {
    const char* script;
    int64_t height;
    bool ok;
  } cases[] = {
      {"", 0, false},
      {"00", 0, true},
      {"51", 1, true},
      {"60ff", 16, true},
      {"61", 0, false},
      {"50", 0, false},
      {"03400a10", 1051200, true},
      {"03400a10ffff", 1051200, true},  // data may follow
      {"0180", 0, false},               // sign bit set
      {"020100", 1, true},              // non-minimal is accepted
      {"03400a", 0, false},             // too short
      {"08ffffffffffffff7f", INT64_MAX, true},
      {"08ffffffffffffffff", 0, false},
      {"09000000000000000000", 0, false},
      {"4c0101", 0, false},
  };
  for (const auto& c : cases) {
    auto p = ParseBIP34Height(H(c.script));
    EXPECT_EQ(p.ok, c.ok) << c.script;
    // Failed parses are compared too, so they must leave the height at 0.
    EXPECT_EQ(p.height, c.height) << c.script;
  }
}

}  // namespace
}  // namespace quarlex::consensus
