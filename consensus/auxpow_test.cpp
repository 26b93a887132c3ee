/*
 * Checks the merged-mining proof rules by building valid proofs, spoiling them in chosen ways and
 * comparing the exact error that comes back. ProofBuilder derives a consistent proof from its
 * fields, so the order is fixed: finish the header, take its hash, set the builder's fields, call
 * Build, and edit the result last. Tests on the fixture share a fake parent hash that records its
 * calls and returns a preset answer, which shows what reaches the hash and that earlier failures
 * do not. The AuxPowReal tests run without the fake and mine parents under the real algorithms.
 */
#include "consensus/auxpow.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "consensus/compact.h"
#include "consensus/kawpow_parent.h"
#include "consensus/params.h"
#include "consensus/pow_check.h"
#include "consensus/testutil/proof_builder.h"
#include "internal/base/format.h"
#include "internal/base/hex.h"
#include "pow/pow.h"

namespace quarlex::consensus {
namespace {

using testutil::ProofBuilder;
using testutil::TestHash;

// In compact form this is 0x7fffff * 256^(0x20 - 3), just under 2^255. About half of all hashes
// meet it, so both a parent that passes and one that misses are found within a few tries.
constexpr uint32_t kRegBits = 0x207fffff;

// A header that passes the frame checks for the given algorithm. Nonce is left at its default
// because a merge-mined header must carry 0 there.
types::Header AuxHeader(int algo) {
  types::Header h;
  h.Version = 0x20000000 | types::AuxPowFlag;
  // Has to follow the assignment of Version: the algorithm id is stored in version bits, and a
  // later plain assignment would wipe it.
  h.SetAlgo(algo);
  h.PrevBlock = TestHash(40);
  h.MerkleRoot = TestHash(41);
  h.Time = 1800000000;
  h.Bits = kRegBits;
  return h;
}

// The parent checks with the hash replaced by a recorder.
class AuxPowTest : public ::testing::Test {
 protected:
  // Created anew for each test, so call counts start at zero; within one test it is shared, and
  // loops must reset it between cases.
  testutil::FakePowVerify fake;
  const Params reg = RegTestParams();
};

// One row of the mutation table. The hooks run in field order: header before the block hash is
// taken, builder before Build, so the coinbase, commitment and parent merkle root still fit
// together, proof on the built result, where nothing is recomputed, and verify on the fake hash's
// answer. An empty hook is skipped.
struct MutationCase {
  const char* name;
  int algo;
  std::function<void(types::Header&)> header;
  std::function<void(ProofBuilder&)> builder;
  std::function<void(types::AuxPow&)> proof;
  std::function<void(base::Result<bool>&)> verify;
  const base::Error* want;  // null: the check passes
  // Exact expected message; the test loop takes an empty text, not a null want, as the sign of a
  // passing case. The zero target row has a text but a null want, so there the message alone is
  // compared.
  std::string text;
};

TEST_F(AuxPowTest, MutationTable) {
  // Declared ahead of the table because a row's hook captures it by reference. Its message must
  // reappear after the ErrParentPow text, which shows that a failing hash is wrapped and not
  // swallowed.
  const base::Error boom = base::Error::Fixed("pow: boom");
  // A failing row expects the error of the first check that refuses it, so the rows also pin the
  // order of the checks. The two Kawpow epoch rows sit on either side of the limit: with 7500
  // blocks to an epoch, height 9007499 is the last of epoch 1200 and 9007500 the first of 1201.
  const MutationCase cases[] = {
      // Valid proofs of every 80-byte and 124-byte algorithm.
      {"sha256d", types::AlgoSha256d, {}, {}, {}, {}, nullptr, ""},
      {"scrypt", types::AlgoScrypt, {}, {}, {}, {}, nullptr, ""},
      {"x11", types::AlgoX11, {}, {}, {}, {}, nullptr, ""},
      {"groestl", types::AlgoGroestl, {}, {}, {}, {}, nullptr, ""},
      {"kawpow", types::AlgoKawpow, {}, {}, {}, {}, nullptr, ""},
      {"empty chain branch, size 1, slot 0",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) { b.ChainBranch.clear(); },
       {},
       {},
       nullptr,
       ""},
      {"chain branch of 30",
       types::AlgoScrypt,
       {},
       [](ProofBuilder& b) { b.ChainBranch.assign(30, TestHash(3)); },
       {},
       {},
       nullptr,
       ""},
      {"empty coinbase branch",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) { b.CoinbaseBranch.clear(); },
       {},
       {},
       nullptr,
       ""},
      {"special payload after coinbase",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) {
         // Upper 16 bits 5 and lower 16 bits 3, the smallest version number that may carry a
         // payload. The trailer is a length byte of 3 and exactly three bytes.
         b.CoinbaseVersion = 0x00050003;
         b.CoinbaseTrailer = {3, 0xaa, 0xbb, 0xcc};
       },
       {},
       {},
       nullptr,
       ""},
      {"kawpow epoch 1200",
       types::AlgoKawpow,
       {},
       [](ProofBuilder& b) { b.ParentHeight = 9007499; },
       {},
       {},
       nullptr,
       ""},

