#include "node/mining/fake_parent.h"

#include <gtest/gtest.h>

#include "consensus/auxpow.h"
#include "consensus/compact.h"
#include "consensus/monero_synthetic.h"
#include "consensus/params.h"
#include "consensus/pow_check.h"
#include "consensus/randomx_backend.h"
#include "consensus/script.h"
#include "consensus/validation.h"
#include "core/types/algo.h"
#include "internal/base/sha256.h"
#include "node/mining/template.h"
#include "node/mining/test_util.h"
#include "pow/pow.h"

namespace quarlex::mining {
namespace {

using testutil::FakeChain;

// Built on first use and kept until the process ends, so the returned reference stays valid.
const consensus::Params& Regtest() {
  static const consensus::Params p = consensus::RegTestParams();
  return p;
}

// In compact form this is 0x7fffff shifted left by 29 bytes, just under 2^255, so about every
// second hash passes and 1000 tries are ample.
consensus::BigInt RegtestTarget() { return *consensus::TargetFromBits(0x207fffff); }

// The bytes run 1, 8, 15 up to 218 without wrapping, so all differ and a reversed or shifted copy
// would be noticed.
types::Hash SomeHash() {
  types::Hash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 7 + 1);
  return h;
}

// The algorithms FakeParentAuxPow can serve; the Equihash pair and randomx are refused there and
// have cases of their own.
constexpr int kSyntheticAlgos[] = {types::AlgoSha256d, types::AlgoScrypt, types::AlgoKawpow,
                                   types::AlgoX11, types::AlgoGroestl};

// Merge-mined templates of every algorithm with a synthetic parent pass the
// merged-mining check, the block rules and the contextual rules on regtest.
TEST(FakeAuxPowForBlock, MergeMinedTemplatesPassTheBlockRules) {
  // No block is connected inside the loop, so every algorithm's template builds on the same tip
  // and has the same height.
  FakeChain chain(Regtest());
  chain.Extend(types::AlgoSha256d);
  const base::Bytes pay = consensus::P2PKHScript(consensus::KeyHash{9});
  for (int algo : kSyntheticAlgos) {
    auto t = NewTemplate(chain, nullptr, algo, true, pay);
    ASSERT_TRUE(t) << algo;
    auto proof = FakeAuxPowForBlock(t->Block, t->Target, "REGT", t->Height, 1000);
    ASSERT_TRUE(proof) << algo << ": " << proof.error().Message();
    auto b = AttachAuxPow(*t, *proof);
    ASSERT_TRUE(b);
    auto pow = consensus::CheckAuxPowHeader(b->Header, &*b->AuxPow, Regtest());
    EXPECT_TRUE(pow) << types::AlgoName(algo) << ": " << pow.error().Message();
    auto sane = consensus::CheckBlockSanity(*b, Regtest());
    EXPECT_TRUE(sane) << types::AlgoName(algo) << ": " << sane.error().Message();
    auto ctx = consensus::CheckContextual(*b, chain.Tip(), Regtest(), chain.now);
    EXPECT_TRUE(ctx) << types::AlgoName(algo) << ": " << ctx.error().Message();

    const auto info = consensus::ParentInfo(&*b->AuxPow, algo);
    // The height is read back out of the parent, which shows that it was really written there.
    EXPECT_EQ(info.Height, t->Height) << algo;
  }
}

// At a target 32 times below the regtest limit most first nonces miss, so the
// search has to move on to find a parent that passes.
TEST(FakeParentAuxPow, HarderTargetSearchesOn) {
  // The mantissa 0x03ffff is about a 32nd of 0x7fffff, so roughly one hash in 64 passes. Missing
  // 4000 times in a row has a chance of about e^-63.
  constexpr uint32_t kBits = 0x2003ffff;
  for (int algo : kSyntheticAlgos) {
    // All fields are set before h.Hash() is taken, because the proof commits to that hash and a
    // later change would break the link.
    types::Header h;
    h.Version = 0x20000000 | types::AuxPowFlag;
    h.SetAlgo(algo);
    h.Bits = kBits;
    h.Time = 1'800'000'000;
    auto proof =
        FakeParentAuxPow(algo, *consensus::TargetFromBits(kBits), "REGT", 42, 4000, h.Hash());
    ASSERT_TRUE(proof) << algo << ": " << proof.error().Message();
    auto pow = consensus::CheckAuxPowHeader(h, &*proof, Regtest());
    EXPECT_TRUE(pow) << types::AlgoName(algo) << ": " << pow.error().Message();
  }
}

// Pins the parent byte by byte, so that a change to its layout is noticed even if the consensus
// checks would still accept it.
TEST(FakeParentAuxPow, Layout) {
  auto proof = FakeParentAuxPow(types::AlgoSha256d, RegtestTarget(), "REGT", 5, 1000, SomeHash());
  ASSERT_TRUE(proof);
  ASSERT_EQ(proof->ParentHeader.size(), 80u);
  const auto header = *types::HeaderFromBytes(proof->ParentHeader);
  types::Hash prev{};
  const uint8_t start[] = {0x05, 0x00, 0x00, 0x00, 'R', 'E', 'G', 'T'};
  std::copy(std::begin(start), std::end(start), prev.begin());
  EXPECT_EQ(header.PrevBlock, prev);
  EXPECT_EQ(header.Version, 0x20000000);
  EXPECT_EQ(header.Bits, 0x207fffffu);
  EXPECT_EQ(header.MerkleRoot, consensus::ParentTxLeaf(types::AlgoSha256d, proof->ParentCoinbase));
  EXPECT_EQ(proof->ParentChainTag, (std::array<uint8_t, 8>{'R', 'E', 'G', 'T', 0, 0, 0, 0}));
  EXPECT_TRUE(proof->CoinbaseBranch.empty());
  EXPECT_TRUE(proof->ChainBranch.empty());
  EXPECT_EQ(proof->CoinbaseIndex, 0u);
  EXPECT_EQ(proof->ChainIndex, 0u);

  // The coinbase: height 5 (55), then the 44-byte commitment (2c ...).
  base::Reader r(proof->ParentCoinbase);
  auto tx = types::DeserializeTx(r);
  ASSERT_TRUE(tx);
  // No bytes may follow the transaction, as the leaf is hashed over the whole field.
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_EQ(tx->Version, 1);
  ASSERT_TRUE(tx->IsCoinbase());
  const auto commitment = consensus::BuildAuxCommitment(SomeHash(), 1, 0);
  base::Bytes sig = {0x55, 0x2c};
  sig.insert(sig.end(), commitment.begin(), commitment.end());
  EXPECT_EQ(tx->Inputs[0].ScriptSig, sig);
  EXPECT_EQ(tx->Inputs[0].Sequence, 0xFFFFFFFFu);
  ASSERT_EQ(tx->Outputs.size(), 1u);
  EXPECT_EQ(tx->Outputs[0].Value, 50);
  EXPECT_EQ(tx->Outputs[0].ScriptPubKey, base::Bytes{0x51});
  EXPECT_EQ(tx->LockTime, 0u);
}

// The tag has 36 characters, more than either field holds: 28 remain in the previous-block field
// after the height, and 8 in the chain tag.
TEST(FakeParentAuxPow, LongTagsAreCut) {
  const std::string tag = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto proof = FakeParentAuxPow(types::AlgoX11, RegtestTarget(), tag, 7, 1000, SomeHash());
  ASSERT_TRUE(proof);
  const auto header = *types::HeaderFromBytes(proof->ParentHeader);
  EXPECT_EQ(std::string(header.PrevBlock.begin() + 4, header.PrevBlock.end()), tag.substr(0, 28));
  EXPECT_EQ(std::string(proof->ParentChainTag.begin(), proof->ParentChainTag.end()),
            tag.substr(0, 8));
}

// The expected leaf comes from base::Sha256 directly and not from ParentTxLeaf, so a double hash
// inside that function would show up here.
TEST(FakeParentAuxPow, GroestlLeafIsSingleSha256) {
  auto proof = FakeParentAuxPow(types::AlgoGroestl, RegtestTarget(), "G", 3, 1000, SomeHash());
  ASSERT_TRUE(proof);
  types::Hash leaf;
  const auto single = base::Sha256(proof->ParentCoinbase);
  std::copy(single.begin(), single.end(), leaf.begin());
  EXPECT_EQ(types::HeaderFromBytes(proof->ParentHeader)->MerkleRoot, leaf);
}

// Offset 76 is the nonce of the 80-byte part, which the search leaves at 0. The height follows at
// 80, the 64-bit nonce at 84 and the mix at 92, ending at 124.
TEST(FakeParentAuxPow, KawpowParentHeader) {
  auto proof = FakeParentAuxPow(types::AlgoKawpow, RegtestTarget(), "KAWP", 1234, 1000, SomeHash());
  ASSERT_TRUE(proof) << proof.error().Message();
  const base::Bytes& p = proof->ParentHeader;
  ASSERT_EQ(p.size(), 124u);
  EXPECT_EQ(base::LoadLE32(p.data() + 76), 0u);
  EXPECT_EQ(base::LoadLE32(p.data() + 80), 1234u);
  const auto info = consensus::ParentInfo(&*proof, types::AlgoKawpow);
  EXPECT_EQ(info.Height, 1234);
}

// Format refusals come before any search, so their number of tries does not matter. With 0 tries
// the loop body never runs and the search reports that it found nothing.
TEST(FakeParentAuxPow, Refusals) {
  struct Case {
    int algo;
    uint64_t tries;
    base::Error want;
  };
  const Case cases[] = {
      {types::AlgoEquihash200, 1000, ErrNoSyntheticParent},
      {types::AlgoEquihash144, 1000, ErrNoSyntheticParent},
      {types::AlgoRandomx, 1000, ErrMoneroNeedsBlock},
      {types::AlgoSha256d, 0, ErrNoFakeSolution},
      {types::AlgoScrypt, 0, ErrNoFakeSolution},
      {types::AlgoKawpow, 0, ErrNoFakeSolution},
  };
  for (const Case& c : cases) {
    auto r = FakeParentAuxPow(c.algo, RegtestTarget(), "REGT", 5, c.tries, SomeHash());
    ASSERT_FALSE(r) << c.algo;
    EXPECT_TRUE(r.error().Is(c.want)) << c.algo << ": " << r.error().Message();
  }
  EXPECT_EQ(ErrNoSyntheticParent.Message(),
            "no synthetic parent for this algo (equihash: merge-mine from a real Zcash-family "
            "parent)");
  EXPECT_EQ(ErrMoneroNeedsBlock.Message(), "monero parents need the block: use FakeAuxPowForBlock");
  EXPECT_EQ(ErrNoFakeSolution.Message(), "fake parent: no solution");
}

// An id outside the table has no parent format: a plain refusal, whether it
// is asked for directly or read from a block header's algorithm bits.
TEST(FakeParentAuxPow, IdsOutsideTheTableAreRefused) {
  for (int algo : {8, 15, -1}) {
    auto r = FakeParentAuxPow(algo, RegtestTarget(), "REGT", 5, 1000, SomeHash());
    ASSERT_FALSE(r) << algo;
    EXPECT_TRUE(r.error().Is(pow::ErrNoSuchAlgorithm)) << algo << ": " << r.error().Message();
  }
  // These ids take the longer way: FakeAuxPowForBlock sees a format other than Monero and leaves
  // the refusal to FakeParentAuxPow.
  for (int algo : {8, 15}) {
    types::Block b;
    b.Header.Version = 0x20000000 | types::AuxPowFlag;
    b.Header.SetAlgo(algo);
    b.Header.Bits = 0x207fffff;
    auto r = FakeAuxPowForBlock(b, RegtestTarget(), "REGT", 5, 1000);
    ASSERT_FALSE(r) << algo;
    EXPECT_TRUE(r.error().Is(pow::ErrNoSuchAlgorithm)) << algo << ": " << r.error().Message();
  }
}

// Only the hash values 0 and 1 would meet this target, so three tries run out in practice. Both
// search functions are covered, one by each algorithm.
TEST(FakeParentAuxPow, UnreachableTargetRunsOutOfTries) {
  const consensus::BigInt one = 1;
  for (int algo : {types::AlgoSha256d, types::AlgoKawpow}) {
    auto r = FakeParentAuxPow(algo, one, "REGT", 5, 3, SomeHash());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNoFakeSolution)) << r.error().Message();
  }
}

