#pragma once
// The worker threads of block connection. connectBlock finds every spent
// output and checks every signature script on them (with the connecting
// thread taking its share), then walks the block in order for the
// bookkeeping, reading the results: the first failing input in block order
// is the one reported, exactly as if the checks had run one after another.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarlex::chain {

// Threads the checks of one block use by default: usable processors,
// between 1 and 16.
int defaultCheckThreads();

class inputCheckPool {
 public:
  // threads counts the calling thread: threads - 1 workers (none for 1),
  // started by the first ForEach.
  explicit inputCheckPool(int threads);
  ~inputCheckPool();
  inputCheckPool(const inputCheckPool&) = delete;
  inputCheckPool& operator=(const inputCheckPool&) = delete;

  int Threads() const { return threads_; }

  // Runs fn(i) for every i in [0, n) on the workers and the calling thread
  // and returns when all have run. fn is called concurrently for distinct i
  // and must write nothing shared but its own slots. One caller at a time.
  void ForEach(size_t n, const std::function<void(size_t)>& fn);

  // Stops and joins the workers; later calls run on the calling thread.
  void Stop();

 private:
  void work();
  bool jobOpen() const;
  void runJob();

  const int threads_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable ready_;  // a job, or stop
  std::condition_variable idle_;   // a worker left the job
  bool stop_ = false;
  // The running job: its function, size, next index and the workers inside.
  const std::function<void(size_t)>* job_ = nullptr;
  size_t jobN_ = 0;
  std::atomic<size_t> jobNext_{0};
  size_t jobRunning_ = 0;
};

}  // namespace quarlex::chain
