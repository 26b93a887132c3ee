#pragma once
// A one-shot signal: closed once, waited for by any number of threads.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quarlex::walletui {

class Event {
 public:
  // Closes the event; true for the call that closed it.
  bool Close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    cv_.notify_all();
    return true;
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // True when the event was closed within `d`.
  template <class Rep, class Period>
  bool Wait(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [this] { return closed_; });
  }
  void Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace quarlex::walletui
