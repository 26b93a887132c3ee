/*
 * Exercises the memo with caller functions that count their own runs, so that a hit shows as a
 * counter that did not move. Small proofs built from a number take the place of real ones, and no
 * proof of work is done. The table tests each build their own PowMemo and start empty, while the
 * last test goes through the process-wide one.
 */
#include "consensus/pow_memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/bytes.h"

namespace quarlex::consensus {
namespace {

// Writes n into the first four bytes of a 40-byte parent header, the only place where two such
// proofs differ.
types::AuxPow Proof(uint32_t n) {
  types::AuxPow p;
  p.ParentHeader.resize(40);
  base::StoreLE32(p.ParentHeader.data(), n);
  return p;
}

types::Hash H(uint8_t b) {
  types::Hash h;
  h.fill(b);
  return h;
}

// Each variant is reset to base before its one change, so a different key can only come from that
// change. The last line builds an equal proof afresh: the key follows the contents, not the
// object.
TEST(PowMemo, KeyCoversAlgoAndEveryField) {
  const types::AuxPow base = Proof(1);
  const types::Hash k = powMemoKey(base, 7);
  EXPECT_NE(powMemoKey(base, 5), k);
  types::AuxPow p = base;
  p.ParentChainTag[7] = 1;
  EXPECT_NE(powMemoKey(p, 7), k);
  p = base;
  p.ChainIndex = 1;
  EXPECT_NE(powMemoKey(p, 7), k);
  p = base;
  p.CoinbaseBranch.push_back(types::Hash{});
  EXPECT_NE(powMemoKey(p, 7), k);
  EXPECT_EQ(powMemoKey(Proof(1), 7), k);
}

TEST(PowMemo, PutKeepsFirstValueAndEvictsInInsertionOrder) {
  PowMemo m(3);
  m.put(H(1), H(10));
  m.put(H(1), H(11));  // ignored
  EXPECT_EQ(m.get(H(1)), H(10));
  m.put(H(2), H(20));
  m.put(H(3), H(30));
  EXPECT_TRUE(m.get(H(1)));  // a hit does not refresh
  m.put(H(4), H(40));
  EXPECT_FALSE(m.get(H(1)));
  EXPECT_EQ(m.get(H(2)), H(20));
  EXPECT_EQ(m.get(H(4)), H(40));
  EXPECT_EQ(m.size(), 3u);
}

TEST(PowMemo, EvictionAfterCapacityPlusOneChecks) {
  PowMemo m;
  int runs = 0;
  auto pass = [&]() -> base::Status {
    ++runs;
    return base::Ok();
  };
  // The bound is inclusive: i runs from 0 to 4096, which is 4097 proofs, one more than fits.
  // Storing Proof(4096) evicts Proof(0).
  for (uint32_t i = 0; i <= PowMemo::DefaultCapacity; ++i) {
    ASSERT_TRUE(m.cachedPow(Proof(i), 5, pass).has_value());
  }
  EXPECT_EQ(runs, 4097);
  EXPECT_EQ(m.size(), 4096u);
  // Proof(1) has to be asked for first: it is a hit and changes nothing, while the miss on
  // Proof(0) stores that again and evicts Proof(1), by then the oldest.
  ASSERT_TRUE(m.cachedPow(Proof(1), 5, pass).has_value());
  EXPECT_EQ(runs, 4097) << "second proof still remembered";
  ASSERT_TRUE(m.cachedPow(Proof(0), 5, pass).has_value());
  EXPECT_EQ(runs, 4098) << "first proof was evicted and checked again";
}

TEST(PowMemo, FailuresAreNeverRemembered) {
  PowMemo m;
  const base::Error bad = base::Error::Fixed("equihash: bad solution");
  int runs = 0;
  for (int i = 0; i < 3; ++i) {
    auto s = m.cachedPow(Proof(9), 5, [&]() -> base::Status {
      ++runs;
      return base::Fail(bad);
    });
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error() == bad);
  }
  EXPECT_EQ(runs, 3);
  int computes = 0;
  auto fail = [&]() -> base::Result<types::Hash> {
    ++computes;
    return base::Fail(bad);
  };
  EXPECT_FALSE(m.cachedHash(Proof(9), 7, fail).has_value());
  EXPECT_FALSE(m.cachedHash(Proof(9), 7, fail).has_value());
  EXPECT_EQ(computes, 2);
  EXPECT_EQ(m.size(), 0u);
}

TEST(PowMemo, HashOnceAndPassKindsApart) {
  PowMemo m;
  int computes = 0;
  auto compute = [&]() -> base::Result<types::Hash> {
    ++computes;
    return H(0x42);
  };
  // One proof judged against two targets: one hash, both answers from it.
  EXPECT_EQ(m.cachedHash(Proof(3), 7, compute), H(0x42));
  EXPECT_EQ(m.cachedHash(Proof(3), 7, compute), H(0x42));
  EXPECT_EQ(computes, 1);
  // A remembered hash is not a pass of the same proof, nor of another algo.
  int checks = 0;
  auto check = [&]() -> base::Status {
    ++checks;
    return base::Ok();
  };
  EXPECT_TRUE(m.cachedPow(Proof(3), 7, check).has_value());
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(m.cachedHash(Proof(3), 7, compute), H(0x42)) << "the pass did not replace the hash";
  // Algorithm 6 gives another key, so compute runs a second time although the value is the same.
  EXPECT_EQ(m.cachedHash(Proof(3), 6, compute), H(0x42));
  EXPECT_EQ(computes, 2);
}

// Both threads are inside their computation at once, which is only possible
// when the memo's lock is not held while computing; the first store wins.
TEST(PowMemo, TwoThreadsComputeTheSameEntry) {
  PowMemo m;
  std::atomic<int> inside{0};
  auto computeAs = [&](uint8_t v) {
    return [&inside, v]() -> base::Result<types::Hash> {
      ++inside;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Each thread waits here for the other. If the memo held its lock while computing, the
      // second could not enter; the deadline then lets the first go on, and the test fails on the
      // count instead of hanging.
      while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      return H(v);
    };
  };
  base::Result<types::Hash> a, b;
  std::thread ta([&] { a = m.cachedHash(Proof(5), 7, computeAs(1)); });
  std::thread tb([&] { b = m.cachedHash(Proof(5), 7, computeAs(2)); });
  ta.join();
  tb.join();
  EXPECT_EQ(inside.load(), 2);
  // Each call returns what it computed itself, even the one whose store was ignored.
  EXPECT_EQ(a, H(1));
  EXPECT_EQ(b, H(2));
  EXPECT_EQ(m.size(), 1u);
  auto kept = m.cachedHash(Proof(5), 7, []() -> base::Result<types::Hash> {
    ADD_FAILURE() << "recomputed";
    return H(3);
  });
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(*kept == H(1) || *kept == H(2));
}

TEST(PowMemo, ProcessWideInstance) {
  EXPECT_EQ(&powMemo(), &powMemo());
  int runs = 0;
  auto check = [&]() -> base::Status {
    ++runs;
    return base::Ok();
  };
  // The process-wide memo keeps its entries between tests, so a count of 1 needs a proof that is
  // not in it yet.
  types::AuxPow p = Proof(0xC0FFEE);
  EXPECT_TRUE(cachedPow(p, 6, check).has_value());
  EXPECT_TRUE(cachedPow(p, 6, check).has_value());
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace quarlex::consensus
