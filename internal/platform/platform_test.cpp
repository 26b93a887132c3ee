/*
 * Checks the platform layer against the real system: environment variables, file modes, processes
 * and locks. Tests that touch files work inside a TempDir, while scopedEnv puts changed variables
 * back at the end of a block. Environment and umask belong to the whole process, so the tests
 * restore them and must not run beside threads that depend on them. The lock test walks one path
 * through acquire, conflict, removal and a fresh acquire, where each step relies on the state the
 * previous one left.
 */
#include "internal/platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/testproc/testproc.h"

namespace quarlex::platform {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets, with nullopt) an environment variable for one scope.
class scopedEnv {
 public:
  scopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied, since the pointer from getenv may not survive the setenv below. A
    // variable that was unset leaves old_ empty, and the destructor unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

unsigned modeOf(const std::string& p) {
  // Starts zeroed, so a failed stat reports mode 0 in addition to the failed expectation.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Platform, DefaultDirectories) {
  {
    scopedEnv x("XDG_CONFIG_HOME", "/cfg");
    scopedEnv h("HOME", "/home/u");
    EXPECT_EQ(DefaultBaseDir(), "/cfg/Quarlex");
    EXPECT_EQ(DefaultDataDir("mainnet"), "/cfg/Quarlex/mainnet");
    EXPECT_EQ(DefaultDataDir("testnet"), "/cfg/Quarlex/testnet3");
    EXPECT_EQ(DefaultDataDir("test"), "/cfg/Quarlex/testnet3");
    EXPECT_EQ(DefaultDataDir("regtest"), "/cfg/Quarlex/regtest");
    EXPECT_EQ(DefaultConfPath(), "/cfg/Quarlex/quarlex.conf");
  }
  {
    scopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    scopedEnv h("HOME", "/home/u");
    EXPECT_EQ(DefaultBaseDir(), "/home/u/.config/Quarlex");
  }
  {
    // Empty must behave like unset, and the trailing slash in HOME must not be doubled in the
    // result.
    scopedEnv x("XDG_CONFIG_HOME", "");
    scopedEnv h("HOME", "/home/v/");
    EXPECT_EQ(DefaultDataDir("regtest"), "/home/v/.config/Quarlex/regtest");
  }
}

TEST(Platform, MakeDirAllIsOwnerOnlyWhateverTheUmask) {
  testproc::TempDir t;
  // With a umask of 0 nothing masks the requested bits, so too wide a mode would show. It is
  // restored before the assertions, which may leave the test early.
  const mode_t old = ::umask(0);
  const std::string deep = t.Path() + "/a/b/c";
  auto st = MakeDirAll(deep);
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(modeOf(t.Path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_TRUE(MakeDirAll(deep).has_value());  // existing: fine

  const std::string file = t.Path() + "/file";
  auto fd = OpenAppendOwnerOnly(file);
  ASSERT_TRUE(fd.has_value());
  ::close(*fd);
  // The missing "sub" sends MakeDirAll to its parent, which exists as a plain file, and that error
  // is passed back up.
  auto bad = MakeDirAll(file + "/sub");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("Not a directory"), std::string::npos)
      << bad.error().Message();
}

TEST(Platform, AppendFileIsCreatedOwnerOnlyAndAppends) {
  testproc::TempDir t;
  const std::string p = t.Path() + "/debug.log";
  const mode_t old = ::umask(0);
  auto fd = OpenAppendOwnerOnly(p);
  ::umask(old);
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::write(*fd, "a\n", 2), 2);
  ::close(*fd);
  EXPECT_EQ(modeOf(p), 0600u);
  // The file exists now, so this takes the second open in OpenAppendOwnerOnly; "b" landing after
  // "a" shows that it appends too.
  fd = OpenAppendOwnerOnly(p);
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(::write(*fd, "b\n", 2), 2);
  ::close(*fd);
  EXPECT_EQ(*ReadFile(p), "a\nb\n");
  EXPECT_TRUE(FileExists(p));
  EXPECT_FALSE(FileExists(t.Path()));
  EXPECT_FALSE(FileExists(t.Path() + "/none"));
}

TEST(Platform, UsableProcessors) { EXPECT_GE(UsableProcessors(), 1); }

TEST(Platform, ProcessAlive) {
  EXPECT_TRUE(ProcessAlive(Pid()));
  EXPECT_TRUE(ProcessAlive(1));  // exists, even where we may not signal it
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-3));
  const pid_t child = ::fork();
  // _exit ends the forked copy at once, without running the test program's exit handlers or
  // flushing its copied buffers.
  if (child == 0) ::_exit(0);
  int status = 0;
  // The child must be reaped first, because a zombie still answers kill with signal 0 and would
  // count as alive.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessAlive(child));
}

TEST(Platform, LockIsExclusiveAndRemovedOnRelease) {
  testproc::TempDir t;
  const std::string p = t.Path() + "/.lock";
  auto first = LockedFile::Acquire(p);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->Write("123"));
  EXPECT_EQ(*ReadFile(p), "123");
  EXPECT_EQ(modeOf(p), 0600u);

  // flock ties the lock to the open file, not the process, so a second open conflicts even within
  // this one.
  auto second = LockedFile::Acquire(p);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrLockHeld));

  (*first)->RemoveAndClose();
  EXPECT_FALSE(fs::exists(p));
  auto third = LockedFile::Acquire(p);
  ASSERT_TRUE(third.has_value());
  // A shorter content replaces the longer one entirely.
  ASSERT_TRUE((*third)->Write("9"));
  EXPECT_EQ(*ReadFile(p), "9");
  (*third)->Close();
  EXPECT_TRUE(fs::exists(p));  // Close keeps the file
  // Close released the lock, so the existing file can be locked again; the temporary result gives
  // it up at the end of the statement.
  EXPECT_TRUE(LockedFile::Acquire(p).has_value());
}

TEST(Platform, SignalNames) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace quarlex::platform