      // The frame.
      {"flag clear",
       types::AlgoSha256d,
       [](types::Header& h) { h.Version &= ~types::AuxPowFlag; },
       {},
       {},
       {},
       &ErrAuxMissing,
       "auxpow: missing"},
      {"header nonce",
       types::AlgoSha256d,
       [](types::Header& h) { h.Nonce = 1; },
       {},
       {},
       {},
       &ErrAuxNonce,
       "auxpow: Quarlex header nonce must be 0"},
      {"zero target",
       types::AlgoSha256d,
       [](types::Header& h) { h.Bits = 0x1d000000; },
       {},
       {},
       {},
       nullptr,
       "bits: zero target"},
      {"randomx goes to the Monero verifier, which cannot read a Bitcoin coinbase",
       types::AlgoRandomx,
       {},
       {},
       {},
       {},
       &ErrAuxParentCoinbase,
       "auxpow: bad parent coinbase: monero: bad miner tx: vin count must be 1"},
      {"coinbase index",
       types::AlgoSha256d,
       {},
       {},
       [](types::AuxPow& p) { p.CoinbaseIndex = 1; },
       {},
       &ErrAuxCoinbaseIndex,
       "auxpow: coinbase index must be 0"},
      {"chain branch of 31 before parsing",
       types::AlgoSha256d,
       {},
       {},
       [](types::AuxPow& p) {
         // One hash over the limit of 30. The coinbase and the header are ruined too, so this
         // error can come back only if the branch length is checked before either of them.
         p.ChainBranch.assign(31, TestHash(3));
         p.ParentCoinbase = {1, 2, 3};
         p.ParentHeader.clear();
       },
       {},
       &ErrAuxChainBranch,
       "auxpow: chain merkle branch too long"},

