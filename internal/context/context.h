#pragma once
// Deadlines and cancellation for calls that may wait (node calls, pauses
// between sync passes). A Context is a cheap, copyable handle. Children made
// by WithTimeout, WithDeadline or WithCancel end when their parent ends, and a
// deadline never moves later than the parent's. WithoutCancel starts a fresh
// root: work shared by several callers runs on it, so that one caller going
// away does not abort it for the others.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace quarlex::context {

inline const base::Error ErrDeadlineExceeded = base::Error::Fixed("context deadline exceeded");
inline const base::Error ErrCanceled = base::Error::Fixed("context canceled");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // A child that also ends at `t` (or `d` from now).
  Context WithDeadline(Clock::time_point t) const;
  Context WithTimeout(Clock::duration d) const;
  // A child and the function that cancels it (and its own children). The
  // function may be called any number of times, from any thread.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A new root without this context's cancellation or deadline.
  Context WithoutCancel() const;

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Nothing while the context runs; ErrCanceled or ErrDeadlineExceeded once
  // it has ended.
  std::optional<base::Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // Sleeps until the context ends or `d` has passed; true when it ended.
  bool Wait(Clock::duration d) const;

  // Runs `fn` once when the context is canceled (at once, on this thread,
  // when it already is). Reaching the deadline does not run it: code that
  // waits bounds the wait by Deadline itself. The registration ends when the
  // returned handle is destroyed; after that `fn` is never called.
  class Registration {
   public:
    Registration() = default;
    ~Registration();
    Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&&) = delete;
    Registration(const Registration&) = delete;

   private:
    friend class Context;
    std::shared_ptr<struct State> s_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<struct State> s) : s_(std::move(s)) {}
  std::shared_ptr<struct State> s_;
};

}  // namespace quarlex::context
