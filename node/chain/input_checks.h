#pragma once
// The signature checks of block connection on a bounded pool of threads.
//
// connectBlock walks the block's inputs in order on its own thread, doing the
// unspent-output bookkeeping, and hands each input's script check to the
// pool as soon as it knows the spent output. The workers run the checks while
// the walk goes on; each check writes only its own result slot. When the walk
// is done the connecting thread joins in until every handed check has run,
// then reads the slots: the first failing input in block order is the one
// reported, exactly as if the checks had run one after another.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::chain {

// The processors this process may run on, at least 1.
int usableProcessors();
// Threads the checks of one block use by default: usable processors,
// between 1 and 16.
int defaultCheckThreads();

// One input's script check: input `input` of tx against the spent output's
// script. The tx and the script bytes must stay in place until the batch is
// finished.
struct inputCheck {
  const types::Tx* tx = nullptr;
  int64_t input = 0;
  base::ByteView script;
};

class inputCheckPool {
 public:
  // threads counts the connecting thread: threads - 1 workers (none for 1).
  // Workers start with the first batch.
  explicit inputCheckPool(int threads);
  ~inputCheckPool();
  inputCheckPool(const inputCheckPool&) = delete;
  inputCheckPool& operator=(const inputCheckPool&) = delete;

  int Threads() const { return threads_; }

  // Starts a batch over checks, whose capacity must hold every check the
  // batch will get (it is never reallocated while workers read it).
  void Begin(std::vector<inputCheck>& checks);
  // Hands the checks appended since the last call to the workers (once
  // enough have gathered to be worth waking one).
  void Publish();
  // Index of the first failure known so far (SIZE_MAX: none); lets the walk
  // stop early once an earlier input is known to fail.
  size_t FirstFailure() const { return firstFail_.load(std::memory_order_acquire); }
  // Closes the batch, runs what is left on the calling thread as well, waits
  // for every check and returns the first failure in check order, if any.
  struct failure {
    size_t index;
    base::Error err;
  };
  std::optional<failure> Finish();

  // Runs fn(i) for every i in [0, n) on the workers and the calling thread
  // and returns when all have run. fn is called concurrently for distinct i.
  // Not during a batch.
  void ForEach(size_t n, const std::function<void(size_t)>& fn);

  // Stops and joins the workers; later batches run on the calling thread.
  void Stop();

 private:
  void startWorkers();
  void work();
  bool jobOpen() const;
  void runJob();
  // Runs checks [from, to) into their slots.
  void run(size_t from, size_t to);
  // Takes the next range of published checks; false when none is ready.
  bool take(size_t& from, size_t& to);

  const int threads_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable ready_;  // checks published, or stop
  std::condition_variable idle_;   // a worker finished its range
  bool stop_ = false;
  bool active_ = false;
  bool closed_ = false;  // the walk is done: everything is published
  std::vector<inputCheck>* checks_ = nullptr;
  std::vector<std::optional<base::Error>> results_;
  size_t published_ = 0;  // checks [0, published_) may be taken
  size_t next_ = 0;       // first check not yet taken
  size_t running_ = 0;    // ranges taken and not yet done
  size_t waiting_ = 0;    // workers waiting for checks
  std::atomic<size_t> firstFail_{SIZE_MAX};
  // The running ForEach: its function, size, next index and the workers
  // inside it.
  const std::function<void(size_t)>* job_ = nullptr;
  size_t jobN_ = 0;
  std::atomic<size_t> jobNext_{0};
  size_t jobRunning_ = 0;
};

}  // namespace quarlex::chain