      // Parent header and coinbase.
      {"79-byte parent",
       types::AlgoSha256d,
       {},
       {},
       [](types::AuxPow& p) { p.ParentHeader.pop_back(); },
       {},
       &ErrAuxParentHeader,
       "auxpow: bad parent header length: 79 for sha256d"},
      {"124-byte parent for x11",
       types::AlgoX11,
       {},
       {},
       [](types::AuxPow& p) { p.ParentHeader.resize(124); },
       {},
       &ErrAuxParentHeader,
       "auxpow: bad parent header length: 124 for x11"},
      {"123-byte kawpow parent",
       types::AlgoKawpow,
       {},
       {},
       [](types::AuxPow& p) { p.ParentHeader.pop_back(); },
       {},
       &ErrAuxParentHeader,
       "auxpow: bad parent header length: 123 for kawpow"},
      {"coinbase unreadable",
       types::AlgoSha256d,
       {},
       {},
       [](types::AuxPow& p) {
         // Version 1 in four little-endian bytes and an input count of 1, then the data ends where
         // the input should begin.
         p.ParentCoinbase = {1, 0, 0, 0, 1};
       },
       {},
       &ErrAuxParentCoinbase,
       "auxpow: bad parent coinbase"},
      {"coinbase without inputs",
       types::AlgoSha256d,
       {},
       {},
       [](types::AuxPow& p) {
         // The bytes are complete, but with no input there is no scriptSig to search for the
         // commitment.
         types::Tx tx;
         tx.Version = 1;
         tx.Outputs.push_back(types::TxOut{1, {0x51}});
         p.ParentCoinbase = tx.Bytes();
       },
       {},
       &ErrAuxParentCoinbase,
       "auxpow: bad parent coinbase"},
      {"payload after a version 2 coinbase",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) {
         // The payload itself is well formed; it is refused because the version's upper 16 bits
         // are zero.
         b.CoinbaseVersion = 2;
         b.CoinbaseTrailer = {3, 0xaa, 0xbb, 0xcc};
       },
       {},
       {},
       &ErrAuxParentCoinbase,
       "auxpow: bad parent coinbase"},
      {"payload after version 0x00050002",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) {
         // The upper bits allow a payload, but the lower 16 bits are 2, one short of the minimum.
         b.CoinbaseVersion = 0x00050002;
         b.CoinbaseTrailer = {3, 0xaa, 0xbb, 0xcc};
       },
       {},
       {},
       &ErrAuxParentCoinbase,
       "auxpow: bad parent coinbase"},
      {"payload shorter than its length",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) {
         // The length byte promises four bytes and only three follow.
         b.CoinbaseVersion = 0x00050003;
         b.CoinbaseTrailer = {4, 0xaa, 0xbb, 0xcc};
       },
       {},
       {},
       &ErrAuxParentCoinbase,
       "auxpow: bad parent coinbase"},
      {"bytes after the payload",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) {
         // A length of 2 takes 0xaa and 0xbb and leaves 0xcc over; the payload must end exactly
         // where the coinbase data ends.
         b.CoinbaseVersion = 0x00050003;
         b.CoinbaseTrailer = {2, 0xaa, 0xbb, 0xcc};
       },
       {},
       {},
       &ErrAuxParentCoinbase,
       "auxpow: bad parent coinbase"},
      {"coinbase branch altered",
       types::AlgoSha256d,
       {},
       {},
       [](types::AuxPow& p) { p.CoinbaseBranch[1][0] ^= 1; },
       {},
       &ErrAuxCoinbaseBranch,
       "auxpow: coinbase merkle branch does not match parent merkle root"},
      {"groestl leaf by double SHA-256",
       types::AlgoGroestl,
       {},
       [](ProofBuilder& b) { b.Leaf = types::DoubleSHA256(b.Coinbase()); },
       {},
       {},
       &ErrAuxCoinbaseBranch,
       "auxpow: coinbase merkle branch does not match parent merkle root"},
      {"sha256d leaf by single SHA-256",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) { b.Leaf = ParentTxLeaf(types::AlgoGroestl, b.Coinbase()); },
       {},
       {},
       &ErrAuxCoinbaseBranch,
       "auxpow: coinbase merkle branch does not match parent merkle root"},

      // The commitment.
      {"no magic",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) { b.Commitment = base::Bytes(44, 0); },
       {},
       {},
       &ErrAuxMagicMissing,
       "auxpow: merged mining magic missing"},
      {"second magic after a correct one",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) {
         // The valid commitment stays in the script. A bare second magic, with no root behind it,
         // is enough for refusal, so a script cannot offer two places to look.
         b.ScriptTail = {0xfa, 0xbe, 0x6d, 0x6d};
       },
       {},
       {},
       &ErrAuxMagicMultiple,
       "auxpow: multiple merged mining magics"},
      {"root in natural order",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) {
         // The commitment must hold the root reversed. Padding to the full 44 bytes leaves the
         // byte order as the thing that is wrong, not the length.
         const types::Hash root = b.ChainRoot();
         base::Bytes c(AuxMagic.begin(), AuxMagic.end());
         c.insert(c.end(), root.begin(), root.end());
         c.resize(44, 0);
         b.Commitment = c;
       },
       {},
       {},
       &ErrAuxRootPosition,
       "auxpow: chain merkle root not right after magic"},
      {"script ends inside the root",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) {
         // 20 bytes are the 4 of the magic and the first 16 of the root, so the comparison must
         // stop at the script's end.
         const auto c = BuildAuxCommitment(b.ChainRoot(), b.TreeSize(), b.MerkleNonce);
         b.Commitment = base::Bytes(c.begin(), c.begin() + 20);
       },
       {},
       {},
       &ErrAuxRootPosition,
       "auxpow: chain merkle root not right after magic"},
      {"proof for another block",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) { b.BlockHash = TestHash(77); },
       {},
       {},
       &ErrAuxRootPosition,
       "auxpow: chain merkle root not right after magic"},
      {"root followed by 4 bytes",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) {
         // 40 bytes are magic, root and a complete size, but no nonce. Size and nonce are required
         // as a pair, so a readable size alone does not help.
         const auto c = BuildAuxCommitment(b.ChainRoot(), b.TreeSize(), b.MerkleNonce);
         b.Commitment = base::Bytes(c.begin(), c.begin() + 40);
       },
       {},
       {},
       &ErrAuxSizeMissing,
       "auxpow: missing merkle size and nonce"},
      {"size twice the tree",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) { b.Size = 8; },
       {},
       {},
       &ErrAuxSizeMismatch,
       "auxpow: merkle size does not match chain branch"},
      {"empty branch with size 2",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) {
         // A branch of n hashes belongs to a tree of 2^n slots. Without hashes that is 1, so a
         // stated size of 2 does not match.
         b.ChainBranch.clear();
         b.Size = 2;
       },
       {},
       {},
       &ErrAuxSizeMismatch,
       "auxpow: merkle size does not match chain branch"},
      {"wrong slot",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) {
         // The default branch of two hashes gives four slots. Adding 1 modulo 4 keeps the index
         // inside the tree, so it is refused for being the wrong slot and not for being out of
         // range.
         b.ChainIndex = (ExpectedChainIndex(b.MerkleNonce, b.ChainID, 4) + 1) % 4;
       },
       {},
       {},
       &ErrAuxChainIndex,
       "auxpow: wrong chain index"},
      {"slot of another chain id",
       types::AlgoSha256d,
       {},
       [](ProofBuilder& b) {
         // The builder places the block for chain id 1 while the check uses the id from the
         // parameters. In a tree of four, id 1 takes slot 3 and id 20812 takes slot 2.
         b.ChainID = 1;
         b.MerkleNonce = 0;  // chain ids 1 and 20812 take different slots at nonce 0
       },
       {},
       {},
       &ErrAuxChainIndex,
       "auxpow: wrong chain index"},

      // The parent's proof of work.
      {"parent misses target",
       types::AlgoScrypt,
       {},
       {},
       {},
       [](base::Result<bool>& a) { a = false; },
       &ErrParentPow,
       "auxpow: parent pow does not meet Quarlex target"},
      {"parent hash fails",
       types::AlgoSha256d,
       {},
       {},
       {},
       [&](base::Result<bool>& a) { a = std::unexpected(boom); },
       &ErrParentPow,
       "auxpow: parent pow does not meet Quarlex target: pow: boom"},
      {"kawpow nonce32",
       types::AlgoKawpow,
       {},
       {},
       [](types::AuxPow& p) { p.ParentHeader[76] = 1; },
       {},
       &ErrAuxKawpowNonce,
       "auxpow: kawpow parent nonce32 (bytes 76..80) must be 0"},
      {"kawpow epoch 1201",
       types::AlgoKawpow,
       {},
       [](ProofBuilder& b) { b.ParentHeight = 9007500; },
       {},
       {},
       &ErrAuxKawpowEpoch,
       "auxpow: kawpow parent epoch out of range"},
  };

  for (const MutationCase& c : cases) {
    SCOPED_TRACE(c.name);
    types::Header h = AuxHeader(c.algo);
    if (c.header) c.header(h);
    ProofBuilder b;
    b.Algo = c.algo;
    // Taken after the header hook, so the proof commits to the header as it will be checked. A
    // builder hook may still replace it, as the row with a proof for another block does.
    b.BlockHash = h.Hash();
    // Two hashes make a tree of four slots; the size and slot rows above count on that number.
    b.ChainBranch = {TestHash(5), TestHash(6)};
    if (c.builder) c.builder(b);
    types::AuxPow proof = b.Build();
    if (c.proof) c.proof(proof);
    // The fake outlives the row, so an answer set by an earlier row has to be undone before this
    // row's hook runs.
    fake.answer = true;
    if (c.verify) c.verify(fake.answer);
    // Clears the recorded calls. The answer set just above has to survive it, or the rows that
    // expect ErrParentPow would pass the check.
    fake.Reset();

    auto s = CheckAuxPowHeader(h, &proof, reg);
    if (c.text.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful status.
      EXPECT_TRUE(s.has_value()) << s.error().Message();
      // The parent is hashed exactly once, over its whole header, under the block's own algorithm
      // and against the target from the block's own bits, not the parent's.
      EXPECT_EQ(fake.calls, 1);
      EXPECT_EQ(fake.algo, c.algo);
      EXPECT_EQ(fake.data, proof.ParentHeader);
      EXPECT_EQ(fake.target, CompactToBig(kRegBits));
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.text);
    if (c.want != nullptr) {
      // Is looks through wrapping, which is needed where the message adds details such as the
      // header length to the base error.
      EXPECT_TRUE(s.error().Is(*c.want));
    }
    const bool powError = c.want == &ErrParentPow;
    EXPECT_EQ(fake.calls, powError ? 1 : 0) << "parent hashed although the check failed earlier";

    // The link check agrees on everything but the parent's proof of work.
    fake.Reset();
    auto link = CheckAuxPowLink(h, &proof, reg);
    EXPECT_EQ(fake.calls, 0);
    // The Kawpow nonce32 and epoch rules belong to the proof-of-work stage but fail before any
    // hashing: the count above is 0 for them, and yet the link passes.
    if (powError || c.want == &ErrAuxKawpowNonce || c.want == &ErrAuxKawpowEpoch) {
      EXPECT_TRUE(link.has_value()) << link.error().Message();
    } else {
      ASSERT_FALSE(link.has_value());
      EXPECT_EQ(link.error().Message(), c.text);
    }
  }
}

