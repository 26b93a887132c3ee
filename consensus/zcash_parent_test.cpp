/*
 * Exercises the Zcash-family parent verifier with proofs derived from one real header, the Zcash
 * mainnet genesis read from test data. LinkedProof gives a proof whose coinbase link holds but
 * whose Equihash solution is stale, and GenesisProof gives the reverse, so link checks and
 * proof-of-work checks can be tried separately. The tests edit copies of a good proof and compare
 * the error or the verdict. Passed proof-of-work checks stay in a memo between calls, so the order
 * of steps in that test matters.
 */
#include "consensus/zcash_parent.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "consensus/auxpow.h"
#include "consensus/params.h"
#include "consensus/pow_memo.h"
#include "consensus/testutil/mutate.h"
#include "consensus/testutil/proof_builder.h"
#include "core/types/algo.h"
#include "internal/base/hex.h"

namespace quarlex::consensus {
namespace {

using testutil::ProofBuilder;
using testutil::TestHash;

// The Zcash mainnet genesis header: 140 bytes, the solution length 1344 as
// fd 40 05, and a valid (200, 9) solution under "ZcashPoW".
base::Bytes GenesisHeader() {
  std::ifstream in("testdata/zcash_genesis_header.hex");
  std::string hex;
  in >> hex;
  auto b = base::HexDecode(hex);
  // 140 header bytes, 3 length bytes and 1344 solution bytes make 1487.
  if (!b || b->size() != 1487) ADD_FAILURE() << "testdata/zcash_genesis_header.hex unreadable";
  return b.value_or(base::Bytes{});
}

std::array<uint8_t, 8> Tag(std::string_view text) {
  // Unused bytes stay zero, so "ZEC" becomes three letters and five zeros. The copy has no bound
  // of its own: the text must have at most 8 characters.
  std::array<uint8_t, 8> t{};
  std::copy(text.begin(), text.end(), t.begin());
  return t;
}

// A proof whose coinbase (a version-1 transaction, the same bytes in the
// Zcash-family format) commits to blockHash, under a copy of the genesis
// header whose merkle root is the coinbase's. The link holds; the Equihash
// solution no longer matches the header.
types::AuxPow LinkedProof(const types::Hash& blockHash, int algo = types::AlgoEquihash200) {
  ProofBuilder b;
  b.Algo = algo;
  b.BlockHash = blockHash;
  types::AuxPow p = b.Build();
  base::Bytes header = GenesisHeader();
  // The merkle root follows the 4-byte version and the 32-byte previous hash, hence bytes 36 to
  // 67. It has to be copied before the next statement replaces the builder's header, its source.
  std::copy(p.ParentHeader.begin() + 36, p.ParentHeader.begin() + 68, header.begin() + 36);
  p.ParentHeader = std::move(header);
  p.ParentChainTag = Tag("ZEC");
  return p;
}

// The genesis header as a proof: its proof of work is valid.
types::AuxPow GenesisProof() {
  types::AuxPow p = LinkedProof(TestHash(1));
  // Putting the untouched header back restores the genesis merkle root, which the builder's
  // coinbase does not hash to. Such a proof suits CheckPow and Info, not CheckLink.
  p.ParentHeader = GenesisHeader();
  return p;
}

TEST(ZcashParentVerifier, CoinTable) {
  // The rows without a coin cover a tag of the other Equihash algorithm, a lower-case tag, an
  // eighth byte of 1 instead of 0, and algorithms without Zcash-family parents.
  struct {
    int algo;
    std::array<uint8_t, 8> tag;
    const char* personal;  // null: no coin
  } cases[] = {
      {types::AlgoEquihash200, Tag("ZEC"), "ZcashPoW"},
      {types::AlgoEquihash144, Tag("BTCZ"), "BitcoinZ"},
      {types::AlgoEquihash144, Tag("GLINK"), "sngemPoW"},
      {types::AlgoEquihash144, Tag("LTZ"), "ZcashPoW"},
      {types::AlgoEquihash144, Tag("ZEC"), nullptr},
      {types::AlgoEquihash200, Tag("BTCZ"), nullptr},
      {types::AlgoEquihash200, Tag("zec"), nullptr},
      {types::AlgoEquihash200, {'Z', 'E', 'C', 0, 0, 0, 0, 1}, nullptr},
      {types::AlgoRandomx, Tag("ZEC"), nullptr},
      {types::AlgoSha256d, Tag("ZEC"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(types::AlgoName(c.algo)) + " " +
                 std::string(c.tag.begin(), c.tag.end()));
    const ZcashParentCoin* coin = FindZcashCoin(c.algo, c.tag);
    if (c.personal == nullptr) {
      EXPECT_EQ(coin, nullptr);
      continue;
    }
    ASSERT_NE(coin, nullptr);
    const auto personal = ZcashPersonalization(*coin);
    EXPECT_EQ(std::string(personal.begin(), personal.end()), c.personal);
  }
  EXPECT_EQ(ParentVerifierFor(types::FormatZcash), &zcashParent());
  EXPECT_EQ(zcashParent().Format(), types::FormatZcash);
}

TEST(ZcashParentVerifier, LinkAndErrorMapping) {
  const Params reg = RegTestParams();
  const types::Hash block = TestHash(40);
  const types::AuxPow good = LinkedProof(block);
  // The unedited proof must pass first; otherwise a failure below could not be put down to its
  // edit.
  ASSERT_TRUE(zcashParent().CheckLink(types::AlgoEquihash200, good, block, reg.AuxIDs()));

  struct Case {
    const char* name;
    int algo;
    std::function<void(types::AuxPow&)> edit;
    const base::Error* want;
    std::string text;  // empty: only the identity is checked
  };
  // Coinbase byte 37 comes after a 4-byte version, a 1-byte input count and a 32-byte previous
  // hash, so it starts the outpoint index; zeroing it turns 0xffffffff into 0xffffff00, no longer
  // the null outpoint. Byte 0 is the low byte of the version, which becomes 9.
  const Case cases[] = {
      {"ZEC for equihash144",
       types::AlgoEquihash144,
       {},
       &ErrAuxCoinTag,
       "auxpow: parent coin tag not allowed for this equihash algo: \"ZEC\" for equihash144"},
      {"unprintable tag", types::AlgoEquihash200,
       [](types::AuxPow& p) { p.ParentChainTag = {'a', 0x01, 0, 0, 0, 0, 0, 0}; }, &ErrAuxCoinTag,
       "auxpow: parent coin tag not allowed for this equihash algo: \"a\\x01\" for equihash200"},
      {"100-byte solution for equihash200", types::AlgoEquihash200,
       [](types::AuxPow& p) {
         // Shrinking to 140 bytes drops the old solution and its length. A length below 253 takes
         // one byte, so the new header has 140 + 1 + 100 = 241 bytes and is refused for its
         // solution size, not for being cut short.
         p.ParentHeader.resize(140);
         p.ParentHeader.push_back(100);
         p.ParentHeader.resize(p.ParentHeader.size() + 100, 0x11);
       },
       &ErrAuxParentHeader,
       "auxpow: bad parent header length: equihash solution 100 bytes for equihash200"},
      {"header cut short", types::AlgoEquihash200,
       [](types::AuxPow& p) { p.ParentHeader.resize(1000); }, &ErrAuxParentHeader, ""},
      {"unreadable coinbase", types::AlgoEquihash200,
       [](types::AuxPow& p) { p.ParentCoinbase.resize(20); }, &ErrAuxParentCoinbase, ""},
      {"coinbase spending a real outpoint", types::AlgoEquihash200,
       [](types::AuxPow& p) { p.ParentCoinbase[37] = 0; }, &ErrAuxParentCoinbase,
       "auxpow: bad parent coinbase: zcashparent: parent coinbase must have exactly one input "
       "spending the null outpoint"},
      {"unknown transaction version", types::AlgoEquihash200,
       [](types::AuxPow& p) { p.ParentCoinbase[0] = 9; }, &ErrAuxParentCoinbase, ""},
      {"branch to another root", types::AlgoEquihash200,
       [](types::AuxPow& p) { p.CoinbaseBranch[0] = TestHash(77); }, &ErrAuxCoinbaseBranch,
       "auxpow: coinbase merkle branch does not match parent merkle root"},
      {"commitment to another block", types::AlgoEquihash200,
       [](types::AuxPow& p) { p.ChainBranch.push_back(TestHash(3)); }, &ErrAuxRootPosition, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy keeps one case's edit out of the next. The first case has an empty function,
    // which must not be called, since calling it throws.
    types::AuxPow p = good;
    if (c.edit) c.edit(p);
    auto s = zcashParent().CheckLink(c.algo, p, block, reg.AuxIDs());
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(*c.want)) << s.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(s.error().Message(), c.text);
    }
  }
}

TEST(ZcashParentVerifier, PowCheapTestFirstThenEquihashThroughMemo) {
  const types::AuxPow genesis = GenesisProof();
  const BigInt any = Pow2(256) - 1;
  const ParentVerifier& v = zcashParent();

  const types::Hash key = powMemoKey(genesis, types::AlgoEquihash200);
  // Holds only if no earlier step in this process has passed the same proof, as the memo is
  // shared.
  EXPECT_FALSE(powMemo().get(key).has_value());
  auto s = v.CheckPow(types::AlgoEquihash200, genesis, any);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_TRUE(powMemo().get(key).has_value()) << "a pass is remembered";
  EXPECT_TRUE(v.CheckPow(types::AlgoEquihash200, genesis, any).has_value());

  // The header hash 00040fe8... (as shown) is above a target of 2^240.
  auto high = v.CheckPow(types::AlgoEquihash200, genesis, Pow2(240));
  // The hash starts with the 16 bits 0x0004, which puts it between 2^242 and 2^243: over 2^240,
  // under the 2^244 tried below. The proof is already in the memo here, so a remembered pass does
  // not bypass the target.
  ASSERT_FALSE(high.has_value());
  EXPECT_EQ(high.error().Message(), ErrParentPow.Message());
  EXPECT_TRUE(v.CheckPow(types::AlgoEquihash200, genesis, Pow2(244)).has_value());

  // A broken solution: refused by Equihash under an easy target, by the cheap
  // test (bare) under a hard one, and never remembered.
  types::AuxPow broken = genesis;
  broken.ParentHeader.back() ^= 0x01;
  // The second round shows that the first failure was not stored as a pass.
  for (int i = 0; i < 2; ++i) {
    auto e = v.CheckPow(types::AlgoEquihash200, broken, any);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().Is(ErrParentPow));
    EXPECT_EQ(e.error().Message().rfind("auxpow: parent pow does not meet Quarlex target: "
                                        "equihash: equihash: ",
                                        0),
              0u)
        << e.error().Message();
  }
  EXPECT_FALSE(powMemo().get(powMemoKey(broken, types::AlgoEquihash200)).has_value());
  auto hard = v.CheckPow(types::AlgoEquihash200, broken, BigInt(1));
  ASSERT_FALSE(hard.has_value());
  EXPECT_EQ(hard.error().Message(), ErrParentPow.Message());

