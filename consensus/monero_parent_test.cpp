#include "consensus/monero_parent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "consensus/aux_contextual.h"
#include "consensus/auxpow.h"
#include "consensus/difficulty.h"
#include "consensus/headertree.h"
#include "consensus/headertree_parent.h"
#include "consensus/monero_synthetic.h"
#include "consensus/params.h"
#include "consensus/randomx_backend.h"
#include "consensus/testutil/chain_builder.h"
#include "consensus/testutil/mutate.h"
#include "internal/base/hex.h"
#include "pow/randomx/monero.h"
#include "pow/randomx/monero_merge_mining.h"

namespace quarlex::consensus {
namespace {

namespace rx = pow::randomx;

constexpr uint64_t kTime = 1'800'000'000;

types::Hash HashOf(uint8_t first) {
  types::Hash h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(first + i);
  return h;
}

types::AuxPow Synthetic(const types::Hash& blockHash, int64_t height = RegtestMoneroHeight,
                        uint64_t timestamp = kTime,
                        const types::Hash& seed = RegtestRandomXSeed()) {
  return BuildMoneroAuxPow(height, timestamp, 0, "XMR", blockHash, seed);
}

// The miner transaction of a synthetic proof with its extra field replaced.
// The synthetic extra field is 68 bytes, after a one-byte length and before
// the one-byte RingCT type.
base::Bytes WithExtra(const base::Bytes& minerTx, const base::Bytes& extra) {
  base::Bytes tx(minerTx.begin(), minerTx.end() - 1 - 68 - 1);
  rx::AppendVarint(tx, extra.size());
  tx.insert(tx.end(), extra.begin(), extra.end());
  tx.push_back(0x00);
  return tx;
}

base::Bytes TagField(const types::Hash& root) {
  base::Bytes f(3 + root.size());
  f[0] = 0x03;
  f[1] = 33;
  std::copy(root.begin(), root.end(), f.begin() + 3);
  return f;
}

// A backend that answers every hash with a fixed value and counts calls.
class FakeBackend final : public RandomXBackend {
 public:
  explicit FakeBackend(types::Hash answer) : answer_(answer) {}
  int64_t CacheBuilds() const override { return 7; }
  bool HasCache(base::ByteView seed) const override {
    return seed.size() == 32 && seed[0] == RegtestRandomXSeed()[0];
  }
  types::Hash Hash(base::ByteView seed, base::ByteView input) const override {
    ++calls;
    lastSeed.assign(seed.begin(), seed.end());
    lastInput.assign(input.begin(), input.end());
    if (onHash) onHash();
    return answer_;
  }
  mutable std::atomic<int> calls{0};
  mutable base::Bytes lastSeed, lastInput;
  std::function<void()> onHash;

 private:
  types::Hash answer_;
};

// Installs a backend for one test and puts the previous one back.
class BackendScope {
 public:
  explicit BackendScope(std::shared_ptr<const RandomXBackend> b)
      : previous_(SetRandomXBackend(std::move(b))) {}
  ~BackendScope() { SetRandomXBackend(previous_); }

