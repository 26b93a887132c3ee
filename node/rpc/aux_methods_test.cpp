// Merged-mining work and proofs through the method table, on a real regtest
// chain: both proof layouts, every kind of refusal, and the wallet's payout.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "consensus/auxpow.h"
#include "consensus/compact.h"
#include "consensus/pow_check.h"
#include "core/types/algo.h"
#include "core/types/varint.h"
#include "internal/base/hex.h"
#include "node/mining/fake_parent.h"
#include "node/rpc/forms.h"
#include "node/rpc/mining.h"
#include "node/rpc/namecoin_test_util.h"
#include "node/rpc/pool_fixture.h"
#include "node/wallet/wallet.h"
#include "pow/pow.h"

namespace quarlex::rpc {
namespace {

using testing::NamecoinBytes;
using testing::PoolFixture;
namespace ct = chain::testutil;

// Fixture for the usual round trip: Work asks for a template, ProofFor builds a parent that
// commits to its hash, and Submit sends the proof back. The work object's JSON text is passed
// between them, and its hash field ties the steps together.
class AuxTest : public PoolFixture {
 protected:
  // createauxblock for the test key; returns the work object's text.
  std::string Work(std::string_view algo = "sha256d") {
    // Always pays test key 5, which lets WorkObjectAndCache compare the coinbase script with that
    // key's.
    return Do("createauxblock", "[" + Quoted(Address(ct::MakeKey(5))) + ", " + Quoted(algo) + "]");
  }
  // A valid synthetic proof for the work's template, in the own layout.
  types::AuxPow ProofFor(const std::string& work, std::string_view tag = "TEST") {
    // Field returns raw JSON with the quotes still on, so the text is parsed once more to get the
    // bare hash.
    auto hash = types::HashFromString(json::Parse(Field(work, "hash"))->Root().Text());
    auto t = aux->Lookup(*hash);
    EXPECT_NE(t, nullptr);
    // Algorithm and target come from the template itself, so the fake parent suits whatever
    // algorithm Work was asked for.
    auto p = mining::FakeParentAuxPow(t->Algo, t->Target, tag, t->Height, 100'000, *hash);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return *p;
  }
  std::string Submit(const std::string& work, base::ByteView proof, std::string_view tag = "") {
    // The hash goes in without Quoted because Field already left its quotes on. An empty tag omits
    // the third parameter altogether.
    std::string params = "[" + Field(work, "hash") + ", " + Quoted(base::HexEncode(proof));
    if (!tag.empty()) params += ", " + Quoted(tag);
    return Do("submitauxblock", params + "]");
  }
  types::Hash HashOf(const std::string& work) {
    return *types::HashFromString(json::Parse(Field(work, "hash"))->Root().Text());
  }
};

// Checks the work object against the template behind it, then that asking again gives the same
// work and asking for another algorithm does not.
TEST_F(AuxTest, WorkObjectAndCache) {
  const std::string w = Work();
  auto doc = json::Parse(w);
  ASSERT_TRUE(doc.has_value()) << w;
  // One for each key auxBlockJSON sets; a new key there has to be counted here.
  EXPECT_EQ(doc->Root().Members().size(), 10u);
  auto t = aux->Lookup(HashOf(w));
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->Block.Header.IsAuxPow());
  EXPECT_EQ(t->Block.Txs[0].Outputs[0].ScriptPubKey, ct::MakeKey(5).Script);
  EXPECT_EQ(Field(w, "algo"), "\"sha256d\"");
  EXPECT_EQ(Field(w, "algoid"), "0");
  EXPECT_EQ(Field(w, "height"), "1");
  EXPECT_EQ(Field(w, "chainid"), std::to_string(params.ChainID));
  EXPECT_EQ(Field(w, "target"), Quoted(targetHexBE(t->Target)));
  // Little-endian: the big-endian text's bytes in reverse order.
  const std::string be = targetHexBE(t->Target);
  std::string le;
  // Takes two hex digits, one byte, at a time from the end: "00ffaa" becomes "aaff00". Stopping at
  // k >= 2 also keeps the unsigned counter from wrapping below zero.
  for (size_t k = be.size(); k >= 2; k -= 2) le += be.substr(k - 2, 2);
  EXPECT_EQ(Field(w, "_target"), Quoted(le));
  // The same work again within the refresh time.
  EXPECT_EQ(Field(Work(), "hash"), Field(w, "hash"));
  // Another algorithm, direct-only ones included, is other work.
  EXPECT_NE(Field(Work("x11"), "hash"), Field(w, "hash"));
  // Ids count from zero: sha256d is 0, scrypt 1 and kawpow 2.
  EXPECT_EQ(Field(Work("kawpow"), "algoid"), "2");
}

// Whole messages are compared, so the error codes and wording that clients see are pinned too. An
// unknown algorithm name gets the list of names, while an unknown number gets the short message.
TEST_F(AuxTest, CreateAuxBlockErrors) {
  struct row {
    std::string params;
    std::string want;
  };
  const std::string addr = Quoted(Address(ct::MakeKey(5)));
  const row rows[] = {
      {"[\"n0nsense\"]", "error -5: Invalid Quarlex address: base58: invalid character"},
      {"[" + addr + ", \"nosuch\"]",
       "error -8: unknown algo \"nosuch\" (sha256d, scrypt, kawpow, x11, groestl, equihash200, "
       "equihash144, randomx)"},
      {"[" + addr + ", 9]", "error -8: unknown algo"},
      {"[]", "error -1: wrong number of parameters; usage: createauxblock address [algo=sha256d]"},
      {"[5]", "error -3: parameter 1 must be a string"},
  };
  for (const auto& r : rows) EXPECT_EQ(Do("createauxblock", r.params), r.want) << r.params;
}

// Submits one proof in each layout and resubmits both. The tag shows which path was taken: the own
// layout reports the tag inside the proof, the Namecoin layout the one given as a parameter.
TEST_F(AuxTest, ProofsInBothLayouts) {
  const std::string w1 = Work();
  const types::AuxPow own = ProofFor(w1, "OWN");
  EXPECT_EQ(Submit(w1, own.Bytes()), "true");
  EXPECT_TRUE(log->Has("rpc: aux block " + HashOf(w1).String() + " accepted (algo sha256d, parent \"OWN\")"));
  EXPECT_EQ(Submit(w1, own.Bytes()), "\"duplicate\"");
  EXPECT_EQ(chain->Tip()->Hash, HashOf(w1));

  // Asked for after the first block was accepted, so this template builds on it and the chain ends
  // at height 2.
  const std::string w2 = Work("scrypt");
  // The tag given here is lost in NamecoinBytes, as that layout has no field for it; the index
  // must show "NMC" from the request instead.
  const types::AuxPow nmc = ProofFor(w2, "IGNORED");
  EXPECT_EQ(Submit(w2, NamecoinBytes(nmc), "NMC"), "true");
  const auto* idx = chain->Get(HashOf(w2));
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(tagString(idx->ParentTag()), "NMC");
  EXPECT_EQ(chain->Height(), 2);
  // getauxblock with parameters is submitauxblock.
  EXPECT_EQ(Do("getauxblock", "[" + Field(w2, "hash") + ", " + Quoted(base::HexEncode(NamecoinBytes(nmc))) + "]"),
            "\"duplicate\"");
}

// Covers decoding alone where possible and goes through Submit where the answer's text matters.
// Each submission here is refused, which the height of 0 at the end confirms.
TEST_F(AuxTest, ProofDecoding) {
  const std::string w = Work();
  const types::AuxPow proof = ProofFor(w);
  const Tag none{};
  // One byte after the own serialization: retried in the Namecoin layout,
  // whose error is reported.
  base::Bytes extended = proof.Bytes();
  extended.push_back(0);
  // Decoded directly to learn the expected message, so the test does not depend on where in the
  // bytes the second layout gives up.
  auto nmcErr = decodeNamecoinAuxPow(extended, none);
  ASSERT_FALSE(nmcErr.has_value());
  EXPECT_EQ(Submit(w, extended), Quoted("bad-auxpow: " + nmcErr.error().Message()));
  EXPECT_TRUE(log->Has("rpc: submitauxblock " + HashOf(w).String() + ": undecodable auxpow: "));

  struct row {
    size_t headerBytes;
    bool ok;
  };
  // Sizes on both sides of each limit; 142 and 143 mark where a long header starts to be accepted.
  // The header is merely resized, which shows that decoding looks at its length and not its
  // content.
  const row rows[] = {{80, true}, {81, false}, {124, true}, {142, false}, {143, true}, {79, false}};
  for (const auto& r : rows) {
    types::AuxPow p = proof;
    p.ParentHeader.resize(r.headerBytes);
    auto d = decodeNamecoinAuxPow(NamecoinBytes(p), none);
    EXPECT_EQ(d.has_value(), r.ok) << r.headerBytes;
    if (d) {
      EXPECT_EQ(d->ParentHeader.size(), r.headerBytes);
      EXPECT_EQ(d->ParentCoinbase, proof.ParentCoinbase);
    } else {
      EXPECT_EQ(d.error().Message(),
                base::Sprintf("auxpow: parent header must be 80, 124 or a full Zcash header, got %d bytes",
                              r.headerBytes));
    }
  }
  // One extra byte makes the 80-byte header 81. The doubled prefix is expected: "bad-auxpow: "
  // comes from the RPC method and "auxpow: " from the decoder.
  EXPECT_EQ(Submit(w, NamecoinBytes(proof, 1)),
            "\"bad-auxpow: auxpow: parent header must be 80, 124 or a full Zcash header, got 81 bytes\"");

  // Truncations, field by field.
  const base::Bytes full = NamecoinBytes(proof);
  const size_t cb = proof.ParentCoinbase.size();
  struct cut {
    size_t keep;
    std::string error;
  };
  // Offsets count from the end of the parent coinbase. With 10 bytes the parent hash is cut; with
  // 32 it is whole but the branch count is missing; with 33 the count is there, zero for this
  // proof, and the index is missing.
  const cut cuts[] = {
      {cb + 10, "auxpow: truncated"},
      {cb + 32, "auxpow: bad branch"},
      {cb + 33, "auxpow: truncated index"},
  };
  for (const auto& c : cuts) {
    auto d = decodeNamecoinAuxPow(base::ByteView(full).first(c.keep), none);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), c.error);
  }
  // Five bytes end inside the coinbase transaction. Only the prefix is compared, since the rest of
  // the text comes from the transaction decoder.
  auto bad = decodeNamecoinAuxPow(base::ByteView(full).first(5), none);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("auxpow: parent coinbase: ", 0), 0u) << bad.error().Message();
  // A branch longer than 64, and one cut short.
  base::Writer over;
  over.WriteBytes(proof.ParentCoinbase);
  over.WriteBytes(std::array<uint8_t, 32>{});
  // No hashes follow the count, so the error has to come from the limit itself and not from
  // running out of data.
  types::WriteVarInt(over, 65);
  EXPECT_EQ(decodeNamecoinAuxPow(over.Take(), none).error().Message(), "auxpow: bad branch");
  base::Writer shortBranch;
  shortBranch.WriteBytes(proof.ParentCoinbase);
  shortBranch.WriteBytes(std::array<uint8_t, 32>{});
  // Two hashes need 64 bytes and only 40 follow: the first is read, the second finds 8 bytes left.
  types::WriteVarInt(shortBranch, 2);
  shortBranch.WriteBytes(std::array<uint8_t, 40>{});
  EXPECT_EQ(decodeNamecoinAuxPow(shortBranch.Take(), none).error().Message(), "auxpow: truncated branch");

  // Decodes, then the consensus rules refuse a chain branch of 40.
  types::AuxPow longChain = proof;
  // 40 is under the decoder's limit of 64, so the refusal has to come from the consensus rules.
  longChain.ChainBranch.assign(40, types::Hash{});
  EXPECT_EQ(Submit(w, NamecoinBytes(longChain)), "\"bad-auxpow: auxpow: chain merkle branch too long\"");
  EXPECT_EQ(chain->Height(), 0);
}

