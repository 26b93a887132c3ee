#pragma once
// Stopping a long nonce search from outside: the searches call a check that
// says whether to give up (the node is stopping). The check is polled often
// enough to answer within about 100 ms of hashing, whatever one hash costs,
// and rarely enough to cost nothing measurable on fast hashes.

#include <chrono>
#include <cstdint>
#include <functional>

#include "internal/base/error.h"

namespace quarlex::mining {

// True: give up the search.
using Cancel = std::function<bool()>;

inline const base::Error ErrCancelled = base::Error::Fixed("mining: cancelled");

// Counts hashes and asks the check every `stride` of them; the stride grows
// while checks come less than 10 ms apart and shrinks when they come more
// than 40 ms apart.
class CancelPoll {
 public:
  explicit CancelPoll(const Cancel& check) : check_(check), last_(clock::now()) {}

  // Called once per hash; true when the search is to stop.
  bool operator()() {
    if (!check_) return false;
    if (++count_ < stride_) return false;
    count_ = 0;
    const auto now = clock::now();
    const auto gap = now - last_;
    last_ = now;
    if (gap < std::chrono::milliseconds(10) && stride_ < (uint64_t{1} << 20)) {
      stride_ *= 2;
    } else if (gap > std::chrono::milliseconds(40) && stride_ > 1) {
      stride_ /= 2;
    }
    return check_();
  }

 private:
  using clock = std::chrono::steady_clock;
  const Cancel& check_;
  clock::time_point last_;
  uint64_t stride_ = 1;
  uint64_t count_ = 0;
};

}  // namespace quarlex::mining