 private:
  std::shared_ptr<const RandomXBackend> previous_;
};

TEST(MoneroSynthetic, RegtestLayoutByteForByte) {
  EXPECT_EQ(base::HexEncode(RegtestRandomXSeed()),
            "e19689b64f1feba09c302a2b3e752b457626f96b93838df18653f8fad8f63c02");
  types::Hash block;
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  types::AuxPow p = Synthetic(block);
  EXPECT_EQ(p.ParentCoinbase.size(), 121u);
  EXPECT_EQ(p.ParentHeader.size(), 79u);
  EXPECT_EQ(base::HexEncode(p.ParentCoinbase),
            "02fc8db70101ffc08db7010180e0a596bb110221abb829122f5651a74c80ddb2eb44fa4184c2ba9265"
            "95a7b35c6c2869504873440121abb829122f5651a74c80ddb2eb44fa4184c2ba926595a7b35c6c2869"
            "504873032100000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f00");
  EXPECT_EQ(base::HexEncode(p.ParentHeader),
            "e19689b64f1feba09c302a2b3e752b457626f96b93838df18653f8fad8f63c0201000000101080a4a7"
            "da061f3c427b1e0de7629c2b0e43a1e2be5f8e32e2ee0526f8ad8e8a4175040288f500000000");
  EXPECT_TRUE(p.CoinbaseBranch.empty() && p.ChainBranch.empty());
  EXPECT_EQ(p.CoinbaseIndex, 0u);
  EXPECT_EQ(p.ChainIndex, 0u);
  EXPECT_EQ(std::string(p.ParentChainTag.begin(), p.ParentChainTag.end()),
            std::string("XMR\0\0\0\0\0", 8));

  auto parsed = moneroParse(p);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  // Header blob 43 bytes, then the tree root and a one-byte count.
  EXPECT_EQ(parsed->Header.Raw.size(), 43u);
  EXPECT_EQ(parsed->HashingBlob.size(), 43u + 32 + 1);
  EXPECT_EQ(parsed->Tx.Height, 3'000'000u);

  // A tag longer than 8 bytes is cut.
  p = BuildMoneroAuxPow(1, kTime, 0, "LONGTAGNAME", block, RegtestRandomXSeed());
  EXPECT_EQ(std::string(p.ParentChainTag.begin(), p.ParentChainTag.end()), "LONGTAGN");
}

TEST(MoneroParent, SyntheticProofPassesLinkAndInfo) {
  const Params reg = RegTestParams();
  const types::Hash block = HashOf(40);
  types::AuxPow p = Synthetic(block);
  const ParentVerifier& v = moneroParent();
  ASSERT_TRUE(v.CheckLink(types::AlgoRandomx, p, block, reg.AuxIDs()).has_value());
  EXPECT_EQ(v.Format(), types::FormatMonero);
  EXPECT_EQ(ParentVerifierFor(types::FormatMonero), &v);

  const ParentData d = ParentInfo(&p, types::AlgoRandomx);
  EXPECT_EQ(d.Height, 3'000'000);
  EXPECT_EQ(rx::SeedHeight(static_cast<uint64_t>(d.Height)), 2'998'272u);
  EXPECT_FALSE(d.Hash.IsZero());
  EXPECT_FALSE(d.PrevHash.IsZero());

  // The nonce is the last 4 bytes; the link stays valid, the block id moves.
  const base::Bytes before = p.ParentHeader;
  SetMoneroNonce(p, 0x01020304);
  ASSERT_EQ(p.ParentHeader.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end() - 4, p.ParentHeader.begin()));
  EXPECT_EQ(base::HexEncode(base::ByteView(p.ParentHeader).last(4)), "04030201");
  EXPECT_TRUE(v.CheckLink(types::AlgoRandomx, p, block, reg.AuxIDs()).has_value());
  const ParentData moved = ParentInfo(&p, types::AlgoRandomx);
  EXPECT_NE(moved.Hash, d.Hash);
  EXPECT_EQ(moved.PrevHash, d.PrevHash);

  // Another block's hash is not under the tag's root.
  auto s = v.CheckLink(types::AlgoRandomx, p, HashOf(41), reg.AuxIDs());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrAuxRootPosition));
}

