/*
 * Exercises the RandomX admission policy without a real chain or cache. The classification test
 * reads fakeView, a small in-memory header tree with a settable list of cached seeds. The bucket
 * and deferral tests drive one rxPolicy through policyFixture, whose clock moves just when a test
 * changes `now`, so refill and expiry times are exact to the second. Blocks come from rxBlock and
 * differ mainly by nonce, which lets hashOf recompute a block's hash later to compare it with the
 * deferred list. State carries over between the steps of a test, so their order matters.
 */
#include "node/chain/randomx_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/types/algo.h"

namespace quarlex::types {
// Hashes print in their text form in test failures.
void PrintTo(const Hash& h, std::ostream* os) { *os << h.String(); }
}  // namespace quarlex::types

namespace quarlex::chain {
namespace {

using consensus::BlockIndex;

// A block whose proof names `seed` in its first 32 parent-header bytes; an
// empty parent header stands for an unreadable seed.
types::Block rxBlock(const types::Hash& prev, uint32_t nonce, uint8_t seedByte = 1,
                     int algo = types::AlgoRandomx, bool flag = true, bool proof = true) {
  // The defaults make a complete merge-mined block, and each argument removes or changes one part
  // of it. With seedByte 0 the proof is present but its parent header stays empty, which SeedKey
  // answers with an error.
  types::Block b;
  b.Header.SetAlgo(algo);
  if (flag) b.Header.Version |= types::AuxPowFlag;
  b.Header.PrevBlock = prev;
  b.Header.Nonce = nonce;
  if (proof) {
    b.AuxPow.emplace();
    if (seedByte != 0) b.AuxPow->ParentHeader.assign(32, seedByte);
  }
  return b;
}

types::Hash seedOf(uint8_t v) {
  types::Hash h;
  h.fill(v);
  return h;
}

// A header tree of genesis with three children: the applied tip, the best
// header (ahead of the applied tip during a download) and a side block; plus
// an invalid child of genesis.
class fakeView : public randomXView {
 public:
  // The children share a parent and all other header fields, so the nonces 1 to 4 are what give
  // them different hashes and separate entries in nodes_.
  fakeView() {
    genesis = add(types::Header{}, nullptr);
    tip = add(header(genesis, 1), genesis);
    best = add(header(genesis, 2), genesis);
    side = add(header(genesis, 3), genesis);
    bad = add(header(genesis, 4), genesis);
    bad->status |= consensus::StatusInvalid;
  }

  // Reads the proof without testing that there is one, so a block built with proof = false must
  // not get here. Classification has to rule such blocks out first.
  base::Result<types::Hash> SeedKey(const types::Block& block) const override {
    const auto& ph = block.AuxPow->ParentHeader;
    if (ph.size() < 32) return base::Fail("monero: no seed");
    types::Hash h;
    std::copy_n(ph.begin(), 32, h.begin());
    return h;
  }
  bool HasCache(const types::Hash& seed) const override { return cached.contains(seed); }
  const BlockIndex* Get(const types::Hash& hash) const override {
    auto it = nodes_.find(hash);
    return it == nodes_.end() ? nullptr : it->second;
  }
  const BlockIndex* AppliedTip() const override { return tip; }
  const BlockIndex* BestHeader() const override { return best; }

  // Adds the block's header to the tree with the given status bits.
  BlockIndex* know(const types::Block& b, uint8_t status) {
    // The parent must already be in the tree, otherwise at() throws. The status replaces the
    // StatusHaveData that add() sets, so passing 0 gives a header whose block data is not stored.
    auto* n = add(b.Header, nodes_.at(b.Header.PrevBlock));
    n->status = status;
    return n;
  }

  std::set<types::Hash> cached;
  BlockIndex* genesis;
  BlockIndex* tip;
  BlockIndex* best;
  BlockIndex* side;
  BlockIndex* bad;