TEST(FakeParentAuxPow, HeightOutOfRange) {
  // The nearest values outside the range: -1, and 4294967296, one more than an unsigned 32-bit
  // field can hold.
  for (int64_t h : {int64_t{-1}, int64_t{1} << 32}) {
    auto r = FakeParentAuxPow(types::AlgoSha256d, RegtestTarget(), "REGT", h, 10, SomeHash());
    ASSERT_FALSE(r) << h;
  }
}

// The template itself is granted for Equihash; the refusal comes only when a parent is asked for.
TEST(FakeAuxPowForBlock, EquihashHasNoSyntheticParent) {
  FakeChain chain(Regtest());
  auto t = NewTemplate(chain, nullptr, types::AlgoEquihash200, true, base::Bytes{0x51});
  ASSERT_TRUE(t);
  auto r = FakeAuxPowForBlock(t->Block, t->Target, "REGT", t->Height, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoSyntheticParent));
}

// A RandomX backend that counts its hashes and answers with a fixed hash.
class FixedRandomX : public consensus::RandomXBackend {
 public:
  // A fill of 0x00 gives the number 0, which meets the regtest target at once; 0xff gives the
  // largest 256-bit number, which is above it.
  explicit FixedRandomX(uint8_t fill) { hash.fill(fill); }
  int64_t CacheBuilds() const override { return 0; }
  bool HasCache(base::ByteView) const override { return true; }
  types::Hash Hash(base::ByteView seed, base::ByteView) const override {
    // The search must hash under the regtest seed. The data to hash is ignored, so the nonce has
    // no influence on the result.
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), consensus::RegtestRandomXSeed().begin()));
    ++calls;
    return hash;
  }
  types::Hash hash{};
  // Mutable because Hash is const in the interface; tests read it and reset it between searches.
  mutable int calls = 0;
};

