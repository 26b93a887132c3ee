// Linux implementation of the platform layer.
#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/platform/platform.h"

namespace quarlex::platform {

namespace {

// Takes the error number as an argument because a close between the failure and this call may
// overwrite errno. The text reads "mkdir /x: Not a directory" for ("mkdir", "/x", ENOTDIR).
base::Error sysError(std::string_view what, const std::string& path, int err) {
  return base::Error::New(base::Sprintf("%s %s: %s", what, path, std::strerror(err)));
}

}  // namespace

// Adds a separator just when a lacks one, so "/home/v/" and ".config" give "/home/v/.config". An
// empty a yields b unchanged, not a path under the root.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  // getpwuid_r stores the strings that pw points to in this buffer, so the directory must be
  // copied out before the buffer goes away, as the return below does. An entry too large for it
  // counts as unknown.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  // A user without an entry gives return value 0 with res null, so both need checking.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr && *res->pw_dir != '\0') {
    return res->pw_dir;
  }
  return {};
}

std::string ConfigDir() {
  // A variable set to the empty string counts as unset.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') return x;
  const std::string home = HomeDir();
  if (home.empty()) return {};
  return JoinPath(home, ".config");
}

std::string DefaultBaseDir() {
  if (std::string c = ConfigDir(); !c.empty()) return JoinPath(c, "Quarlex");
  if (std::string h = HomeDir(); !h.empty()) return JoinPath(h, ".quarlex");
  return JoinPath(".", ".quarlex");
}

std::string DefaultDataDir(std::string_view network) {
  std::string_view name = network;
  if (network == "testnet" || network == "test") name = "testnet3";
  return JoinPath(DefaultBaseDir(), name);
}

std::string DefaultConfPath() { return JoinPath(DefaultBaseDir(), "quarlex.conf"); }

bool FileExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a dangling link counts as missing, and so does a path that
  // cannot be examined.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

base::Status MakeDirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return base::Fail("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(sysError("mkdir", path, ENOTDIR));
  }
  // Make the parent first.
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // With trailing slashes dropped, "/a/b/c/" is cut at the last slash and "/a/b" is made first.
  // The recursion ends at an existing directory, at a name without a slash, or right below the
  // root.
  const size_t slash = parent.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MakeDirAll(parent.substr(0, slash), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Another process may have made the directory since the stat above; that counts as success and
    // its mode is left alone.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(sysError("mkdir", path, errno));
  }
  // The mode is set through a descriptor, and O_DIRECTORY makes the open fail if something other
  // than a directory now has this name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  const int rc = ::fchmod(fd, mode);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(sysError("chmod", path, err));
  return base::Ok();
}

base::Result<int> OpenAppendOwnerOnly(const std::string& path) {
  // O_EXCL tells a file created here from one that was there already; the mode is forced just for
  // the new one.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The umask can clear bits from the mode given to open, so it is set again explicitly.
    if (::fchmod(fd, 0600) != 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(sysError("chmod", path, err));
    }
    return fd;
  }
  if (errno != EEXIST) return base::Fail(sysError("open", path, errno));
  // Without O_CREAT, a file removed since the first attempt gives an error here instead of being
  // created with an unchecked mode.
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  return fd;
}

base::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads until end of file without asking for the size first, so short reads and a growing file
    // need no special handling.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Fail(sysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int64_t Pid() { return static_cast<int64_t>(::getpid()); }

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This can fail where the kernel's mask is larger than cpu_set_t; the count then comes from the
  // standard library, which may answer 0 for unknown.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? static_cast<int>(hc) : 1;
}

bool ProcessAlive(int64_t pid) {
  // kill gives zero and negative ids a meaning of their own (process groups), and a larger value
  // would be changed by the cast to pid_t.
  if (pid <= 0 || pid > static_cast<int64_t>(INT32_MAX)) return false;
  // Signal 0 delivers nothing and just checks the target. An ended child that was not yet reaped
  // still counts as alive.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

base::Result<std::unique_ptr<LockedFile>> LockedFile::Acquire(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    // No O_TRUNC here: the file may belong to a current holder, whose content must survive our
    // failed attempt.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(sysError("open", path, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return base::Fail(ErrLockHeld);
      return base::Fail(sysError("lock", path, err));
    }
    // The previous holder may have removed the file between our open and our
    // lock: then we hold a file nobody else can find. Start over.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(sysError("stat", path, err));
    }
    // Device and inode together identify a file; a missing name or a different pair means our lock
    // is on a removed or replaced file.
    if (::stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      ::close(fd);
      // Attempts count from 0, so the 101st mismatch gives up with EAGAIN instead of looping
      // forever.
      if (attempt >= 100) return base::Fail(sysError("lock", path, EAGAIN));
      continue;
    }
    // Also narrows a file that existed with a wider mode, and does so after the lock is known to
    // be ours.
    if (::fchmod(fd, 0600) != 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(sysError("chmod", path, err));
    }
    return std::unique_ptr<LockedFile>(new LockedFile(path, fd));
  }
}

LockedFile::~LockedFile() { Close(); }

// Truncates first and then writes from offset 0, so a reader that does not take the lock can
// briefly see an empty or partial file.
base::Status LockedFile::Write(std::string_view content) {
  if (fd_ < 0) return base::Fail("lock file closed");
  if (::ftruncate(fd_, 0) != 0) return base::Fail(sysError("truncate", path_, errno));
  size_t done = 0;
  while (done < content.size()) {
    // The explicit offset makes a second Write start at the beginning again, and lets a short
    // write resume at done.
    const ssize_t n = ::pwrite(fd_, content.data() + done, content.size() - done,
                               static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sysError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd_) != 0) return base::Fail(sysError("sync", path_, errno));
  return base::Ok();
}

// The unlink must come before the close: once the lock is free, another process could acquire this
// same file, and a late unlink would remove its lock file.
void LockedFile::RemoveAndClose() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  Close();
}

void LockedFile::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Marks the object closed, so the destructor does nothing after an earlier Close and cannot
  // close a descriptor number that has since been reused.
  fd_ = -1;
}

void TuneAllocator() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // 256 << 20 is 268435456 bytes (256 MiB), the free space allowed at the top of the heap before
  // it is trimmed.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void WatchStopSignals(std::function<void(std::string_view)> onSignal) {
  // The new thread inherits its creator's mask, so BlockStopSignals must have run before; sigwait
  // needs these signals blocked. The thread is detached and its loop has no exit, so whatever
  // onSignal refers to must live as long as the process.
  std::thread([fn = std::move(onSignal)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Runs as ordinary thread code, not in a signal handler, so it may lock and allocate. The
      // next signal is not taken until it returns.
      fn(SignalName(sig));
    }
  }).detach();
}

// Child::Wait puts these names into its error text, as in "signal: killed", so changing one
// changes that message too. A number without a case, such as 11, gives "signal 11".
std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGKILL:
      return "killed";
    default:
      return base::Sprintf("signal %d", sig);
  }
}

}  // namespace quarlex::platform
