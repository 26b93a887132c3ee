#include "node/chain/input_checks.h"

#include <sched.h>

#include <algorithm>

#include "consensus/p2pkh.h"

namespace quarlex::chain {

namespace {
// Most checks one thread takes at a time: small enough to spread a block's
// tail over every thread, large enough to keep the lock out of the way.
constexpr size_t kMaxTake = 16;
// The walk hands checks over in groups of this many.
constexpr size_t kPublishEvery = 32;
// Items of a ForEach one thread takes at a time.
constexpr size_t kJobTake = 32;
}  // namespace

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? static_cast<int>(hc) : 1;
}

int defaultCheckThreads() { return std::clamp(usableProcessors(), 1, 16); }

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

void inputCheckPool::Begin(std::vector<inputCheck>& checks) {
  std::lock_guard<std::mutex> g(mu_);
  if (!stop_ && workers_.empty() && threads_ > 1) startWorkers();
  checks_ = &checks;
  results_.assign(checks.capacity(), std::nullopt);
  published_ = 0;
  next_ = 0;
  running_ = 0;
  closed_ = false;
  firstFail_.store(SIZE_MAX, std::memory_order_relaxed);
  active_ = true;
}

void inputCheckPool::Publish() {
  if (workers_.empty()) return;
  size_t wake = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    const size_t added = checks_->size() - published_;
    if (added < kPublishEvery) return;
    published_ = checks_->size();
    // Busy workers take the new checks when they come back; only idle ones
    // are woken, one for each full take.
    wake = std::min(waiting_, (added + kMaxTake - 1) / kMaxTake);
  }
  for (size_t i = 0; i < wake; ++i) ready_.notify_one();
}

bool inputCheckPool::take(size_t& from, size_t& to) {
  if (!active_ || next_ >= published_) return false;
  const size_t avail = published_ - next_;
  // Once the walk is done, the rest is shared among the threads rather than
  // one taking it all.
  const size_t share =
      closed_ ? std::max<size_t>(1, avail / static_cast<size_t>(threads_)) : kMaxTake;
  from = next_;
  to = from + std::min({avail, share, kMaxTake});
  next_ = to;
  ++running_;
  return true;
}

void inputCheckPool::run(size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    // A check after a known failure cannot change the outcome.
    if (i > firstFail_.load(std::memory_order_relaxed)) break;
    const inputCheck& c = (*checks_)[i];
    if (auto s = consensus::VerifyP2PKH(*c.tx, c.input, c.script); !s) {
      results_[i] = s.error();
      size_t cur = firstFail_.load(std::memory_order_relaxed);
      while (i < cur && !firstFail_.compare_exchange_weak(cur, i, std::memory_order_acq_rel)) {
      }
    }
  }
}

bool inputCheckPool::jobOpen() const {
  return job_ != nullptr && jobNext_.load(std::memory_order_relaxed) < jobN_;
}

void inputCheckPool::runJob() {
  const std::function<void(size_t)>& fn = *job_;
  const size_t n = jobN_;
  while (true) {
    const size_t from = jobNext_.fetch_add(kJobTake, std::memory_order_relaxed);
    if (from >= n) return;
    const size_t to = std::min(n, from + kJobTake);
    for (size_t i = from; i < to; ++i) fn(i);
  }
}

void inputCheckPool::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  if (!stop_ && workers_.empty() && threads_ > 1) startWorkers();
  job_ = &fn;
  jobN_ = n;
  jobNext_.store(0, std::memory_order_relaxed);
  const bool wake = waiting_ > 0;
  lock.unlock();
  if (wake) ready_.notify_all();
  runJob();
  lock.lock();
  idle_.wait(lock, [&] { return jobRunning_ == 0; });
  job_ = nullptr;
}

void inputCheckPool::startWorkers() {
  workers_.reserve(static_cast<size_t>(threads_ - 1));
  for (int i = 1; i < threads_; ++i) workers_.emplace_back([this] { work(); });
}

void inputCheckPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    size_t from = 0, to = 0;
    auto ready = [&] { return stop_ || jobOpen() || take(from, to); };
    if (!ready()) {
      ++waiting_;
      ready_.wait(lock, ready);
      --waiting_;
    }
    if (from != to) {
      lock.unlock();
      run(from, to);
      lock.lock();
      --running_;
      idle_.notify_all();
    } else if (jobOpen()) {
      ++jobRunning_;
      lock.unlock();
      runJob();
      lock.lock();
      --jobRunning_;
      idle_.notify_all();
    } else if (stop_) {
      return;
    }
  }
}

std::optional<inputCheckPool::failure> inputCheckPool::Finish() {
  std::unique_lock<std::mutex> lock(mu_);
  published_ = checks_->size();
  closed_ = true;
  lock.unlock();
  ready_.notify_all();
  lock.lock();
  while (true) {
    size_t from = 0, to = 0;
    if (!take(from, to)) break;
    lock.unlock();
    run(from, to);
    lock.lock();
    --running_;
  }
  idle_.wait(lock, [&] { return running_ == 0; });
  active_ = false;
  std::optional<failure> out;
  const size_t first = firstFail_.load(std::memory_order_acquire);
  if (first != SIZE_MAX) out = failure{first, *results_[first]};
  checks_ = nullptr;
  results_.clear();
  return out;
}

}  // namespace quarlex::chain
