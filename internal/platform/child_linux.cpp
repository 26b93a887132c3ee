#include "internal/platform/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/platform/platform.h"

extern char** environ;

namespace quarlex::platform {

base::Result<std::unique_ptr<Child>> Child::Start(const ChildOptions& opt) {
  if (opt.program.empty()) return base::Fail("start process: no program");
  std::vector<std::string> argvStore;
  argvStore.push_back(opt.program);
  argvStore.insert(argvStore.end(), opt.args.begin(), opt.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), opt.extra_env.begin(), opt.extra_env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (opt.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, opt.output_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, opt.output_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // A session of its own: the child takes no signal meant for our terminal
  // (an interrupt typed there reaches the wallet, which stops it in order).
  // Signals the caller blocked (the stop signals) are unblocked in the child,
  // and its dispositions start from the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = opt.search_path ? posix_spawnp(&pid, opt.program.c_str(), &fa, &attr, argv.data(), envp.data())
                           : posix_spawn(&pid, opt.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Sprintf("fork/exec %s: %s", opt.program, std::strerror(rc)));
  return std::unique_ptr<Child>(new Child(pid));
}

Child::~Child() {
  // A child that was never waited for is reaped here if it has ended, so no
  // zombie stays behind; a running one is left running.
  std::lock_guard lk(mu_);
  if (!reaped_) {
    int status = 0;
    if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == pid_) reaped_ = true;
  }
}

base::Status Child::Wait() {
  // Wait without reaping first, so that Signal never reaches a process id the
  // system has already handed to someone else.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return base::Fail(base::Sprintf("wait: %s", std::strerror(errno)));
  }
  int status = 0;
  {
    std::lock_guard lk(mu_);
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Ok();
    return base::Fail(base::Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return base::Fail("signal: " + SignalName(WTERMSIG(status)));
  return base::Fail(base::Sprintf("wait status %d", status));
}

bool Child::Signal(int sig) {
  std::lock_guard lk(mu_);
  if (reaped_) return false;
  return ::kill(static_cast<pid_t>(pid_), sig) == 0;
}

bool Child::Terminate() { return Signal(SIGTERM); }
bool Child::Kill() { return Signal(SIGKILL); }

}  // namespace quarlex::platform
