// Nonce searches stop soon after their cancellation check says so, for cheap
// and for costly hashes alike.
#include "node/mining/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "consensus/compact.h"
#include "core/types/algo.h"
#include "node/mining/fake_parent.h"
#include "node/mining/template.h"

namespace quarlex::mining {
namespace {

using clock_ = std::chrono::steady_clock;

// A check that turns true 50 ms after it is made, counting its calls.
struct lateStop {
  clock_::time_point at = clock_::now() + std::chrono::milliseconds(50);
  std::atomic<int> calls{0};
  Cancel fn() {
    return [this] {
      ++calls;
      return clock_::now() >= at;
    };
  }
  // Milliseconds from the stop request to now.
  int64_t lateness() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_::now() - at).count();
  }
};

TEST(Cancel, SolveDirectStops) {
  for (int algo : {types::AlgoSha256d, types::AlgoScrypt}) {
    types::Block b;
    b.Header.SetAlgo(algo);
    b.Header.Bits = 0x03000001;  // a target no hash meets
    lateStop s;
    const Cancel c = s.fn();
    auto st = SolveDirect(b, uint64_t{1} << 40, c);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrCancelled));
    EXPECT_LT(s.lateness(), 500) << types::AlgoName(algo);
    EXPECT_GT(s.calls.load(), 0);
  }
}

TEST(Cancel, SyntheticParentStops) {
  const consensus::BigInt none = *consensus::TargetFromBits(0x03000001);
  for (int algo : {types::AlgoSha256d, types::AlgoX11}) {
    lateStop s;
    const Cancel c = s.fn();
    auto r = FakeParentAuxPow(algo, none, "REGT", 5, uint64_t{1} << 32, types::Hash{}, c);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrCancelled));
    EXPECT_LT(s.lateness(), 500) << types::AlgoName(algo);
  }
}

TEST(Cancel, CheapChecksAreRare) {
  // Over a fixed number of fast hashes the check runs far fewer times.
  int calls = 0;
  const Cancel c = [&] {
    ++calls;
    return false;
  };
  types::Block b;
  b.Header.Bits = 0x03000001;
  auto st = SolveDirect(b, 200'000, c);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrNoSolution));
  EXPECT_LT(calls, 20'000);
}

}  // namespace
}  // namespace quarlex::mining