// Spoils nothing but the parent's proof of work; the branches and the coinbase commitment stay as
// they were, so the answer cannot be another auxpow error.
TEST_F(AuxTest, ParentMissingTheTargetIsHighHash) {
  const std::string w = Work();
  types::AuxPow p = ProofFor(w);
  auto t = aux->Lookup(HashOf(w));
  // Step the parent's nonce until its hash misses the block's target.
  for (int k = 0; k < 1000; ++k) {
    // Offset 76 is the low nonce byte of an 80-byte Bitcoin-style header: 4 + 32 + 32 + 4 + 4. A
    // changed nonce may still meet the target by chance, hence the loop.
    p.ParentHeader[76]++;
    auto h = pow::Hash(types::AlgoSha256d, p.ParentHeader);
    ASSERT_TRUE(h.has_value());
    if (pow::HashToBig(*h) > t->Target) break;
  }
  EXPECT_EQ(Submit(w, p.Bytes()), "\"high-hash\"");
  EXPECT_TRUE(log->Has("rpc: submitauxblock " + HashOf(w).String() + ": high-hash"));
}

// The proof is good, but its block now competes with one already at the same height. It is stored
// without an error and stays off the main chain, the one case AuxRejectReason answers with no
// error to go by.
TEST_F(AuxTest, TipReplacedIsInconclusive) {
  const std::string w = Work();
  const types::AuxPow p = ProofFor(w);
  // Another block takes the height the work was made for.
  MineWithMiner(1);
  EXPECT_EQ(Submit(w, p.Bytes()), "\"inconclusive\"");
  EXPECT_TRUE(chain->HaveBlock(HashOf(w)) != nullptr);
  EXPECT_FALSE(chain->InMainChain(HashOf(w)));
}

