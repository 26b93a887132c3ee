/*
 * Implements contexts as a chain of shared states, where a child owns its parent and the parent
 * knows nothing of its children. Cancellation is therefore found by walking upwards, while
 * deadlines are settled once, when the child is made.
 */
#include "walletui/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quarlex::walletui {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // already the minimum along the chain
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithTimeout(Clock::duration d) const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  auto at = Clock::now() + d;
  // With 3 seconds left on the parent, asking for 10 gives 3.
  s->deadline = s_->deadline && *s_->deadline < at ? *s_->deadline : at;
  return Context(std::move(s));
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->deadline = s_->deadline;
  // A weak pointer, so keeping the cancel function does not keep the context alive; calling it
  // later does nothing.
  std::weak_ptr<State> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) {
              std::lock_guard lk(st->mu);
              st->cancelled = true;
              st->cv.notify_all();
            }
          }};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::optional<base::Error> Context::Err() const {
  // Cancellation is checked first and wins over a passed deadline.
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get())
    if (s->cancelled) return ErrCanceled;
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

bool Context::Wait(Clock::duration d) const {
  const auto until = Clock::now() + d;
  // A cancel wakes only its own context's waiters, so waits poll in short
  // slices to notice a parent's end as well.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  // Held from the check to the wait, so a cancel of this context cannot slip in between unnoticed.
  std::unique_lock lk(s_->mu);
  while (true) {
    if (Err()) return true;
    auto now = Clock::now();
    if (now >= until) return false;
    auto next = std::min(until, now + kSlice);
    if (s_->deadline && *s_->deadline < next) next = *s_->deadline;
    s_->cv.wait_until(lk, next);
  }
}

}  // namespace quarlex::walletui