TEST_F(AuxPowTest, MissingProofAndUnknownAlgo) {
  const types::Header h = AuxHeader(types::AlgoSha256d);
  // Both entry points must test for a null proof before they read from it.
  for (auto* check : {&CheckAuxPowHeader, &CheckAuxPowLink}) {
    auto s = check(h, nullptr, reg);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error() == ErrAuxMissing);
  }
  ProofBuilder b;
  b.BlockHash = h.Hash();
  // Ids end at 7, so 8 is the first without a parent format. The lookup fails before the link is
  // examined.
  auto v = checkAuxLink(8, b.Build(), b.BlockHash, reg.AuxIDs());
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error() == ErrUnknownAlgo);
  // Through the header, an id of 8 or more is refused by the bits check.
  types::Header bad = h;
  // Sets the bit worth 8 in the version's algorithm field, so the id is at least 8 whatever the
  // lower bits hold. The proof still commits to the unchanged header, so this answer also shows
  // that the bits are checked before the link.
  bad.Version |= 0x800;
  const types::AuxPow proof = b.Build();
  auto s = CheckAuxPowHeader(bad, &proof, reg);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "pow: unknown algo");
  EXPECT_EQ(fake.calls, 0);
}

// The standard link serves only 80-byte and 124-byte parents. Asked about a
// format without a standard header (length 0 in the table), it refuses every
// header, the empty one included, instead of reading a merkle root that is
// not there.
TEST(AuxPow, StdLinkRefusesFormatsWithoutStandardHeader) {
  const Params reg = RegTestParams();
  struct {
    int algo;
    size_t len;
    const char* text;
  } cases[] = {
      {types::AlgoEquihash200, 0, "auxpow: bad parent header length: 0 for equihash200"},
      {types::AlgoEquihash144, 0, "auxpow: bad parent header length: 0 for equihash144"},
      {types::AlgoRandomx, 0, "auxpow: bad parent header length: 0 for randomx"},
      {types::AlgoRandomx, 80, "auxpow: bad parent header length: 80 for randomx"},
      {8, 0, "auxpow: bad parent header length: 0 for unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ProofBuilder b;
    b.BlockHash = TestHash(60);
    types::AuxPow p = b.Build();
    // For the rows of length 0 the header matches the table's length exactly. A plain comparison
    // of the two would let it through, so 0 has to be refused as a case of its own.
    p.ParentHeader.resize(c.len);
    auto s = checkStdLink(c.algo, p, b.BlockHash, reg.AuxIDs());
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(ErrAuxParentHeader));
    EXPECT_EQ(s.error().Message(), c.text);
  }
}