// Several rows hold two mistakes at once, so the expected error shows which check runs first.
TEST_F(AuxTest, SubmitErrorsComeFirst) {
  const std::string w = Work();
  const std::string known = Field(w, "hash");
  // Well-formed, so it passes the parameter check and fails only at the template lookup.
  const std::string unknown = Quoted(std::string(64, 'a'));
  const std::string good = Quoted(base::HexEncode(ProofFor(w).Bytes()));
  struct row {
    std::string params;
    std::string want;
  };
  const row rows[] = {
      {"[" + unknown + ", \"zz\"]", "error -22: auxpow: invalid hex"},
      {"[" + unknown + ", \"abc\"]", "error -22: auxpow: invalid hex"},
      {"[" + unknown + ", " + good + ", \"NINECHARS\"]", "error -8: tag is at most 8 characters"},
      {"[" + unknown + ", " + good + "]", "error -8: block hash unknown"},
      {"[\"abc\", " + good + "]", "error -8: hash must be 64 hex characters"},
      {"[" + known + "]", "error -1: wrong number of parameters; usage: submitauxblock hash auxpowhex [parenttag]"},
      {"[" + known + ", \"\"]", "\"bad-auxpow: auxpow: parent coinbase: " +
                                     decodeNamecoinAuxPow({}, Tag{}).error().Unwrap()->Message() + "\""},
  };
  // Bad hex and a nine-character tag win over the unknown hash. In the last row the empty string
  // is valid hex for zero bytes, so it ends as a bad proof in a normal answer and not as an RPC
  // error.
  for (const auto& r : rows) EXPECT_EQ(Do("submitauxblock", r.params), r.want) << r.params;
}