 private:
  static types::Header header(const BlockIndex* parent, uint32_t nonce) {
    types::Header h;
    h.PrevBlock = parent->Hash;
    h.Nonce = nonce;
    return h;
  }
  BlockIndex* add(const types::Header& h, BlockIndex* parent) {
    // Nodes are held by pointer so that their addresses survive growth of the vector; nodes_, the
    // public members and the children's parent links all point at them.
    auto& n = arena_.emplace_back(std::make_unique<BlockIndex>(h, parent));
    n->status = consensus::StatusHaveData;
    nodes_[n->Hash] = n.get();
    return n.get();
  }
  std::vector<std::unique_ptr<BlockIndex>> arena_;
  std::map<types::Hash, BlockIndex*> nodes_;
};

TEST(RandomXClass, Text) {
  EXPECT_EQ(RandomXNone.String(), "none");
  EXPECT_EQ(RandomXCached.String(), "cached");
  EXPECT_EQ(RandomXBestChain.String(), "best-chain");
  EXPECT_EQ(RandomXSideBranch.String(), "side-branch");
  // Values just outside the range 0 to 3 must fall through to the default text on both sides.
  EXPECT_EQ(RandomXClass(4).String(), "unknown");
  EXPECT_EQ(RandomXClass(-1).String(), "unknown");
}

TEST(ClassifyRandomX, Table) {
  fakeView v;
  const types::Hash unknownParent = seedOf(0xEE);
  // Nonces 50 to 52 keep these three blocks apart from the ones built inside the table. All have a
  // valid parent, so their own status alone decides the result.
  types::Block stored = rxBlock(v.side->Hash, 50);
  v.know(stored, consensus::StatusHaveData);
  types::Block invalid = rxBlock(v.side->Hash, 51);
  v.know(invalid, consensus::StatusInvalid);
  types::Block headerOnly = rxBlock(v.side->Hash, 52);
  v.know(headerOnly, 0);
  // Seed 9 is used by one case, whose parent is unknown. It is still classed as cached, which
  // shows that the cache lookup comes before the parent checks.
  v.cached.insert(seedOf(9));

  struct Case {
    const char* name;
    types::Block block;
    RandomXClass want;
    bool keyRead;
  };
  // The first four cases end before a key is known and must return a zero seed. The later ones
  // must return the key even when the class is none, since the key was read before the block and
  // its parent were looked up.
  const Case cases[] = {
      {"x11 with flag", rxBlock(v.side->Hash, 1, 1, types::AlgoX11), RandomXNone, false},
      {"randomx without flag", rxBlock(v.side->Hash, 2, 1, types::AlgoRandomx, false), RandomXNone,
       false},
      {"flag without proof", rxBlock(v.side->Hash, 3, 1, types::AlgoRandomx, true, false),
       RandomXNone, false},
      {"seed unreadable", rxBlock(v.side->Hash, 4, 0), RandomXNone, false},
      {"cached, parent missing", rxBlock(unknownParent, 5, 9), RandomXCached, true},
      {"already stored", stored, RandomXNone, true},
      {"known invalid", invalid, RandomXNone, true},
      {"header known without data", headerOnly, RandomXSideBranch, true},
      {"parent missing", rxBlock(unknownParent, 6), RandomXNone, true},
      {"parent invalid", rxBlock(v.bad->Hash, 7), RandomXNone, true},
      {"parent is the applied tip", rxBlock(v.tip->Hash, 8), RandomXBestChain, true},
      {"parent is the best header", rxBlock(v.best->Hash, 9), RandomXBestChain, true},
      {"parent elsewhere", rxBlock(v.side->Hash, 10), RandomXSideBranch, true},
  };
  for (const auto& c : cases) {
    auto got = classifyRandomX(c.block, v);
    EXPECT_EQ(got.Class, c.want) << c.name << ": " << got.Class.String();
    // SeedKey is called just for cases that expect a key: the conditional skips it for the block
    // without a proof, where it would read an empty optional.
    const types::Hash wantKey = c.keyRead ? v.SeedKey(c.block).value() : types::Hash{};
    EXPECT_EQ(got.Seed, wantKey) << c.name;
  }
}

// A policy driven by a fake clock; cheap checks pass unless told otherwise.
struct policyFixture : ::testing::Test {
  base::Result<bool> admit(RandomXClass cls, uint32_t nonce, bool checksPass = true) {
    // Uses the same zero parent and default seed as hashOf, so equal nonces give equal hashes. The
    // class is passed in directly, so neither parent nor seed has to exist anywhere.
    types::Block b = rxBlock(types::Hash{}, nonce);
    ++checkCalls;
    return rx.admit(cls, b, b.Hash(), now, [&]() -> base::Status {
      // Counts actual runs of the callback, which shows whether admit consulted the cheap checks
      // at all.
      ++checksRun;
      if (checksPass) return base::Ok();
      return base::Fail("block: bad bits");
    });
  }
  void defer(uint32_t nonce) {
    types::Block b = rxBlock(types::Hash{}, nonce);
    rx.push(b, now, b.Hash());
  }
  std::vector<types::Hash> deferredHashes() const {
    std::vector<types::Hash> out;
    for (const auto& d : rx.deferred) out.push_back(d.hash);
    return out;
  }
  static types::Hash hashOf(uint32_t nonce) { return rxBlock(types::Hash{}, nonce).Hash(); }