// The slot comes from the customary merged-mining formula: multiply the nonce by 1103515245 and
// add 12345, add the chain id, repeat the multiply and add, then take the remainder by size. First
// row: 12345 + 20812 = 33157, the second round gives 36589254990810, and modulo 8 that is 2. Size
// 0 answers 0 instead of dividing by zero, and size 1 leaves slot 0 as the only choice.
TEST(AuxPow, ExpectedChainIndex) {
  struct {
    uint32_t nonce, id, size, want;
  } cases[] = {
      {0, 20812, 8, 2},
      {7, 20812, 16, 9},
      {7, 20812, 0, 0},
      {0xFFFFFFFF, 0xFFFFFFFF, 1, 0},
      // Values where the products wrap around 2^32.
      {0, 20812, 0x80000000, 428596186},
      {0xFFFFFFFF, 0xFFFFFFFF, 0x40000000, 259206568},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpectedChainIndex(c.nonce, c.id, c.size), c.want)
        << c.nonce << " " << c.id << " " << c.size;
  }
}

TEST(AuxPow, CommitmentLayout) {
  types::Hash root;
  // Distinct bytes make a reversed root visible in the hex below. Size and nonce are chosen the
  // same way: 0x04030201 must come out as 01 02 03 04.
  for (size_t i = 0; i < 32; ++i) root[i] = static_cast<uint8_t>(i);
  const auto c = BuildAuxCommitment(root, 0x04030201, 0x0d0c0b0a);
  EXPECT_EQ(base::HexEncode(c),
            "fabe6d6d"
            "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100"
            "01020304"
            "0a0b0c0d");
  // The search takes the root in natural order and reverses it itself. Here the script is the bare
  // 44 bytes, so the nonce may end exactly at the script's end.
  auto f = findCommitment(c, root);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Size, 0x04030201u);
  EXPECT_EQ(f->Nonce, 0x0d0c0b0au);
}

