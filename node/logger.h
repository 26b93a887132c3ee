#pragma once
// The daemon's logger: every line is stamped with the local date and time,
// written to standard error and then appended to the log file when one is
// open. It is the chain::Logger that every component of the node shares.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "node/chain/logger.h"

namespace quarlex::node {

class FileLogger final : public chain::Logger {
 public:
  // fd: an open file to append to, or -1 for standard error alone; the
  // logger owns it. micros: the time carries six digits of microseconds.
  explicit FileLogger(int fd = -1, bool micros = true);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // "YYYY/MM/DD HH:MM:SS.uuuuuu " + line, with a line end added when the
  // line lacks one.
  void Print(std::string_view line) override;
  // Closes the file; later lines go to standard error only.
  void Close();

 private:
  std::mutex mu_;
  int fd_;
  const bool micros_;
};

// Opens path for appending (created with mode 0600) and returns a logger on
// standard error and that file; when the file cannot be opened, one on
// standard error alone.
std::shared_ptr<FileLogger> OpenLog(const std::string& path);

// The stamp FileLogger puts before each line, for a time in microseconds
// since the Unix epoch, in local time.
std::string LogStamp(int64_t unixMicros, bool micros = true);

}  // namespace quarlex::node