TEST_F(AuxTest, ZcashParentHeaderGetsAReason) {
  // Relative to the working directory, so the test has to be started from its own directory.
  std::ifstream in("../../consensus/testdata/zcash_genesis_header.hex");
  ASSERT_TRUE(in) << "zcash test header";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string hex = ss.str();
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  auto header = base::HexDecode(hex);
  ASSERT_TRUE(header.has_value());
  const std::string w = Work("equihash200");
  types::AuxPow p;
  // This coinbase was made for a different, sha256d template, so it does not commit to the
  // equihash200 work and the proof must be refused.
  p.ParentCoinbase = ProofFor(Work()).ParentCoinbase;
  p.ParentHeader = *header;
  const std::string answer = Submit(w, NamecoinBytes(p), "ZEC");
  EXPECT_NE(answer, "true");
  // A leading quote means a JSON string result; RPC errors come back as text starting with
  // "error". The exact reason is left open.
  EXPECT_EQ(answer.front(), '"') << answer;
  EXPECT_EQ(chain->Height(), 0);
}

TEST_F(AuxTest, AnyBytesGetAReason) {
  const std::string w = Work();
  const types::AuxPow good = ProofFor(w);
  // The fixed seed repeats the same inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int k = 0; k < 300; ++k) {
    base::Bytes b;
    if (k % 3 == 0) {
      // Random bytes of any length.
      b.resize(rng() % 400);
      for (auto& v : b) v = static_cast<uint8_t>(rng());
    } else {
      // A real proof with a few bytes changed, cut or extended.
      b = k % 3 == 1 ? good.Bytes() : NamecoinBytes(good);
      for (int n = 0; n < 3; ++n) b[rng() % b.size()] = static_cast<uint8_t>(rng());
      // About half of the mutated proofs are resized, to anything from empty up to 39 bytes
      // longer; added bytes are zero.
      if (rng() % 2) b.resize(rng() % (b.size() + 40));
    }
    const std::string answer = Submit(w, b);
    ASSERT_FALSE(answer.empty());
    // "true" is allowed because a change can leave the proof valid, for instance when a byte is
    // replaced by its own value.
    EXPECT_TRUE(answer == "true" || answer.front() == '"') << answer;
  }
  // Every submission names the same work, so at most one block can ever be added.
  EXPECT_LE(chain->Height(), 1);
  EXPECT_TRUE(log->Has("rpc: submitauxblock " + HashOf(w).String() + ": "));
}