TEST(MoneroParent, LinkErrors) {
  const Params reg = RegTestParams();
  const types::Hash block = HashOf(40);
  const types::AuxPow good = Synthetic(block);
  const types::Hash other = HashOf(90);

  struct Case {
    const char* name;
    std::function<void(types::AuxPow&)> edit;
    const base::Error* want;
    std::string text;  // empty: only the identity is checked
  };
  const Case cases[] = {
      {"36-byte header", [](types::AuxPow& p) { p.ParentHeader.resize(36); }, &ErrAuxParentHeader,
       "auxpow: bad parent header length: monero proof header 36 bytes"},
      {"113-byte header", [](types::AuxPow& p) { p.ParentHeader.resize(113); }, &ErrAuxParentHeader,
       "auxpow: bad parent header length: monero proof header 113 bytes"},
      {"major version 11", [](types::AuxPow& p) { p.ParentHeader[36] = 11; }, &ErrAuxParentHeader,
       "auxpow: bad parent header length: monero major version 11 (RandomX needs >= 12)"},
      {"header blob cut inside the previous id",
       [](types::AuxPow& p) { p.ParentHeader.resize(60); }, &ErrAuxParentHeader, ""},
      {"byte after the miner tx", [](types::AuxPow& p) { p.ParentCoinbase.push_back(0); },
       &ErrAuxParentHeader, ""},
      {"miner tx too large", [](types::AuxPow& p) { p.ParentCoinbase.resize(65537); },
       &ErrAuxParentCoinbase, "auxpow: bad parent coinbase: miner tx too large"},
      {"tree branch of 33", [](types::AuxPow& p) { p.CoinbaseBranch.assign(33, types::Hash{}); },
       &ErrAuxCoinbaseBranch,
       "auxpow: coinbase merkle branch does not match parent merkle root: tree branch too long"},
      {"unreadable miner tx", [](types::AuxPow& p) { p.ParentCoinbase = {0x02}; },
       &ErrAuxParentCoinbase, ""},
      {"tx count 0", [](types::AuxPow& p) { p.ParentHeader[32] = 0; }, &ErrAuxCoinbaseBranch, ""},
      {"tx count 2 without a branch", [](types::AuxPow& p) { p.ParentHeader[32] = 2; },
       &ErrAuxCoinbaseBranch, ""},
      {"chain branch of 9", [](types::AuxPow& p) { p.ChainBranch.assign(9, types::Hash{}); },
       &ErrAuxChainBranch, "auxpow: chain merkle branch too long"},
      {"no merge-mining tag",
       [](types::AuxPow& p) {
         base::Bytes extra(33, 0x55);
         extra[0] = 0x01;
         p.ParentCoinbase = WithExtra(p.ParentCoinbase, extra);
       },
       &ErrAuxMagicMissing, "auxpow: merged mining magic missing"},
      {"two merge-mining tags",
       [&](types::AuxPow& p) {
         base::Bytes extra = TagField(block);
         const base::Bytes second = TagField(other);
         extra.insert(extra.end(), second.begin(), second.end());
         p.ParentCoinbase = WithExtra(p.ParentCoinbase, extra);
       },
       &ErrAuxMagicMultiple, "auxpow: multiple merged mining magics"},
      {"malformed tag payload",
       [&](types::AuxPow& p) {
         base::Bytes extra = TagField(block);
         extra[1] = 32;
         extra.pop_back();
         p.ParentCoinbase = WithExtra(p.ParentCoinbase, extra);
       },
       &ErrAuxParentCoinbase, ""},
      {"slot 1 of one chain", [](types::AuxPow& p) { p.ChainIndex = 1; }, &ErrAuxChainIndex,
       "auxpow: wrong chain index"},
      {"tag rooted at another hash",
       [&](types::AuxPow& p) { p.ParentCoinbase = WithExtra(p.ParentCoinbase, TagField(other)); },
       &ErrAuxRootPosition, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::AuxPow p = good;
    c.edit(p);
    auto s = moneroParent().CheckLink(types::AlgoRandomx, p, block, reg.AuxIDs());
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(*c.want)) << s.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(s.error().Message(), c.text);
    }
    // Info reports nothing of a parent that does not parse.
    if (c.want == &ErrAuxParentHeader || c.want == &ErrAuxCoinbaseBranch ||
        std::string(c.name) == "unreadable miner tx") {
      EXPECT_EQ(ParentInfo(&p, types::AlgoRandomx).Height, -1);
    }
  }

  // The frame refuses a chain branch of 31 before the verifier is asked.
  types::AuxPow p = good;
  p.ChainBranch.assign(31, types::Hash{});
  auto r = checkAuxLink(types::AlgoRandomx, p, block, reg.AuxIDs());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrAuxChainBranch));
}

