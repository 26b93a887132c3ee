#pragma once
// The operating-system layer: user directories, process ids, the data
// directory's lock file, owner-only files and directories, and the stop
// signals. Everything that differs between operating systems lives behind
// these functions; this build implements them for Linux.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarlex::platform {

// ---- Paths ----

// Joins path parts with the system's separator ("a" + "b" -> "a/b").
std::string JoinPath(std::string_view a, std::string_view b);
// The user's configuration directory: $XDG_CONFIG_HOME, else ~/.config.
// Empty when neither is known.
std::string ConfigDir();
// The user's home directory ($HOME, else the password database); empty when
// unknown.
std::string HomeDir();

// The directory above every network's data directory: "Quarlex" in the
// configuration directory, else ".quarlex" in the home directory, else
// "./.quarlex". Nothing is created.
std::string DefaultBaseDir();
// The default data directory of a network name: "testnet3" for "testnet" and
// "test", else the name itself, inside DefaultBaseDir.
std::string DefaultDataDir(std::string_view network);
// The one configuration file of every network: DefaultBaseDir/quarlex.conf.
std::string DefaultConfPath();

// True when the path exists and is not a directory.
bool FileExists(const std::string& path);

// Creates the directory and its missing parents. Directories made here get
// exactly `mode` (fchmod after creation, whatever the umask); existing ones
// are left as they are. Errors carry the system's text.
base::Status MakeDirAll(const std::string& path, unsigned mode = 0700);

// Opens a file for appending, creating it with exactly mode 0600 when it is
// missing. Returns the descriptor (close-on-exec).
base::Result<int> OpenAppendOwnerOnly(const std::string& path);

// Reads a whole file; errors carry the system's text.
base::Result<std::string> ReadFile(const std::string& path);

// ---- Processes ----

int64_t Pid();
// The processors this process may run on (its affinity mask, which may be
// fewer than the machine has), at least 1.
int UsableProcessors();
// Whether a process with that id exists (a process we may not signal counts
// as existing).
bool ProcessAlive(int64_t pid);

// ---- Exclusive lock files ----

inline const base::Error ErrLockHeld = base::Error::Fixed("lock held by another process");

// A file held under an exclusive advisory lock for as long as the object
// lives; the lock ends with the process, so a crash leaves no stale lock.
class LockedFile {
 public:
  // Opens or creates path (mode 0600), locks it without waiting and checks
  // that path still names the locked file (a holder that removed it while we
  // waited makes us start over). ErrLockHeld when another holder has it.
  static base::Result<std::unique_ptr<LockedFile>> Acquire(const std::string& path);
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Replaces the content and flushes it to disk.
  base::Status Write(std::string_view content);
  // Removes the file while still holding the lock, then closes it, so that
  // whoever waits for it starts over on a fresh file. Runs once.
  void RemoveAndClose();
  // Closes without removing. Runs once.
  void Close();
  const std::string& Path() const { return path_; }

 private:
  LockedFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// ---- Memory ----

// Keeps freed blocks of up to some tens of MiB in the heap instead of handing
// them back to the system at once: the node builds and frees multi-megabyte
// answers (templates, blocks) call after call, and fresh pages from the
// system cost more than building them. Call once at start-up.
void TuneAllocator();

// ---- Stop signals ----

// Blocks the interrupt and terminate signals in the calling thread, so that
// threads started later inherit the mask and only WatchStopSignals takes
// them; ignores SIGPIPE (a closed socket is an error value, not a signal).
// Call from main before any thread starts.
void BlockStopSignals();
// Starts the one thread that takes the blocked stop signals (sigwait) for the
// rest of the process and calls onSignal with each one's name ("interrupt",
// "terminated"). Signals after the first reach onSignal too; it decides.
void WatchStopSignals(std::function<void(std::string_view name)> onSignal);
// The platform's name of a signal number.
std::string SignalName(int sig);

}  // namespace quarlex::platform