TEST(AuxPow, BadAuxPowList) {
  EXPECT_EQ(BadAuxPowErrors().size(), 14u);
  // Wrapping stands for the context a caller adds. The lookup must return the list's own entry, so
  // the message comes back without the prefix.
  const base::Error wrapped = base::Errorf("accept block: %w", ErrAuxChainIndex);
  ASSERT_NE(FindBadAuxPowError(wrapped), nullptr);
  EXPECT_EQ(FindBadAuxPowError(wrapped)->Message(), "auxpow: wrong chain index");
  ASSERT_NE(FindBadAuxPowError(ErrAuxDataNoFlag), nullptr);
  // These errors lie outside the list, so a submission that fails with one of them is not answered
  // as bad-auxpow.
  for (const base::Error* e : {&ErrParentPow, &ErrAuxFormatUnsupported, &ErrAuxKawpowNonce,
                               &ErrAuxKawpowEpoch, &ErrHashAboveTarget}) {
    EXPECT_EQ(FindBadAuxPowError(*e), nullptr) << e->Message();
  }
}

TEST(AuxPow, ParentInfo) {
  ProofBuilder b;
  b.BlockHash = TestHash(50);
  // For scrypt the proof-of-work hash and the block's name differ, so this row tells the two
  // apart; for sha256d both are double SHA-256.
  for (int algo : {types::AlgoSha256d, types::AlgoScrypt}) {
    b.Algo = algo;
    const types::AuxPow p = b.Build();
    const ParentData d = ParentInfo(&p, algo);
    EXPECT_EQ(d.Hash, types::DoubleSHA256(p.ParentHeader)) << "not the proof-of-work hash";
    EXPECT_EQ(d.PrevHash, TestHash(9));
    EXPECT_EQ(d.Height, 700000);
  }

  b.Algo = types::AlgoKawpow;
  // Kawpow parents state their height in the header, so this value must come back from there and
  // not from the coinbase.
  b.ParentHeight = 3000123;
  types::AuxPow k = b.Build();
  ParentData d = ParentInfo(&k, types::AlgoKawpow);
  EXPECT_EQ(d.Hash, types::DoubleSHA256(k.ParentHeader));
  EXPECT_EQ(d.PrevHash, TestHash(9));
  EXPECT_EQ(d.Height, 3000123);
  // The height fills bytes 80..84, right after nonce32, so 83 bytes cut it short by one. The
  // previous hash lies earlier in the header and stays readable.
  k.ParentHeader.resize(83);
  EXPECT_EQ(ParentInfo(&k, types::AlgoKawpow).Height, -1);
  EXPECT_EQ(ParentInfo(&k, types::AlgoKawpow).PrevHash, TestHash(9));

  b.Algo = types::AlgoSha256d;
  types::AuxPow p = b.Build();
  p.ParentCoinbase = {0};  // unreadable: height unknown, hashes still read
  d = ParentInfo(&p, types::AlgoSha256d);
  EXPECT_EQ(d.Height, -1);
  EXPECT_EQ(d.PrevHash, TestHash(9));
  // For an 80-byte format a wrong length makes the header as a whole unreadable, so both hashes
  // turn zero, unlike the shortened Kawpow header above.
  p.ParentHeader.resize(79);
  d = ParentInfo(&p, types::AlgoSha256d);
  EXPECT_TRUE(d.Hash.IsZero() && d.PrevHash.IsZero());
  EXPECT_EQ(d.Height, -1);

  EXPECT_EQ(ParentInfo(nullptr, 0).Height, -1);
  // Id 8 has no verifier at all, while RandomX has one that cannot read this Bitcoin-style proof.
  // Both must end in zero hashes and not in a failure.
  EXPECT_TRUE(ParentInfo(&p, 8).Hash.IsZero());
  EXPECT_TRUE(ParentInfo(&p, types::AlgoRandomx).Hash.IsZero());
}

