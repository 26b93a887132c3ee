/*
 * Implements contexts as shared states linked upward: a derived state registers a callback on its
 * parent, so cancellation runs down the tree, while deadlines are merged into the child when it is
 * made and are checked against the clock without a timer. A live registration keeps the parent's
 * state alive; the parent's callback holds the child only weakly. A state's mutex guards its
 * canceled flag, callback list and id counter, and callbacks run with that mutex released.
 */
#include "internal/context/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace quarlex::context {

struct State {
  std::optional<Context::Clock::time_point> deadline;  // earliest along the chain
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  uint64_t nextId = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  // Our registration on the parent (cancellation flows down), ended with us.
  std::optional<Context::Registration> parentReg;

  void cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      // Taking the list under the lock and running it after release lets a callback use OnCancel
      // or drop a Registration on this state without deadlock.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

std::shared_ptr<State> child(const std::shared_ptr<State>& parent,
                             std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  s->deadline = parent ? parent->deadline : std::nullopt;
  // Only an earlier deadline wins: under a parent ending in 20 ms, a child asking for 1 h still
  // ends in 20 ms.
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  return s;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithDeadline(Clock::time_point t) const {
  auto s = child(s_, t);
  std::weak_ptr<State> w = s;
  // A strong pointer here would form a cycle, since the child's parentReg already owns the parent.
  s->parentReg.emplace(Context(s_).OnCancel([w] {
    if (auto c = w.lock()) c->cancel();
  }));
  return Context(s);
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto s = child(s_, std::nullopt);
  std::weak_ptr<State> w = s;
  s->parentReg.emplace(Context(s_).OnCancel([w] {
    if (auto c = w.lock()) c->cancel();
  }));
  return {Context(s), [w] {
            if (auto c = w.lock()) c->cancel();
          }};
}

Context Context::WithoutCancel() const { return Background(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::optional<base::Error> Context::Err() const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->canceled) return ErrCanceled;
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

bool Context::Wait(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool bounded = false;
  // When the deadline comes first, running out of time means the context ended, hence true.
  if (s_->deadline && *s_->deadline <= until) {
    until = *s_->deadline;
    bounded = true;
  }
  std::unique_lock lock(s_->mu);
  if (s_->cv.wait_until(lock, until, [&] { return s_->canceled; })) return true;
  return bounded;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->canceled) {
      r.s_ = s_;
      r.id_ = s_->nextId++;
      s_->callbacks.emplace_back(r.id_, std::move(fn));
      return r;
    }
  }
  // Called outside the lock; the empty handle returned has nothing to erase.
  fn();
  return r;
}

Context::Registration::~Registration() {
  if (!s_ || id_ == 0) return;
  std::lock_guard lock(s_->mu);
  auto& cbs = s_->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it)
    if (it->first == id_) {
      cbs.erase(it);
      break;
    }
}

}  // namespace quarlex::context
