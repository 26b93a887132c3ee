#include "consensus/rwmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace quarlex::consensus {
namespace {

TEST(RWMutex, WaitingWriterHoldsBackNewReaders) {
  RWMutex mu;
  mu.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock g(mu);
    wrote = true;
  });
  // Once the writer is queued, no new reader gets in, though a reader holds
  // the lock.
  while (mu.try_lock_shared()) {
    mu.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_FALSE(mu.try_lock());
  EXPECT_FALSE(wrote);
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote);
  // Free again for both kinds.
  ASSERT_TRUE(mu.try_lock_shared());
  ASSERT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  mu.unlock_shared();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

TEST(RWMutex, ExcludesWritersFromEachOtherAndFromReaders) {
  RWMutex mu;
  int64_t a = 0, b = 0;  // a writer keeps them equal
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::unique_lock g(mu);
        ++a;
        ++b;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::shared_lock g(mu);
        if (a != b) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a, 80000);
  EXPECT_EQ(b, 80000);
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace quarlex::consensus