// Installs a backend for one scope. SetRandomXBackend hands back the previous one, and the
// destructor restores it even when a failed ASSERT leaves the test early.
class ScopedRandomX {
 public:
  explicit ScopedRandomX(std::shared_ptr<const consensus::RandomXBackend> b)
      : saved_(consensus::SetRandomXBackend(std::move(b))) {}
  ~ScopedRandomX() { consensus::SetRandomXBackend(saved_); }

 private:
  std::shared_ptr<const consensus::RandomXBackend> saved_;
};

// Has no transactions, since the search takes only the time and the hash from the block. Fixed
// fields give the same hash on each call.
types::Block RandomXBlock() {
  types::Block b;
  b.Header.Version = 0x20000000 | types::AuxPowFlag;
  b.Header.SetAlgo(types::AlgoRandomx);
  b.Header.Time = 1'800'000'000;
  b.Header.Bits = 0x207fffff;
  return b;
}

TEST(FakeAuxPowForBlock, MoneroSearchStopsAtTheFirstHit) {
  auto backend = std::make_shared<FixedRandomX>(0x00);
  ScopedRandomX scope(backend);
  const types::Block b = RandomXBlock();
  auto proof = FakeAuxPowForBlock(b, RegtestTarget(), "REGT", 5, 1000);
  ASSERT_TRUE(proof) << proof.error().Message();
  EXPECT_EQ(backend->calls, 1);
  // The first nonce tried is 0, so the result must equal a freshly built proof with nonce 0, which
  // also shows that setting the nonce changes nothing else.
  types::AuxPow want =
      consensus::BuildMoneroAuxPow(consensus::RegtestMoneroHeight, b.Header.Time, 0, "REGT",
                                   b.Hash(), consensus::RegtestRandomXSeed());
  EXPECT_EQ(*proof, want);
  EXPECT_TRUE(consensus::CheckAuxPowLink(b.Header, &*proof, Regtest()));
}

TEST(FakeAuxPowForBlock, MoneroSearchRunsOutOfTries) {
  auto backend = std::make_shared<FixedRandomX>(0xff);
  ScopedRandomX scope(backend);
  // The call count must equal tries: none for 0, and one hash per nonce for 1 and 7.
  for (uint64_t tries : {0, 1, 7}) {
    backend->calls = 0;
    auto r = FakeAuxPowForBlock(RandomXBlock(), RegtestTarget(), "REGT", 5, tries);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNoFakeSolution));
    EXPECT_EQ(backend->calls, static_cast<int>(tries));
  }
}

}  // namespace
}  // namespace quarlex::mining