// The base fixture sets no wallet. Only the form without parameters is refused;
// ProofsInBothLayouts submits through getauxblock on the same fixture.
TEST_F(AuxTest, GetAuxBlockNeedsTheWallet) {
  EXPECT_EQ(Do("getauxblock"), "error -32601: Method not found (wallet disabled)");
}

// Adds a wallet on a temporary directory, following the fixture's chain and pool. The backend gets
// only a raw pointer, while this class owns the wallet.
class AuxWalletTest : public AuxTest {
 protected:
  void SetUp() override {
    AuxTest::SetUp();
    auto w = wallet::Wallet::Open(walletDir.Path(),
                                  std::make_unique<wallet::ChainViewOf<chain::Chain>>(*chain),
                                  std::make_unique<wallet::PoolOf<mempool::Mempool>>(*pool), log);
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    wal = std::move(*w);
    backend.Wallet = wal.get();
  }
  void TearDown() override {
    AuxTest::TearDown();
    // The wallet is closed after the base teardown, as the backend still points at it until then.
    // It can be null if SetUp stopped at the failed open.
    if (wal) (void)wal->Close();
  }
  // Declared before the wallet, so it is destroyed after it and the directory outlives its user.
  ct::TempDir walletDir;
  std::unique_ptr<wallet::Wallet> wal;
};

// Follows the remembered payout through its life: reused by polling, dropped once a block paying
// it is accepted, and dropped again when only the tip moves.
TEST_F(AuxWalletTest, OnePayoutWhileTheTipStays) {
  const std::string a = Do("getauxblock");
  const std::string b = Do("getauxblock");
  EXPECT_EQ(Field(a, "hash"), Field(b, "hash"));
  EXPECT_EQ(Field(a, "algo"), "\"sha256d\"");
  // The work pays the wallet.
  auto t = aux->Lookup(HashOf(a));
  ASSERT_NE(t, nullptr);
  auto kh = consensus::ExtractP2PKH(t->Block.Txs[0].Outputs[0].ScriptPubKey);
  ASSERT_TRUE(kh.has_value());
  EXPECT_TRUE(wal->IsMine(*kh));
  // Once a block paying it is accepted, the next poll pays a fresh address.
  EXPECT_EQ(Submit(a, ProofFor(a).Bytes()), "true");
  const std::string c = Do("getauxblock");
  auto t2 = aux->Lookup(HashOf(c));
  ASSERT_NE(t2, nullptr);
  EXPECT_NE(t2->Block.Txs[0].Outputs[0].ScriptPubKey, t->Block.Txs[0].Outputs[0].ScriptPubKey);
  // A new tip alone also moves to a fresh address.
  ASSERT_EQ(Do("generatetoaddress", "[1, " + Quoted(Address(ct::MakeKey(9))) + "]").size(), 68u);
  // The block just generated pays key 9 and did not go through submitauxblock, so only the changed
  // tip can have retired the address.
  auto t3 = aux->Lookup(HashOf(Do("getauxblock")));
  ASSERT_NE(t3, nullptr);
  EXPECT_NE(t3->Block.Txs[0].Outputs[0].ScriptPubKey, t2->Block.Txs[0].Outputs[0].ScriptPubKey);
}

TEST(AuxReasons, RejectReasonTable) {
  struct row {
    std::optional<base::Error> err;
    std::string want;
  };
  // Wrapped on purpose: the expected answer leaves out "block x: ", showing that the inner error's
  // message is used.
  const base::Error wrapped = base::Errorf("block x: %w", consensus::ErrAuxChainIndex);
  const row rows[] = {
      {std::nullopt, "inconclusive"},
      {chain::ErrDuplicateBlock, "duplicate"},
      {chain::ErrKnownInvalid, "duplicate-invalid"},
      {chain::ErrOrphanBlock, "bad-prevblk"},
      {base::Errorf("x: %w", consensus::ErrParentPow), "high-hash"},
      {consensus::ErrHashAboveTarget, "high-hash"},
      {wrapped, "bad-auxpow: auxpow: wrong chain index"},
      {consensus::ErrAuxDataNoFlag, "bad-auxpow: pow: auxpow data on a non-auxpow block"},
      {base::Error::New("something else"), "rejected: something else"},
  };
  for (const auto& r : rows) EXPECT_EQ(AuxRejectReason(r.err), r.want);
  // Pins the length of the list, so adding or removing a proof error fails here and prompts a look
  // at the table.
  EXPECT_EQ(consensus::BadAuxPowErrors().size(), 14u);
}

}  // namespace
}  // namespace quarlex::rpc