  // The linked proof's header kept the genesis solution but not its merkle
  // root: the full check reaches Equihash and fails there.
  const Params reg = RegTestParams();
  const types::AuxPow linked = LinkedProof(TestHash(40));
  auto full = checkAuxPow(types::AlgoEquihash200, any, linked, TestHash(40), reg.AuxIDs());
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(ErrParentPow));

  types::AuxPow wrongTag = genesis;
  wrongTag.ParentChainTag = Tag("LTZ");
  auto tag = v.CheckPow(types::AlgoEquihash200, wrongTag, any);
  ASSERT_FALSE(tag.has_value());
  EXPECT_EQ(tag.error().Message(), ErrAuxCoinTag.Message());

  types::AuxPow cut = genesis;
  cut.ParentHeader.resize(139);
  EXPECT_TRUE(v.CheckPow(types::AlgoEquihash200, cut, any).error().Is(ErrAuxParentHeader));
}

TEST(ZcashParentVerifier, Info) {
  const types::AuxPow genesis = GenesisProof();
  const ParentData d = ParentInfo(&genesis, types::AlgoEquihash200);
  EXPECT_EQ(d.Hash.String(), "00040fe8ec8471911baa1db1266ea15dd06b4a8a5c453883c000b031973dce08");
  EXPECT_TRUE(d.PrevHash.IsZero());
  EXPECT_EQ(d.Height, 700000);  // the builder's BIP34 height

  types::AuxPow p = genesis;
  // One byte cannot be parsed as a transaction: the height falls back to -1 while the hash, taken
  // from the header, stays.
  p.ParentCoinbase = {0x01};
  EXPECT_EQ(zcashParent().Info(types::AlgoEquihash200, p).Height, -1);
  EXPECT_EQ(zcashParent().Info(types::AlgoEquihash200, p).Hash, d.Hash);
  // Now the solution is one byte shorter than its length prefix says, so the header cannot be
  // parsed and the hashes stay zero as well.
  p.ParentHeader.pop_back();
  const ParentData none = zcashParent().Info(types::AlgoEquihash200, p);
  EXPECT_TRUE(none.Hash.IsZero() && none.PrevHash.IsZero());
  EXPECT_EQ(none.Height, -1);
}