  rxPolicy rx;
  int64_t now = 1'700'000'000;
  int checkCalls = 0;
  int checksRun = 0;
};

TEST_F(policyFixture, SideBranchBucket) {
  const int64_t t0 = now;
  // The first use fills the bucket to 2 and starts its period at t0. This take leaves 1, and the
  // one at t0 + 10 leaves 0 without moving the period.
  ASSERT_EQ(admit(RandomXSideBranch, 1), true);
  now = t0 + 10;
  ASSERT_EQ(admit(RandomXSideBranch, 2), true);
  // 599 seconds is one short of a full period, so nothing has been earned and the block is
  // deferred.
  now = t0 + 599;
  auto third = admit(RandomXSideBranch, 3);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrRandomXDeferred));
  EXPECT_EQ(deferredHashes(), std::vector{hashOf(3)});
  // The token taken at t0 from the full bucket is back at t0 + 600.
  now = t0 + 600;
  EXPECT_EQ(admit(RandomXSideBranch, 4), true);
  auto fifth = admit(RandomXSideBranch, 5);
  EXPECT_FALSE(fifth);
  // Blocks 1, 2 and 4 were admitted; 3 and 5 were deferred.
  EXPECT_EQ(rx.stats.SideBranchBuilds, 3);
  EXPECT_EQ(rx.stats.DeferredTotal, 2);
}

TEST_F(policyFixture, RefillCarriesPartialPeriodsUntilFull) {
  ASSERT_TRUE(rx.take(now));
  ASSERT_TRUE(rx.take(now));
  const int64_t t0 = now;
  // 900 / 600 gives one whole token, and lastRefill advances by 600 rather than to the present.
  // Setting it to t0 + 900 would lose the 300 seconds already waited.
  rx.refill(t0 + 900);  // one token; 300 s carry over
  EXPECT_EQ(rx.tokens, 1);
  EXPECT_EQ(rx.lastRefill, t0 + 600);
  rx.refill(t0 + 1200);  // full: the period restarts
  EXPECT_EQ(rx.tokens, 2);
  EXPECT_EQ(rx.lastRefill, t0 + 1200);
  // While the bucket is full, idle time is not saved up: lastRefill follows the clock, so 3800
  // seconds here earn no credit towards a later token.
  rx.refill(t0 + 5000);
  EXPECT_EQ(rx.lastRefill, t0 + 5000);
  // A clock that steps back earns nothing.
  ASSERT_TRUE(rx.take(t0 + 5000));
  rx.refill(t0);
  // One token is left from the take, and lastRefill must not move back, or the same seconds would
  // be counted again when the clock recovers.
  EXPECT_EQ(rx.tokens, 1);
  EXPECT_EQ(rx.lastRefill, t0 + 5000);
}

TEST_F(policyFixture, RefillAtExtremeClockValues) {
  // The distance from here to INT64_MAX does not fit in an int64_t, so a plain signed subtraction
  // would overflow. The start is nonzero because 0 marks a bucket that was never used.
  rx.lastRefill = INT64_MIN + 1;
  rx.tokens = 0;
  rx.refill(INT64_MAX);
  EXPECT_EQ(rx.tokens, 2);
  EXPECT_EQ(rx.lastRefill, INT64_MAX);
  // The same distance as an entry's age: it must count as expired instead of wrapping to a
  // negative age.
  rx.deferred.push_back({types::Block{}, hashOf(1), INT64_MIN + 1});
  rx.expire(INT64_MAX);
  EXPECT_TRUE(rx.deferred.empty());
}

