#pragma once
// Child processes: started without a shell, in a session of their own, with
// standard input from /dev/null and their output sent to a given file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quarlex::platform {

struct ChildOptions {
  // The program: a path, or with `search_path` a name looked up on $PATH.
  std::string program;
  bool search_path = false;
  // Arguments after the program name.
  std::vector<std::string> args;
  // Entries "NAME=value" added after this process's own environment.
  std::vector<std::string> extra_env;
  // Descriptor that receives standard output and standard error; -1 sends
  // them to /dev/null. The child gets its own copy; the caller keeps this one.
  int output_fd = -1;
};

class Child {
 public:
  // Starts the program. Errors carry the system's text.
  static base::Result<std::unique_ptr<Child>> Start(const ChildOptions& opt);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int64_t Pid() const { return pid_; }
  // Blocks until the child ends and reaps it. Nothing for a clean exit with
  // status 0, else an error "exit status N" or "signal: <name>" ("signal:
  // killed"). Call once, from one thread.
  base::Status Wait();
  // Sends a signal while the child has not been reaped; false afterwards.
  bool Signal(int sig);
  bool Terminate();  // SIGTERM
  bool Kill();       // SIGKILL

 private:
  explicit Child(int64_t pid) : pid_(pid) {}
  int64_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

}  // namespace quarlex::platform
