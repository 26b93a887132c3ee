/*
 * Starts real programs through Child::Start and checks what Wait, Kill and Pid then report about
 * them. Opts builds the options for the process tests, and Slurp reads back the log that a child
 * wrote through its output descriptor. The last test goes through the shell's OpenBrowser instead,
 * where the same start step has to fail and come back as an error value. The process tests need
 * /bin/sh and /bin/sleep, and one also needs ps.
 */
#include "internal/platform/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/platform/shell.h"
#include "internal/testproc/testproc.h"

namespace quarlex::platform {
namespace {

ChildOptions Opts(std::string program, std::vector<std::string> args, bool search = false) {
  ChildOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.search_path = search;
  return o;
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Child, ExitStatusTexts) {
  struct Case {
    const char* script;
    const char* want;  // empty: success
  } cases[] = {{"exit 0", ""}, {"exit 3", "exit status 3"}, {"kill -9 $$", "signal: killed"},
               {"kill -TERM $$", "signal: terminated"}};
  for (const auto& c : cases) {
    auto child = Child::Start(Opts("/bin/sh", {"-c", c.script}));
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    auto st = (*child)->Wait();
    if (*c.want == 0) {
      EXPECT_TRUE(st.has_value()) << c.script;
    } else {
      ASSERT_FALSE(st.has_value()) << c.script;
      EXPECT_EQ(st.error().Message(), c.want);
    }
    EXPECT_FALSE((*child)->Kill());  // reaped: no signal goes to a reused id
  }
}

TEST(Child, OutputEnvironmentSessionAndInput) {
  testproc::TempDir dir;
  const std::string log = dir / "out.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  // "sh" without a slash, together with the search flag, exercises the PATH lookup that the
  // absolute paths elsewhere do not.
  auto opt = Opts("sh",
                  {"-c", "echo out=$QL_CHILD_TEST; echo err >&2; read x || echo eof; "
                         "[ \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" ] && echo leader"},
                  true);
  opt.extra_env = {"QL_CHILD_TEST=yes"};
  opt.output_fd = fd;
  auto child = Child::Start(opt);
  ::close(fd);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // The script's status is that of its last list, so a child that does not lead its own session
  // fails here as well as in the log.
  EXPECT_TRUE((*child)->Wait().has_value());
  // "eof" appears because standard input is /dev/null, so read fails at once. Both output streams
  // are duplicates of one descriptor, which keeps the lines in the order written.
  EXPECT_EQ(Slurp(log), "out=yes\nerr\neof\nleader\n");
}

TEST(Child, KillARunningChild) {
  auto child = Child::Start(Opts("/bin/sleep", {"30"}));
  ASSERT_TRUE(child.has_value());
  EXPECT_GT((*child)->Pid(), 0);
  EXPECT_TRUE((*child)->Kill());
  // The kill ends the sleep early; Wait still has to follow to collect the status.
  auto st = (*child)->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "signal: killed");
}

TEST(Child, MissingProgram) {
  auto child = Child::Start(Opts("/nonexistent/quarlexd", {}));
  ASSERT_FALSE(child.has_value());
  // The exec failure comes back from Start itself, not as an exit status from Wait.
  EXPECT_NE(child.error().Message().find("No such file"), std::string::npos) << child.error().Message();
}

TEST(Shell, OpenBrowserReportsAMissingOpener) {
  // With an empty search path xdg-open cannot be found: an error, no browser.
  const char* old = std::getenv("PATH");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto st = NewShell()->OpenBrowser("http://127.0.0.1:1/?k=x");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(st.has_value());
}

}  // namespace
}  // namespace quarlex::platform