// Proofs mined for the real dispatch: the parent hash of the block's own
// algorithm decides.
TEST(AuxPowReal, ParentPowThroughDispatch) {
  const Params reg = RegTestParams();
  const BigInt target = CompactToBig(kRegBits);
  for (int algo : {types::AlgoSha256d, types::AlgoScrypt, types::AlgoX11, types::AlgoGroestl,
                   types::AlgoKawpow}) {
    SCOPED_TRACE(types::AlgoName(algo));
    const types::Header h = AuxHeader(algo);
    ProofBuilder b;
    b.Algo = algo;
    b.BlockHash = h.Hash();
    b.ChainBranch = {TestHash(5)};

    types::AuxPow good = b.Build();
    // Mining after Build is possible because the link depends on the parent's merkle root and
    // coinbase, not on its nonce.
    testutil::MineParent(good, algo, target);
    EXPECT_TRUE(CheckHeaderPow(h, &good, reg).has_value());

    types::AuxPow weak = b.Build();
    // The last argument asks for a parent that misses the target. Its link stays valid, so the
    // refusal below can come only from the proof of work.
    testutil::MineParent(weak, algo, target, false);
    EXPECT_TRUE(CheckAuxPowLink(h, &weak, reg).has_value());
    auto s = CheckAuxPowHeader(h, &weak, reg);
    ASSERT_FALSE(s.has_value());
    // Plain equality: a parent that was hashed and missed gives the bare error, whereas a hash
    // that could not be computed adds its cause.
    EXPECT_TRUE(s.error() == ErrParentPow);
    EXPECT_EQ(s.error().Message(), "auxpow: parent pow does not meet Quarlex target");
  }
}

