#pragma once
// Running the system's programs as real processes in end-to-end tests: a
// temporary directory, a free loopback port, and a child process that is
// always killed and reaped when the test lets go of it, whatever the outcome.
//
//   testproc::TempDir dir;
//   auto p = testproc::Process::Spawn(QUARLEXD_PATH, {"-regtest", "-datadir", dir / "data"});
//   ASSERT_TRUE(testproc::WaitForText(dir / "data/debug.log", "node: regtest started", 30s, p.get()));
//   p->Signal(SIGTERM);
//   EXPECT_EQ(p->Wait(30s), 0);

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quarlex::testproc {

using namespace std::chrono_literals;

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// A TCP port for a program under test to listen on, free on every address a
// moment ago and reserved for this process: no other test process on the
// machine is handed it while this one runs. It is taken below the kernel's
// range of ephemeral ports, so no outgoing connection can occupy it between
// now and the program's bind.
int FreePort();

struct SpawnOptions {
  // Added to (or replacing in) the test's own environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Working directory of the child; empty: the test's.
  std::string cwd;
};

// A child process. The destructor kills it (SIGKILL) when it still runs and
// reaps it, so no test leaves a process behind. Its standard output and
// error are written to files that Stdout and Stderr read.
class Process {
 public:
  static base::Result<std::unique_ptr<Process>> Spawn(const std::string& path,
                                                      const std::vector<std::string>& args,
                                                      const SpawnOptions& opts = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  // Sends a signal to this process only (by pid); false once it was reaped.
  bool Signal(int sig);
  // Waits up to timeout for the process to end and reaps it. The exit code,
  // or 128 + the signal number when a signal ended it; none on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // True while the process has not ended (reaps it when it has).
  bool Running();
  // Kills (SIGKILL) and reaps it when it still runs.
  void Kill();
  // Sends SIGSTOP and waits until every thread of the process has stopped.
  // The signal alone does not stop anything at once: the stop begins when a
  // thread of the process next runs, and until then the others go on
  // serving. False when the process is gone or did not stop within timeout.
  bool StopAndWait(std::chrono::milliseconds timeout = 30s);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Process() = default;
  bool reap(bool block);

  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::unique_ptr<TempDir> io_;
};

// A program run to its end.
struct RunResult {
  int status = -1;  // exit code, 128 + signal, or -1 when it had to be killed
  std::string out;
  std::string err;
};
// Runs the program with the arguments and waits up to timeout for its end
// (killing it after that).
RunResult Run(const std::string& path, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout = 120s, const SpawnOptions& opts = {});

// Polls a file until it contains text at or after byte offset `from`. Gives
// up at the timeout, or early when proc (if given) has ended without the text
// appearing.
bool WaitForText(const std::string& path, std::string_view text, std::chrono::milliseconds timeout,
                 Process* proc = nullptr, size_t from = 0);
// How many times text occurs in the file (0 when unreadable).
int CountText(const std::string& path, std::string_view text);
// The whole file, or empty when unreadable.
std::string ReadAll(const std::string& path);

// Browser tests run node scripts with the packages that scripts/install-deps
// puts under <sourceDir>/scripts/browser/node_modules (playwright-core
// driving Debian's chromium at kChromium, parse5).
inline constexpr const char* kChromium = "/usr/bin/chromium";
std::string NodeModules(const std::string& sourceDir);
// True when the node package `name` is installed there.
bool HaveNodeModule(const std::string& sourceDir, const std::string& name);
// True when playwright-core and chromium both are.
bool HaveBrowser(const std::string& sourceDir);
// Runs `node <sourceDir>/<script> args...` with NODE_PATH at the modules, its
// standard output and error together in logPath, stopped after `timeout`
// when one is given. The status as std::system returns it: 0 when it passed.
int RunNodeScript(const std::string& sourceDir, const std::string& script,
                  const std::vector<std::string>& args, const std::string& logPath,
                  std::chrono::seconds timeout = std::chrono::seconds(0));

// Starts quarlexd on a data directory with the given extra options and waits
// for its "node: <network> started" log line (written after the spawn: an
// existing debug.log is only read past its old end). The network defaults to
// regtest; pass "-testnet" or "-network=..." among args to choose another.
// Configuration comes from args only: XDG_CONFIG_HOME and HOME point inside
// the data directory's parent. On failure the process is killed and the
// error says what it printed.
base::Result<std::unique_ptr<Process>> StartDaemon(const std::string& binary,
                                                   const std::string& dataDir,
                                                   std::vector<std::string> args = {},
                                                   std::chrono::milliseconds timeout = 60s);

}  // namespace quarlex::testproc
