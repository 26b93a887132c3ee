// The built quarlex-cli against the built quarlexd on a loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>

#include "internal/testproc/testproc.h"

namespace quarlex {
namespace {

using namespace std::chrono_literals;

// The build must define both path macros.
const std::string daemonBin = QUARLEXD_PATH;
const std::string cliBin = QUARLEX_CLI_PATH;

// A status of -1 means that the process did not start or gave no exit status within the wait.
struct Ran {
  int status = -1;
  std::string out, err;
};

Ran RunCli(const std::vector<std::string>& args) {
  auto p = testproc::Process::Spawn(cliBin, args);
  EXPECT_TRUE(p.has_value());
  if (!p) return {};
  auto st = (*p)->Wait(30s);
  EXPECT_TRUE(st.has_value());
  return {st.value_or(-1), (*p)->Stdout(), (*p)->Stderr()};
}

// Goes through a shell because the test needs "<" to redirect standard input.
Ran RunShell(const std::string& cmd) {
  auto p = testproc::Process::Spawn("/bin/sh", {"-c", cmd});
  EXPECT_TRUE(p.has_value());
  if (!p) return {};
  auto st = (*p)->Wait(30s);
  return {st.value_or(-1), (*p)->Stdout(), (*p)->Stderr()};
}

// Each test gets its own daemon, port and data directory, so a test may stop its node without
// disturbing another.
class CliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port = std::to_string(testproc::FreePort());
    auto p = testproc::StartDaemon(daemonBin, data, {"-listen=false", "-rpcport=" + port});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use node without
    // checking it.
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    node = std::move(*p);
    base = {"-regtest", "-datadir=" + data, "-rpcport=" + port};
  }
  // The shared options come first because the method name ends the options; extra may therefore
  // start with more options.
  std::vector<std::string> With(std::vector<std::string> extra) const {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Declaration order matters: data is built from dir, and node, declared later, is destroyed
  // before the directory.
  testproc::TempDir dir;
  const std::string data = dir / "data";
  std::string port;
  std::unique_ptr<testproc::Process> node;
  std::vector<std::string> base;
};

TEST_F(CliE2E, Commands) {
  Ran up = RunCli(With({"uptime"}));
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_NE(up.out.find_first_of("0123456789"), std::string::npos);
  EXPECT_EQ(up.out.back(), '\n');

  Ran help = RunCli(With({"help", "help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "help [command]\n");

  Ran unknown = RunCli(With({"nosuchmethod"}));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error code: -32601\nerror message:\nMethod not found\n");

  Ran wrongUser = RunCli(With({"-rpcuser=someone", "uptime"}));
  EXPECT_EQ(wrongUser.status, 1);
  EXPECT_EQ(wrongUser.err, "error: incorrect rpcuser or rpcpassword (authorization failed)\n");

  // With -rpcuser the cookie is not read: the data directory may lack it.
  std::string cookie = testproc::ReadAll(data + "/.cookie");
  std::string pw = cookie.substr(cookie.find(':') + 1);
  Ran given = RunCli({"-regtest", "-datadir=" + (dir / "elsewhere"), "-rpcport=" + port, "-rpcuser=__cookie__",
                      "-rpcpassword=" + pw, "help", "stop"});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.out, "stop: shut quarlexd down\n");
  // The same directory without -rpcuser fails, which proves that the call above did not find a
  // cookie there.
  Ran noCookie = RunCli({"-regtest", "-datadir=" + (dir / "elsewhere"), "-rpcport=" + port, "uptime"});
  EXPECT_EQ(noCookie.status, 1);
  EXPECT_EQ(noCookie.err.rfind("error: no -rpcuser and cannot read cookie: ", 0), 0u) << noCookie.err;

  // The method and a 100 KiB parameter from standard input.
  std::string line(100 * 1024, 'q');
  {
    // The inner block closes the file, so its content is written out before the shell opens it.
    std::ofstream f(dir / "stdin.txt");
    f << "help\n" << line << "\n";
  }
  std::string cmd = "'" + cliBin + "'";
  // Single quotes keep spaces in paths from splitting an argument; the arguments must not contain
  // a single quote themselves.
  for (const auto& a : With({"-stdin"})) cmd += " '" + a + "'";
  Ran fromStdin = RunShell(cmd + " < '" + (dir / "stdin.txt") + "'");
  EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
  // The node repeats the parameter, so a line cut or changed on the way would show here.
  EXPECT_EQ(fromStdin.out, "help: unknown command: " + line + "\n");

  Ran none = RunCli(With({}));
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "usage: quarlex-cli [options] method [params...]   (try: quarlex-cli help)\n");

  Ran version = RunCli({"-network=nowhere", "-version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("quarlex-cli 1.0.0-testnet4 (", 0), 0u);

  // Has to follow the calls that need a live node. The answer arrives before the process ends, so
  // the exit is awaited separately.
  Ran stop = RunCli(With({"stop"}));
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out, "Quarlex server stopping\n");
  EXPECT_EQ(node->Wait(60s), 0);

  auto t0 = std::chrono::steady_clock::now();
  // With -rpcuser the run gets past the cookie step and fails on the connection itself. The time
  // limit checks that a closed port is reported promptly, not after a long timeout.
  Ran down = RunCli({"-regtest", "-rpcuser=u", "-rpcport=" + port, "uptime"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err.rfind("error: ", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace quarlex