// A miner transaction height of 2^63 or more is refused, never read as a
// negative height.
TEST(MoneroParent, HeightsFromTwoToTheSixtyThreeAreRefused) {
  const Params reg = RegTestParams();
  const types::Hash block = HashOf(40);
  for (const uint64_t height : {uint64_t{1} << 63, std::numeric_limits<uint64_t>::max(),
                                uint64_t(std::numeric_limits<int64_t>::max())}) {
    SCOPED_TRACE(height);
    types::AuxPow p = Synthetic(block, 1);
    // Height 1 is the one-byte varint at offset 4 of the synthetic miner tx.
    ASSERT_EQ(p.ParentCoinbase[4], 0x01);
    base::Bytes varint;
    rx::AppendVarint(varint, height);
    p.ParentCoinbase.erase(p.ParentCoinbase.begin() + 4);
    p.ParentCoinbase.insert(p.ParentCoinbase.begin() + 4, varint.begin(), varint.end());

    auto link = moneroParent().CheckLink(types::AlgoRandomx, p, block, reg.AuxIDs());
    auto info = moneroSeedInfo(p);
    if (height > uint64_t(std::numeric_limits<int64_t>::max())) {
      ASSERT_FALSE(link.has_value());
      EXPECT_TRUE(link.error().Is(ErrAuxParentCoinbase));
      EXPECT_EQ(link.error().Message(), "auxpow: bad parent coinbase: miner tx height " +
                                            std::to_string(height) + " out of range");
      ASSERT_FALSE(info.has_value());
      EXPECT_TRUE(info.error().Is(ErrAuxParentCoinbase));
      EXPECT_EQ(ParentInfo(&p, types::AlgoRandomx).Height, -1);
    } else {
      EXPECT_TRUE(link.has_value()) << link.error().Message();
      EXPECT_EQ(ParentInfo(&p, types::AlgoRandomx).Height, std::numeric_limits<int64_t>::max());
    }
  }
}

TEST(MoneroParent, PowThroughMemoAndBackend) {
  const types::Hash block = HashOf(50);
  const types::AuxPow p = Synthetic(block);
  types::Hash answer{};
  answer[0] = 0xe8;  // 1000 little-endian
  answer[1] = 0x03;
  auto fake = std::make_shared<FakeBackend>(answer);
  BackendScope scope(fake);

  // The same proof against two targets hashes once.
  EXPECT_TRUE(moneroParent().CheckPow(types::AlgoRandomx, p, BigInt(1000)).has_value());
  auto s = moneroParent().CheckPow(types::AlgoRandomx, p, BigInt(999));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrParentPow));
  EXPECT_EQ(s.error().Message(), ErrParentPow.Message());
  EXPECT_EQ(fake->calls, 1);
  auto parsed = moneroParse(p);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(fake->lastSeed, base::Bytes(RegtestRandomXSeed().begin(), RegtestRandomXSeed().end()));
  EXPECT_EQ(fake->lastInput, parsed->HashingBlob);

  // MoneroPowHash skips the memo.
  auto h = MoneroPowHash(p);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, answer);
  EXPECT_EQ(fake->calls, 2);

  // A parent that does not parse never reaches the backend.
  types::AuxPow bad = p;
  bad.ParentHeader.resize(36);
  EXPECT_TRUE(moneroParent()
                  .CheckPow(types::AlgoRandomx, bad, BigInt(1000))
                  .error()
                  .Is(ErrAuxParentHeader));
  EXPECT_FALSE(MoneroPowHash(bad).has_value());
  EXPECT_EQ(fake->calls, 2);

  EXPECT_EQ(RandomXCacheBuilds(), 7);
  EXPECT_TRUE(RandomXHasCache(RegtestRandomXSeed()));
  EXPECT_FALSE(RandomXHasCache(HashOf(1)));
}