// Random edits of linked proofs, judged through the full check of a
// merge-mined header: nothing crashes or reads out of bounds, and a variant
// that passes the full check also passes the link check.
TEST(ZcashParentVerifier, CorruptedProofsAreJudgedSafely) {
  const Params reg = RegTestParams();
  for (int algo : {types::AlgoEquihash200, types::AlgoEquihash144}) {
    SCOPED_TRACE(types::AlgoName(algo));
    types::Header h;
    h.Version = 0x20000000 | types::AuxPowFlag;
    h.SetAlgo(algo);
    h.Time = 1800000000;
    // In compact form this is 0x7fffff * 256^(0x20 - 3), just under 2^255, so roughly half of all
    // header hashes meet the target.
    h.Bits = 0x207fffff;
    // The proof commits to h.Hash(), so the header fields must be set before this and left alone
    // afterwards.
    types::AuxPow good = LinkedProof(h.Hash(), algo);
    if (algo == types::AlgoEquihash144) {
      // A 100-byte solution, the length equihash144 asks for.
      good.ParentHeader.resize(140);
      good.ParentHeader.push_back(100);
      good.ParentHeader.resize(good.ParentHeader.size() + 100, 0x5a);
      good.ParentChainTag = Tag("BTCZ");
    }
    ASSERT_TRUE(CheckAuxPowLink(h, &good, reg).has_value());
    int links = 0;
    testutil::ForEachMutatedProof(good, 1500, 0x5eed0000u + algo, [&](const types::AuxPow& p) {
      const bool full = CheckAuxPowHeader(h, &p, reg).has_value();
      const bool link = CheckAuxPowLink(h, &p, reg).has_value();
      // Reads as an implication: full must not hold without link. The reverse is allowed, since
      // the link ignores proof of work.
      EXPECT_TRUE(!full || link);
      links += link;
      (void)ParentInfo(&p, algo);
    });
    EXPECT_GT(links, 0) << "some variants keep the link (the solution is outside it)";
  }
}

}  // namespace
}  // namespace quarlex::consensus