TEST_F(policyFixture, BestChainNeverDeferred) {
  ASSERT_TRUE(rx.take(now));
  ASSERT_TRUE(rx.take(now));
  // The bucket is empty by now, so five admissions in a row show that best-chain blocks neither
  // need a token nor take one.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(admit(RandomXBestChain, i), true);
  EXPECT_EQ(rx.stats.BestChainBuilds, 5);
  EXPECT_EQ(rx.tokens, 0);
  EXPECT_TRUE(rx.deferred.empty());
}

TEST_F(policyFixture, NoBuildClassesSkipEverything) {
  EXPECT_EQ(admit(RandomXNone, 1), false);
  EXPECT_EQ(admit(RandomXCached, 2), false);
  EXPECT_EQ(checksRun, 0);
  // A zero lastRefill proves that admit returned before any refill, since a refill at this clock
  // would have set it.
  EXPECT_EQ(rx.lastRefill, 0);  // the bucket was not touched
  EXPECT_EQ(rx.stats.BestChainBuilds + rx.stats.SideBranchBuilds, 0);
}

TEST_F(policyFixture, CheapCheckFailureTakesNoToken) {
  for (RandomXClass cls : {RandomXBestChain, RandomXSideBranch}) {
    EXPECT_EQ(admit(cls, 1, /*checksPass=*/false), false) << cls.String();
  }
  EXPECT_EQ(checksRun, 2);
  // A refill at the same second earns nothing back for a bucket already in use, so a count of 2
  // means neither failed block took a token.
  rx.refill(now);
  EXPECT_EQ(rx.tokens, 2);
  // Also with an empty bucket: not deferred.
  ASSERT_TRUE(rx.take(now));
  ASSERT_TRUE(rx.take(now));
  // The checks run before the bucket is consulted. A block that fails them must not occupy a
  // deferral slot, even though no token is left.
  EXPECT_EQ(admit(RandomXSideBranch, 2, false), false);
  EXPECT_TRUE(rx.deferred.empty());
  EXPECT_EQ(rx.stats.DeferredTotal, 0);
  EXPECT_EQ(rx.stats.BestChainBuilds + rx.stats.SideBranchBuilds, 0);
}

TEST_F(policyFixture, DuplicatePushKeepsOneEntry) {
  defer(1);
  now += 30;
  defer(1);
  ASSERT_EQ(rx.deferred.size(), 1u);
  // The first arrival time is kept, so sending a block again cannot extend its stay.
  EXPECT_EQ(rx.deferred[0].at, now - 30);
  EXPECT_EQ(rx.stats.DeferredTotal, 1);
}

TEST_F(policyFixture, NinthDropsOldest) {
  // The list holds 8, so the ninth push removes block 1 and leaves 2 to 9 in arrival order.
  // DeferredTotal still counts all nine.
  for (uint32_t i = 1; i <= 9; ++i) defer(i);
  std::vector<types::Hash> want;
  for (uint32_t i = 2; i <= 9; ++i) want.push_back(hashOf(i));
  EXPECT_EQ(deferredHashes(), want);
  EXPECT_EQ(rx.stats.DeferredDropped, 1);
  EXPECT_EQ(rx.stats.DeferredTotal, 9);
}

TEST_F(policyFixture, ExpiryAfterAnHour) {
  const int64_t t = now;
  ASSERT_TRUE(rx.take(now));
  ASSERT_TRUE(rx.take(now));
  defer(1);
  now = t + 1800;
  defer(2);
  // Block 1 is exactly 3600 seconds old here and stays. One second later, the push of block 4
  // drops it before adding the new entry.
  now = t + 3600;  // not yet: only strictly more than an hour expires
  defer(3);
  EXPECT_EQ(rx.deferred.size(), 3u);
  now = t + 3601;
  defer(4);
  EXPECT_EQ(deferredHashes(), (std::vector{hashOf(2), hashOf(3), hashOf(4)}));
  EXPECT_EQ(rx.stats.DeferredDropped, 1);
  // A retry expires before it walks: block 2 is dropped, not run.
  std::vector<types::Hash> ran;
  // At t + 5401 block 2 is 3601 seconds old and expires, while blocks 3 and 4 are 1801 and 1800
  // seconds old and are run.
  rx.retry(
      t + 1800 + 3601, [](const types::Block&) { return RandomXCached; },
      [&](deferredBlock d) { ran.push_back(d.hash); });
  EXPECT_EQ(ran, (std::vector{hashOf(3), hashOf(4)}));
  EXPECT_EQ(rx.stats.DeferredDropped, 2);
}

