#pragma once
// The wallet's relock timer: one thread, started at the first arming, that
// waits for the armed deadline and then reports the generation it fired
// for. Each Arm gives a new generation, so the owner can ignore an expiry
// that was already under way when it armed again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace quarlex::wallet {

class relockTimer {
 public:
  // fire runs on the timer's thread, without the timer's lock.
  explicit relockTimer(std::function<void(uint64_t)> fire) : fire_(std::move(fire)) {}
  relockTimer(const relockTimer&) = delete;
  relockTimer& operator=(const relockTimer&) = delete;
  ~relockTimer() { Shutdown(); }

  // Arms the timer for deadline (replacing an armed one) and returns its
  // generation (never 0). After Shutdown nothing is armed and 0 is returned.
  uint64_t Arm(std::chrono::steady_clock::time_point deadline);
  void Disarm();
  // Ends the thread and waits for it. Must not be called while holding a
  // lock that fire takes.
  void Shutdown();

 private:
  void run();

  std::function<void(uint64_t)> fire_;
  std::mutex m_;
  std::condition_variable cv_;
  std::thread th_;
  bool armed_ = false;
  bool quit_ = false;
  uint64_t gen_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace quarlex::wallet
