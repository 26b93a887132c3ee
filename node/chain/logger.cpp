/*
 * Writes each message to standard error as one line, stamped with local time to the microsecond.
 * One shared instance serves all callers, and its mutex keeps lines whole.
 */
#include "node/chain/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quarlex::chain {

namespace {

class stderrLogger : public Logger {
 public:
  void Print(std::string_view line) override {
    const auto now = std::chrono::system_clock::now();
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::lock_guard<std::mutex> g(mu_);
    // The explicit length is needed because a string_view need not end in a null byte.
    std::fprintf(stderr, "%s.%06lld %.*s\n", stamp, static_cast<long long>(us % 1000000),
                 static_cast<int>(line.size()), line.data());
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Logger> StandardLogger() {
  // Created once on first call, even when threads race.
  static const std::shared_ptr<Logger> logger = std::make_shared<stderrLogger>();
  return logger;
}

}  // namespace quarlex::chain
