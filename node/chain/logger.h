#pragma once
// The chain manager's logger: one line per message. The default writes to
// standard error with the date and time in microseconds.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/format.h"

namespace quarlex::chain {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::string_view line) = 0;

  template <class... Args>
  void Printf(std::string_view fmt, const Args&... args) {
    Print(base::Sprintf(fmt, args...));
  }
};

// The process-wide standard logger (standard error, thread-safe).
std::shared_ptr<Logger> StandardLogger();

}  // namespace quarlex::chain
