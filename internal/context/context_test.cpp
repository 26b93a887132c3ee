/*
 * Checks that cancellation reaches descendants but not ancestors or a detached root, that the
 * earliest deadline wins, that Wait is woken by another thread, and that callbacks follow their
 * registration's lifetime. The timing tests pair a 10 s wait with a 5 s bound, so a missed wake-up
 * shows as a failure while slow machines have slack.
 */
#include "internal/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quarlex::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelFlowsToChildrenNotParents) {
  auto root = Context::Background();
  auto [a, cancelA] = root.WithCancel();
  auto b = a.WithTimeout(1h);
  auto [c, cancelC] = b.WithCancel();
  cancelC();
  EXPECT_TRUE(c.Err()->Is(ErrCanceled));
  EXPECT_FALSE(b.Done());
  cancelA();
  EXPECT_TRUE(b.Err()->Is(ErrCanceled));
  EXPECT_FALSE(root.Done());
  auto detached = a.WithoutCancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
}

TEST(Context, DeadlinesNeverMoveLater) {
  auto root = Context::Background();
  auto near = root.WithTimeout(20ms);
  auto far = near.WithTimeout(1h);
  EXPECT_EQ(far.Deadline(), near.Deadline());
  EXPECT_FALSE(far.Done());
  auto t0 = Context::Clock::now();
  // Ends after about 20 ms on the inherited deadline, although the child asked for 1 h.
  EXPECT_TRUE(far.Wait(10s));
  EXPECT_LT(Context::Clock::now() - t0, 5s);
  EXPECT_TRUE(far.Err()->Is(ErrDeadlineExceeded));
  // The root has no deadline, so a pause that merely runs out returns false.
  EXPECT_FALSE(root.Wait(1ms));
}

TEST(Context, WaitEndsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto t0 = Context::Clock::now();
  EXPECT_TRUE(ctx.Wait(10s));
  EXPECT_LT(Context::Clock::now() - t0, 5s);
  t.join();
}

TEST(Context, OnCancelRunsOnceAndNotAfterRelease) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<int> ran{0}, released{0};
  auto keep = ctx.OnCancel([&] { ran++; });
  { auto gone = ctx.OnCancel([&] { released++; }); }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(released, 0);
  auto late = ctx.OnCancel([&] { ran++; });  // already canceled: runs at once
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace quarlex::context