TEST_F(policyFixture, RetryRunsWhatCanPassInOrder) {
  ASSERT_TRUE(rx.take(now));
  ASSERT_TRUE(rx.take(now));
  for (uint32_t i = 1; i <= 4; ++i) defer(i);
  // Block 2's key got cached, block 4's parent became the best chain.
  std::map<types::Hash, RandomXClass> cls{{hashOf(1), RandomXSideBranch},
                                          {hashOf(2), RandomXCached},
                                          {hashOf(3), RandomXSideBranch},
                                          {hashOf(4), RandomXBestChain}};
  auto classify = [&](const types::Block& b) { return cls.at(b.Hash()); };
  std::vector<types::Hash> ran;
  auto run = [&](deferredBlock d) { ran.push_back(d.hash); };
  // With no tokens left, the side-branch blocks 1 and 3 keep their places while 2 and 4 pass. A
  // blocked entry must not hold up those behind it.
  rx.retry(now, classify, run);
  EXPECT_EQ(ran, (std::vector{hashOf(2), hashOf(4)}));
  EXPECT_EQ(deferredHashes(), (std::vector{hashOf(1), hashOf(3)}));

  // With one token back, the walk lets side-branch blocks through while the
  // bucket holds a token: `run` (the block road) spends it on the first.
  now += 600;
  ran.clear();
  // The walk looks at the bucket but takes nothing itself; the take in this callback is what
  // leaves it empty for block 3. The bucket therefore has to be checked again for each entry.
  rx.retry(now, classify, [&](deferredBlock d) {
    ran.push_back(d.hash);
    EXPECT_TRUE(rx.take(now));
  });
  EXPECT_EQ(ran, std::vector{hashOf(1)});
  EXPECT_EQ(deferredHashes(), std::vector{hashOf(3)});
}

TEST_F(policyFixture, RetryEndsWhenRunDefersAgain) {
  defer(1);
  defer(2);
  int runs = 0;
  // Whatever the class says, the road defers the block again.
  rx.retry(
      now, [](const types::Block&) { return RandomXBestChain; },
      [&](deferredBlock d) {
        ++runs;
        // Pushing from inside the callback changes the list during the walk. The walk must still
        // end after the two original entries, and each must have left the list before its run, or
        // push would see a duplicate and DeferredTotal would stay at 2.
        rx.push(std::move(d.b), now, d.hash);
      });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(rx.deferred.size(), 2u);
  EXPECT_EQ(rx.stats.DeferredTotal, 4);
}

TEST_F(policyFixture, StatsAfterLongIdle) {
  // A bucket never used reports full.
  EXPECT_EQ(rx.snapshot(now, 0).Tokens, 2);
  ASSERT_EQ(admit(RandomXSideBranch, 1), true);
  ASSERT_EQ(admit(RandomXSideBranch, 2), true);
  ASSERT_FALSE(admit(RandomXSideBranch, 3));
  // Ten days would earn 1440 tokens, but the bucket stops at 2.
  now += 10 * 24 * 3600;
  RandomXStats s = rx.snapshot(now, 7);
  EXPECT_EQ(s.Tokens, 2);
  // The build count is passed through from the argument and does not come from the policy's own
  // admissions, of which there were two.
  EXPECT_EQ(s.CacheBuilds, 7);
  EXPECT_EQ(s.Deferred, 1);  // expiry runs on push and retry only
  EXPECT_EQ(s.DeferredTotal, 1);
  EXPECT_EQ(s.SideBranchBuilds, 2);
}

}  // namespace
}  // namespace quarlex::chain
