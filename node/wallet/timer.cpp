/*
 * Arm, Disarm and Shutdown change the state under m_ and wake the thread; run looks at that state
 * afresh after every wait, so a moved or cancelled deadline and a spurious wake-up need no special
 * handling.
 */
#include "node/wallet/timer.h"

namespace quarlex::wallet {

uint64_t relockTimer::Arm(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lk(m_);
  if (quit_) return 0;
  ++gen_;
  armed_ = true;
  deadline_ = deadline;
  if (!th_.joinable()) th_ = std::thread([this] { run(); });
  cv_.notify_all();
  return gen_;
}

void relockTimer::Disarm() {
  std::lock_guard lk(m_);
  armed_ = false;
  cv_.notify_all();
}

void relockTimer::Shutdown() {
  {
    std::lock_guard lk(m_);
    quit_ = true;
    armed_ = false;
    cv_.notify_all();
  }
  if (!th_.joinable()) return;
  if (th_.get_id() == std::this_thread::get_id()) {
    th_.detach();
  } else {
    th_.join();
  }
}

void relockTimer::run() {
  std::unique_lock lk(m_);
  while (!quit_) {
    if (!armed_) {
      cv_.wait(lk);
      continue;
    }
    if (std::chrono::steady_clock::now() < deadline_) {
      cv_.wait_until(lk, deadline_);
      continue;
    }
    // The deadline passed for this generation: report it once.
    const uint64_t g = gen_;
    // Cleared before fire_ runs, so an Arm made from inside it stays in force.
    armed_ = false;
    // fire_ may call Arm or Disarm, which take m_.
    lk.unlock();
    fire_(g);
    lk.lock();
  }
}

}  // namespace quarlex::wallet