// X11 and Groestl parent chains name their blocks by the proof-of-work hash.
TEST(AuxPowReal, ParentInfoOfX11AndGroestl) {
  for (int algo : {types::AlgoX11, types::AlgoGroestl}) {
    SCOPED_TRACE(types::AlgoName(algo));
    ProofBuilder b;
    b.Algo = algo;
    types::AuxPow p = b.Build();
    auto h = pow::Hash(algo, p.ParentHeader);
    ASSERT_TRUE(h.has_value());
    types::Hash want;
    std::copy(h->begin(), h->end(), want.begin());
    EXPECT_EQ(ParentInfo(&p, algo).Hash, want);
    // Guards the comparison above: if the two hashes were equal, it could not tell which of them
    // names the block.
    EXPECT_NE(want, types::DoubleSHA256(p.ParentHeader));
    p.ParentHeader.push_back(0);  // not 80 bytes: double SHA-256 of all of it
    EXPECT_EQ(ParentInfo(&p, algo).Hash, types::DoubleSHA256(p.ParentHeader));
  }
}

TEST(AuxPowReal, KawpowStatedMixMustMatch) {
  const Params reg = RegTestParams();
  const types::Header h = AuxHeader(types::AlgoKawpow);
  ProofBuilder b;
  b.Algo = types::AlgoKawpow;
  b.BlockHash = h.Hash();
  types::AuxPow p = b.Build();
  testutil::MineParent(p, types::AlgoKawpow, CompactToBig(kRegBits));
  // Byte 100 lies in the mix, bytes 92..124. The nonce is still the mined one, so the stated mix
  // is what fails against the recomputed one.
  p.ParentHeader[100] ^= 1;  // a forged mix
  auto s = CheckAuxPowHeader(h, &p, reg);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrParentPow));
}

}  // namespace
}  // namespace quarlex::consensus

namespace quarlex::consensus {
namespace {

// Random byte changes of a valid serialized proof: every variant that still
// decodes is judged without crashing, and a variant that passes the full
// check also passes the link check.
TEST_F(AuxPowTest, CorruptedProofsAreJudgedSafely) {
  for (int algo : {types::AlgoSha256d, types::AlgoGroestl, types::AlgoKawpow}) {
    const types::Header h = AuxHeader(algo);
    ProofBuilder b;
    b.Algo = algo;
    b.BlockHash = h.Hash();
    b.ChainBranch = {TestHash(5), TestHash(6)};
    const base::Bytes good = b.Build().Bytes();
    // A fixed seed per algorithm lets a failing variant be reproduced. The generator is a
    // xorshift, which would stay at zero forever if it started there; this seed is not zero.
    uint64_t rng = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(algo);
    auto next = [&rng] {
      rng ^= rng << 13;
      rng ^= rng >> 7;
      rng ^= rng << 17;
      return rng;
    };
    for (int i = 0; i < 3000; ++i) {
      // Starts from the valid bytes in every round, so changes do not pile up and many variants
      // stay close enough to valid to decode.
      base::Bytes bytes = good;
      const int flips = 1 + static_cast<int>(next() % 3);
      for (int f = 0; f < flips; ++f) {
        // The XOR value runs from 1 to 255, so a step always alters its byte, though two steps may
        // hit the same one and cancel out. The right side of a compound assignment is evaluated
        // first, which keeps the order of the two next() calls, and so the sequence, fixed.
        bytes[next() % bytes.size()] ^= static_cast<uint8_t>(1 + next() % 255);
      }
      base::Reader r(bytes);
      auto proof = types::DeserializeAuxPow(r);
      if (!proof) continue;
      const bool full = CheckAuxPowHeader(h, &*proof, reg).has_value();
      const bool link = CheckAuxPowLink(h, &*proof, reg).has_value();
      // The implication runs one way: a variant may keep its link and still fail the proof-of-work
      // stage, for example through a changed Kawpow nonce32.
      EXPECT_TRUE(!full || link);
      (void)ParentInfo(&*proof, algo);
    }
  }
}

}  // namespace
}  // namespace quarlex::consensus
