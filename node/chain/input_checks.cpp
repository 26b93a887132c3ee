/*
 * Runs one indexed job at a time across lazily started workers and the calling thread. ForEach
 * publishes the job under mu_, then everyone claims index ranges from an atomic counter until it
 * passes the end. The caller then waits for the workers still inside, so the borrowed function
 * outlives its use.
 */
#include "node/chain/input_checks.h"

#include <algorithm>

#include "internal/platform/platform.h"

namespace quarlex::chain {

namespace {
// Items one thread takes at a time: a few signature checks, small enough to
// spread a block's tail over every thread.
constexpr size_t kTake = 4;
}  // namespace

int defaultCheckThreads() { return std::clamp(platform::UsableProcessors(), 1, 16); }

inputCheckPool::inputCheckPool(int threads) : threads_(std::max(threads, 1)) {}

inputCheckPool::~inputCheckPool() { Stop(); }

void inputCheckPool::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

bool inputCheckPool::jobOpen() const {
  return job_ != nullptr && jobNext_.load(std::memory_order_relaxed) < jobN_;
}

void inputCheckPool::runJob() {
  const std::function<void(size_t)>& fn = *job_;
  const size_t n = jobN_;
  while (true) {
    // With n = 10, successive claims give 0-3, 4-7 and 8-9; the next gets 12 and leaves.
    const size_t from = jobNext_.fetch_add(kTake, std::memory_order_relaxed);
    if (from >= n) return;
    const size_t to = std::min(n, from + kTake);
    for (size_t i = from; i < to; ++i) fn(i);
  }
}

void inputCheckPool::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  if (!stop_ && workers_.empty() && threads_ > 1) {
    workers_.reserve(static_cast<size_t>(threads_ - 1));
    for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { work(); });
  }
  job_ = &fn;
  jobN_ = n;
  jobNext_.store(0, std::memory_order_relaxed);
  // Up to kTake items fit in one claim, so waking workers would gain nothing.
  const bool wake = !workers_.empty() && n > kTake;
  lock.unlock();
  if (wake) ready_.notify_all();
  runJob();
  lock.lock();
  // An exhausted counter only means all items are claimed; workers may still be running theirs.
  idle_.wait(lock, [&] { return jobRunning_ == 0; });
  job_ = nullptr;
}

void inputCheckPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    ready_.wait(lock, [&] { return stop_ || jobOpen(); });
    if (stop_) return;
    // Counted before unlocking, so ForEach cannot clear job_ while this worker uses it.
    ++jobRunning_;
    lock.unlock();
    runJob();
    lock.lock();
    --jobRunning_;
    idle_.notify_all();
  }
}

}  // namespace quarlex::chain
