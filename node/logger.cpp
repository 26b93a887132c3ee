/*
 * Turns log lines into stamped text and writes it to standard error and, when one is open, to a
 * file. Print builds the whole line first and holds the mutex only while writing; Close takes the
 * same mutex, so the descriptor is not closed in the middle of a line. A write that fails is
 * dropped without a report.
 */
#include "node/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "internal/platform/platform.h"

namespace quarlex::node {

namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A short write leaves the rest for the next pass.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LogStamp(int64_t unixMicros, bool micros) {
  const std::time_t secs = static_cast<std::time_t>(unixMicros / 1000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[48];
  const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (micros) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(unixMicros % 1000000));
    out += frac;
  }
  out += ' ';
  return out;
}

FileLogger::FileLogger(int fd, bool micros) : fd_(fd), micros_(micros) {}

FileLogger::~FileLogger() { Close(); }

void FileLogger::Print(std::string_view line) {
  const auto now = std::chrono::system_clock::now();
  const int64_t us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::string out = LogStamp(us, micros_);
  out += line;
  // The stamp ends in a space, so back() is valid even for an empty line.
  if (out.back() != '\n') out += '\n';
  std::lock_guard<std::mutex> g(mu_);
  writeAll(STDERR_FILENO, out);
  if (fd_ >= 0) writeAll(fd_, out);
}

void FileLogger::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    // -1 makes a second Close, such as the destructor's, do nothing.
    fd_ = -1;
  }
}

std::shared_ptr<FileLogger> OpenLog(const std::string& path) {
  auto fd = platform::OpenAppendOwnerOnly(path);
  return std::make_shared<FileLogger>(fd ? *fd : -1);
}

}  // namespace quarlex::node