// A backend may take its time, and other threads may swap the backend
// meanwhile: the holder's lock is not held while a hash runs.
TEST(MoneroParent, HolderLockNotHeldWhileHashing) {
  auto fake = std::make_shared<FakeBackend>(types::Hash{});
  BackendScope scope(fake);
  std::atomic<bool> swapped{false};
  fake->onHash = [&] {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    std::thread([done] {
      SetRandomXBackend(randomXBackend());
      done->set_value();
    }).detach();
    swapped = fut.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  ASSERT_TRUE(MoneroPowHash(Synthetic(HashOf(60))).has_value());
  EXPECT_TRUE(swapped);
}

TEST(MoneroParent, SeedKeyAndRecordedFields) {
  types::Block b;
  b.Header.Version = 0x20000000 | types::AuxPowFlag;
  b.Header.SetAlgo(types::AlgoRandomx);
  const types::Hash seed = HashOf(7);
  b.AuxPow = Synthetic(HashOf(1), RegtestMoneroHeight, kTime, seed);
  auto k = MoneroSeedKey(b);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, seed);

  // What the header tree records, with the proof at hand or replayed from
  // the store.
  const ProofParent r = ReadProofParent(&*b.AuxPow, types::AlgoRandomx);
  EXPECT_EQ(r.Seed, seed);
  EXPECT_EQ(r.Height, RegtestMoneroHeight);
  EXPECT_EQ(r.Hash, ParentInfo(&*b.AuxPow, types::AlgoRandomx).Hash);
  EXPECT_TRUE(ReadProofParent(&*b.AuxPow, types::AlgoSha256d).Seed.IsZero());

  types::Block notRandomX = b;
  notRandomX.Header.SetAlgo(types::AlgoSha256d);
  EXPECT_FALSE(MoneroSeedKey(notRandomX).has_value());
  types::Block unflagged = b;
  unflagged.Header.Version = 0x20000000;
  unflagged.Header.SetAlgo(types::AlgoRandomx);
  EXPECT_FALSE(MoneroSeedKey(unflagged).has_value());
  types::Block short36 = b;
  short36.AuxPow->ParentHeader.resize(36);
  auto e = MoneroSeedKey(short36);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Is(ErrAuxParentHeader));
  EXPECT_TRUE(ReadProofParent(&*short36.AuxPow, types::AlgoRandomx).Seed.IsZero());
}

// --- The seed rule ---------------------------------------------------------

struct SeedChain {
  const Params params = RegTestParams();
  testutil::ChainBuilder chain{params};

  // A merge-mined randomx node with the recorded parent height and seed.
  BlockIndex* AddRandomX(int64_t moneroHeight, const types::Hash& seed) {
    testutil::BlockPlan s = testutil::OfAlgo(types::AlgoRandomx);
    s.auxpow = true;
    BlockIndex* n = chain.Add(s);
    n->SetParentFields(n->ParentTag(), n->ParentHash(), moneroHeight, seed);
    return n;
  }
  void AddOther(int count) {
    const int algos[] = {types::AlgoSha256d, types::AlgoScrypt};
    chain.Extend(algos, count, 60);
  }
};

// A randomx block on top of parent whose proof has the given Monero height,
// seed and timestamp (the block's own time when unset).
types::Block RandomXBlock(const BlockIndex& parent, uint64_t moneroHeight, const types::Hash& seed,
                          uint32_t time, std::optional<uint64_t> parentTime = std::nullopt) {
  types::Block b;
  b.Header.Version = 0x20000000 | types::AuxPowFlag;
  b.Header.SetAlgo(types::AlgoRandomx);
  b.Header.PrevBlock = parent.Hash;
  b.Header.Time = time;
  b.AuxPow =
      Synthetic(HashOf(3), static_cast<int64_t>(moneroHeight), parentTime.value_or(time), seed);
  return b;
}

base::Status Check(const types::Block& b, const BlockIndex* parent) {
  return CheckAuxContextual(b, b.AuxPow ? &*b.AuxPow : nullptr, parent);
}

