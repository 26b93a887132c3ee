#pragma once
// A read-write lock that prefers writers: once a writer waits, new readers
// wait behind it, so a stream of queries cannot starve block processing
// (glibc's default read-write lock lets readers overtake waiting writers).
//
// It meets the standard SharedMutex requirements, so std::unique_lock and
// std::shared_lock work with it. It is not recursive: a thread that holds the
// shared lock must not take it again, because a writer queued in between
// would block the second acquisition forever.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quarlex::consensus {

class RWMutex {
 public:
  RWMutex() = default;
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock() {
    std::unique_lock<std::mutex> g(m_);
    ++waitingWriters_;
    writerCv_.wait(g, [&] { return !writer_ && readers_ == 0; });
    --waitingWriters_;
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> g(m_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> g(m_);
      writer_ = false;
    }
    // A waiting writer goes first; readers re-check and keep waiting while
    // one is queued.
    writerCv_.notify_one();
    readerCv_.notify_all();
  }

  void lock_shared() {
    std::unique_lock<std::mutex> g(m_);
    readerCv_.wait(g, [&] { return !writer_ && waitingWriters_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard<std::mutex> g(m_);
    if (writer_ || waitingWriters_ != 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard<std::mutex> g(m_);
      last = --readers_ == 0;
    }
    if (last) writerCv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable readerCv_;
  std::condition_variable writerCv_;
  uint32_t readers_ = 0;
  uint32_t waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace quarlex::consensus
