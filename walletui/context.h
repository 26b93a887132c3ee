#pragma once
// Deadlines and cancellation for node calls. A Context is a cheap handle;
// children made by WithTimeout or WithCancel end when their parent ends, and
// a deadline never moves later than the parent's.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace quarlex::walletui {

inline const base::Error ErrDeadlineExceeded = base::Error::Fixed("context deadline exceeded");
inline const base::Error ErrCanceled = base::Error::Fixed("context canceled");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // A child that also ends after `d`.
  Context WithTimeout(Clock::duration d) const;
  // A child and the function that cancels it (and its own children).
  std::pair<Context, std::function<void()>> WithCancel() const;

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Nothing while the context runs; ErrCanceled or ErrDeadlineExceeded once
  // it has ended.
  std::optional<base::Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // Sleeps until the context ends or `d` has passed; true when it ended.
  bool Wait(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace quarlex::walletui