TEST(MoneroSeedRule, AgainstLastRecordedBlock) {
  const uint64_t g = 2'998'272;  // seed height of Monero height 3,000,000
  const types::Hash kOld = HashOf(10), kCur = HashOf(20), kNew = HashOf(30);
  SeedChain c;
  c.AddOther(3);
  c.AddRandomX(static_cast<int64_t>(g - 2048 + 100), kOld);  // one epoch back
  c.AddOther(2);
  c.AddRandomX(static_cast<int64_t>(g + 65), kCur);   // the first of epoch g
  c.AddRandomX(3'000'000, kCur);                      // the one that decides
  c.AddRandomX(-1, types::Hash{});                    // no recorded height: passed over
  c.chain.Add(testutil::OfAlgo(types::AlgoRandomx));  // not merge-mined: passed over
  c.AddOther(2);
  const BlockIndex* tip = c.chain.Last();
  const uint32_t t = tip->Header.Time + 60;

  struct {
    const char* name;
    uint64_t seedHeight;
    types::Hash key;
    const char* text;  // null: passes
  } cases[] = {
      {"same epoch, same key", g, kCur, nullptr},
      {"same epoch, another key", g, kNew,
       "auxpow: randomx seed key / epoch not allowed on this branch: epoch 2998272 already uses "
       "another key"},
      {"next epoch, any key", g + 2048, kNew, nullptr},
      {"one epoch back with its key", g - 2048, kOld, nullptr},
      {"one epoch back with the current key", g - 2048, kCur,
       "auxpow: randomx seed key / epoch not allowed on this branch: epoch 2996224 (last recorded "
       "2998272)"},
      {"two epochs ahead", g + 4096, kCur,
       "auxpow: randomx seed key / epoch not allowed on this branch: epoch 3002368 (last recorded "
       "2998272)"},
      {"two epochs back", g - 4096, kOld,
       "auxpow: randomx seed key / epoch not allowed on this branch: epoch 2994176 (last recorded "
       "2998272)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = Check(RandomXBlock(*tip, tc.seedHeight + 65, tc.key, t), tip);
    if (tc.text == nullptr) {
      EXPECT_TRUE(s.has_value()) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(ErrAuxRandomXSeed));
    EXPECT_EQ(s.error().Message(), tc.text);
  }
}

// One epoch back is judged by the most recent block below the last recorded
// epoch, not by any older one.
TEST(MoneroSeedRule, OneEpochBackNeedsTheNearestEarlierEpoch) {
  const uint64_t g = 2'998'272;
  const types::Hash kOld = HashOf(10), kOlder = HashOf(11), kCur = HashOf(20);
  SeedChain c;
  c.AddRandomX(static_cast<int64_t>(g - 4096 + 65), kOlder);
  c.AddRandomX(static_cast<int64_t>(g - 2048 + 65), kOld);
  c.AddRandomX(static_cast<int64_t>(g - 2048 + 70), kOlder);  // the epoch's latest key
  c.AddRandomX(static_cast<int64_t>(g + 65), kCur);
  const BlockIndex* tip = c.chain.Last();
  const uint32_t t = tip->Header.Time + 60;
  EXPECT_TRUE(Check(RandomXBlock(*tip, g - 2048 + 65, kOlder, t), tip).has_value());
  EXPECT_FALSE(Check(RandomXBlock(*tip, g - 2048 + 65, kOld, t), tip).has_value());

  // Without any block in the epoch before, one epoch back fails.
  SeedChain d;
  d.AddRandomX(static_cast<int64_t>(g - 4096 + 65), kOld);
  d.AddRandomX(static_cast<int64_t>(g + 65), kCur);
  tip = d.chain.Last();
  EXPECT_TRUE(Check(RandomXBlock(*tip, g - 2048 + 65, kOld, t), tip).error().Is(ErrAuxRandomXSeed));
}

TEST(MoneroSeedRule, TimeWindowAndRealTimeBound) {
  SeedChain c;
  c.AddOther(2);
  const BlockIndex* tip = c.chain.Last();
  const uint32_t t = static_cast<uint32_t>(kTime);
  const types::Hash k = HashOf(5);

  struct {
    const char* name;
    uint64_t parentTime;
    const char* text;
  } times[] = {
      {"+7200", kTime + 7200, nullptr},
      {"-7200", kTime - 7200, nullptr},
      {"+7201", kTime + 7201,
       "auxpow: parent timestamp too far from the block time: parent 1800007201, block 1800000000"},
      {"-7201", kTime - 7201,
       "auxpow: parent timestamp too far from the block time: parent 1799992799, block 1800000000"},
      {"largest timestamp", std::numeric_limits<uint64_t>::max(),
       "auxpow: parent timestamp too far from the block time: parent 18446744073709551615, block "
       "1800000000"},
  };
  for (const auto& tc : times) {
    SCOPED_TRACE(tc.name);
    auto s = Check(RandomXBlock(*tip, 3'000'000, k, t, tc.parentTime), tip);
    if (tc.text == nullptr) {
      EXPECT_TRUE(s.has_value()) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(ErrAuxParentTime));
    EXPECT_EQ(s.error().Message(), tc.text);
  }

  // The highest plausible Monero height: 3,830,036 at 1,797,441,100, one
  // block per 120 s after; never less before it.
  EXPECT_EQ(moneroMaxHeight(1'797'441'100), 3'830'036u);
  EXPECT_EQ(moneroMaxHeight(0), 3'830'036u);
  EXPECT_EQ(moneroMaxHeight(1'797'441'100 + 1772 * 120), 3'831'808u);
  const uint64_t s = 3'831'808;  // the first seed height above 3,830,036
  auto early = Check(RandomXBlock(*tip, s + 65, k, 1'797'441'100), tip);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(),
            "auxpow: randomx seed key / epoch not allowed on this branch: epoch 3831808 ahead of "
            "real time (max parent height 3830036)");
  EXPECT_TRUE(Check(RandomXBlock(*tip, s + 65, k, 1'797'441'100 + 1772 * 120), tip).has_value());

  // Without earlier randomx blocks any key and epoch within the bounds pass.
  EXPECT_TRUE(Check(RandomXBlock(*tip, 100, HashOf(9), t), tip).has_value());

  // An unreadable proof fails with its reader's error.
  types::Block b = RandomXBlock(*tip, 3'000'000, k, t);
  b.AuxPow->ParentHeader.resize(36);
  EXPECT_TRUE(Check(b, tip).error().Is(ErrAuxParentHeader));
}

// The header tree after a restart: a randomx header replayed from the store
// with its proof gets the fields it got when it arrived, and the next block
// of the epoch is judged alike. Replayed without its proof, its seed would be
// zero and that honest block refused.
TEST(MoneroSeedRule, HeaderTreeReplayWithTheStoredProof) {
  BackendScope meets(std::make_shared<FakeBackend>(types::Hash{}));  // hash 0 meets any target
  const Params reg = RegTestParams();
  const types::Hash key = HashOf(33);
  Chain live(reg), restarted(reg), withoutProofs(reg);

  types::Header h;
  h.Version = 0x20000000 | types::AuxPowFlag;
  h.SetAlgo(types::AlgoRandomx);
  h.PrevBlock = live.Genesis()->Hash;
  h.Time = live.Genesis()->Header.Time + 60;
  h.Bits = NextBits(live.Genesis(), types::AlgoRandomx, reg);
  const types::AuxPow proof = Synthetic(h.Hash(), RegtestMoneroHeight, h.Time, key);

  HeaderResult arrived = live.AcceptHeader(h, &proof, h.Time);
  ASSERT_TRUE(arrived.ok()) << arrived.Err.error().Message();
  HeaderResult replayed = restarted.AcceptStoredHeader(h, &proof);
  ASSERT_TRUE(replayed.ok());
  const BlockIndex* bare = withoutProofs.AcceptStoredHeader(h, nullptr).Node;
  ASSERT_NE(bare, nullptr);

  EXPECT_EQ(arrived.Node->ParentSeed(), key);
  EXPECT_EQ(replayed.Node->ParentSeed(), key);
  EXPECT_EQ(replayed.Node->ParentHeight(), arrived.Node->ParentHeight());
  EXPECT_EQ(replayed.Node->ParentHash(), arrived.Node->ParentHash());
  EXPECT_EQ(replayed.Node->ParentTag(), arrived.Node->ParentTag());

  const types::Block next = RandomXBlock(*arrived.Node, 3'000'100, key, h.Time + 60);
  EXPECT_TRUE(Check(next, arrived.Node).has_value());
  EXPECT_TRUE(Check(next, replayed.Node).has_value());
  // Restored from the block record alone (height, no seed), the node would
  // refuse the block a running node accepts.
  ProofParent heightOnly = ReadProofParent(&proof, types::AlgoRandomx);
  heightOnly.Seed = types::Hash{};
  ASSERT_TRUE(withoutProofs.RestoreParentFields(bare, proof.ParentChainTag, heightOnly));
  EXPECT_TRUE(Check(next, bare).error().Is(ErrAuxRandomXSeed));
}

// Random edits of a Monero proof whose two trees are not trivial (three
// transactions, four merge-mined chains), judged through the full check of a
// merge-mined header and the seed reader: nothing crashes or reads out of
// bounds, and a variant that passes the full check also passes the link
// check.
TEST(MoneroParent, CorruptedProofsAreJudgedSafely) {
  const Params reg = RegTestParams();
  auto fake = std::make_shared<FakeBackend>(types::Hash{});  // meets every target
  BackendScope scope(fake);
  types::Header h;
  h.Version = 0x20000000 | types::AuxPowFlag;
  h.SetAlgo(types::AlgoRandomx);
  h.Time = kTime;
  h.Bits = 0x207fffff;
  const types::Hash block = h.Hash();

  types::AuxPow good = Synthetic(block);
  // Four chains with nonce 5: this block at its slot, three other leaves.
  const rx::Hash32 chainID = reg.AuxIDs().MoneroChainID;
  const uint32_t slot = rx::AuxSlot(chainID, 5, 4);
  std::array<rx::Hash32, 4> leaves = {HashOf(1), HashOf(2), HashOf(3), HashOf(4)};
  leaves[slot] = block;
  const rx::Hash32 pair0 = rx::hashPair(leaves[0], leaves[1]);
  const rx::Hash32 pair1 = rx::hashPair(leaves[2], leaves[3]);
  const rx::Hash32 auxRoot = rx::hashPair(pair0, pair1);
  good.ChainBranch = {types::Hash{leaves[slot ^ 1]}, types::Hash{slot < 2 ? pair1 : pair0}};
  good.ChainIndex = slot;
  base::Bytes extra(33, 0x77);
  extra[0] = 0x01;
  extra.push_back(0x03);
  base::Bytes payload;
  rx::AppendVarint(payload, rx::EncodeMergeMiningParams(4, 5));
  payload.insert(payload.end(), auxRoot.begin(), auxRoot.end());
  rx::AppendVarint(extra, payload.size());
  extra.insert(extra.end(), payload.begin(), payload.end());
  good.ParentCoinbase = WithExtra(good.ParentCoinbase, extra);
  // Three transactions: the miner transaction stays alone on the first
  // level, so its branch is the hash of the other two.
  good.ParentHeader[32] = 3;
  good.CoinbaseBranch = {types::Hash{rx::hashPair(HashOf(5), HashOf(6))}};
  ASSERT_TRUE(CheckAuxPowHeader(h, &good, reg).has_value());

  int links = 0;
  testutil::ForEachMutatedProof(good, 3000, 0x6d6f6e65, [&](const types::AuxPow& p) {
    const bool full = CheckAuxPowHeader(h, &p, reg).has_value();
    const bool link = CheckAuxPowLink(h, &p, reg).has_value();
    EXPECT_TRUE(!full || link);
    links += link;
    (void)ParentInfo(&p, types::AlgoRandomx);
    (void)moneroSeedInfo(p);
  });
  EXPECT_GT(links, 0) << "some variants keep the link (the nonce and the tag are outside it)";
}

}  // namespace
}  // namespace quarlex::consensus
