// The node manager with the real quarlexd and with small stand-in programs.
#include "walletui/nodemanager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/testproc/testproc.h"
#include "walletui/rpcclient.h"

namespace quarlex::walletui {
namespace {

using namespace std::chrono_literals;

// The stream is a temporary that is destroyed at the end of its statement, so the script is
// flushed and closed before its mode changes and before a test runs it.
void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// Polls every 20 ms. The condition is tried once more after the limit, so a change during the last
// sleep still counts and a limit of zero still gives one check.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A manager that runs the built quarlexd on regtest in a temporary directory,
// with free ports and no configuration from the user's home.
std::shared_ptr<NodeManager> RegtestManager(const testproc::TempDir& dir) {
  auto m = std::make_shared<NodeManager>();
  m->Binary = QUARLEXD_PATH;
  m->Network = "regtest";
  m->DataDir = dir / "node";
  // StartStatusStop reads the RPC port back as Args[3], so the order of these arguments matters.
  m->Args = {"-port", std::to_string(testproc::FreePort()), "-rpcport", std::to_string(testproc::FreePort()),
             "-dnsseed=false"};
  m->Env = {"HOME=" + (dir / "home"), "XDG_CONFIG_HOME=" + (dir / "home/.config")};
  m->LogPath = dir / "wallet/quarlexd-regtest.log";
  return m;
}

// Whatever happens, a child still running at the end of a test is killed.
struct StopGuard {
  // Shared ownership keeps the manager alive until the guard has stopped the child. The result is
  // dropped because a forced kill is reported as an error, which is acceptable in cleanup.
  std::shared_ptr<NodeManager> m;
  ~StopGuard() {
    if (m) (void)m->Stop(nullptr, 100ms);
  }
};

TEST(NodeManager, StartStatusStop) {
  testproc::TempDir dir;
  auto m = RegtestManager(dir);
  // Locals are destroyed in reverse order, so the guard, declared after the directory, stops the
  // child before the directory object is destroyed.
  StopGuard guard{m};
  NodeStatus before = m->Status();
  EXPECT_FALSE(before.managed);
  EXPECT_FALSE(before.running);
  EXPECT_EQ(before.binary, QUARLEXD_PATH);
  EXPECT_TRUE(before.available);
  EXPECT_EQ(before.ToJSON().ToJSON().value(),
            std::string("{\"managed\":false,\"running\":false,\"binary\":\"") + QUARLEXD_PATH + "\",\"available\":true}");

  ASSERT_TRUE(m->Start().has_value());
  ASSERT_TRUE(testproc::WaitForText(dir / "node/debug.log", "node: regtest started", 60s));
  auto second = m->Start();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "the node started by the wallet is already running");
  // Just over one second, so that the uptime checked below has reached 1.
  std::this_thread::sleep_for(1100ms);
  NodeStatus s = m->Status();
  EXPECT_TRUE(s.managed);
  EXPECT_TRUE(s.running);
  EXPECT_GT(s.pid, 0);
  EXPECT_GE(s.uptime, 1);
  EXPECT_TRUE(s.error.empty());
  // The log file of the node's output exists, owner-only.
  struct stat st{};
  ASSERT_EQ(::stat((dir / "wallet/quarlexd-regtest.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RPCClient rpc("http://127.0.0.1:" + m->Args[3] + "/", "", "", CookieFile(m->DataDir));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(m->Stop(&rpc, 60s).has_value());
  // Half of the 60 s given to Stop: the node has to end on request, not by the kill at the end of
  // the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  NodeStatus after = m->Status();
  // An ended child is still remembered: managed stays true and the error tells how it ended, while
  // the uptime goes back to 0.
  EXPECT_TRUE(after.managed);
  EXPECT_FALSE(after.running);
  EXPECT_EQ(after.uptime, 0);
  EXPECT_EQ(after.error, "quarlexd exited");
  // Stopping again does nothing.
  EXPECT_TRUE(m->Stop(&rpc, 1s).has_value());
}

TEST(NodeManager, SecondNodeOnTheSameDirectoryExitsAtOnce) {
  testproc::TempDir dir;
  // This daemon gets free ports of its own, so the data directory is what it shares with the
  // manager's node.
  auto first = testproc::StartDaemon(QUARLEXD_PATH, dir / "node",
                                     {"-port", std::to_string(testproc::FreePort()), "-rpcport",
                                      std::to_string(testproc::FreePort()), "-dnsseed=false"});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto m = RegtestManager(dir);
  StopGuard guard{m};
  // Start succeeds although the node soon gives up: it reports only that the program was launched.
  // The early exit shows later, in Status.
  ASSERT_TRUE(m->Start().has_value());
  ASSERT_TRUE(WaitUntil([&] { return !m->Status().running; }, 30s));
  NodeStatus s = m->Status();
  EXPECT_TRUE(s.managed);
  EXPECT_FALSE(s.running);
  EXPECT_GT(s.pid, 0);
  EXPECT_EQ(s.error, "quarlexd exited: exit status 1");
  EXPECT_FALSE(testproc::ReadAll(dir / "wallet/quarlexd-regtest.log").empty());
  // After it ended a new start makes a new child.
  (*first)->Signal(SIGTERM);
  // The first daemon must be gone before the restart, or the new child would find the directory in
  // use again.
  ASSERT_TRUE((*first)->Wait(30s).has_value());
  ASSERT_TRUE(m->Start().has_value());
  // s was taken after the failed child ended, so s.pid is still that child's number.
  EXPECT_NE(m->Status().pid, s.pid);
  EXPECT_TRUE(m->Stop(nullptr, 30s).has_value());
}

TEST(NodeManager, HungNodeIsKilledAfterTheWait) {
  testproc::TempDir dir;
  // With exec, sleep takes over the shell's process and pid, so the kill reaches it directly. Its
  // 30 s outlast the 2 s wait given to Stop.
  const std::string stub = dir / "quarlexd";
  // An ignored terminate signal stays ignored across exec.
  WriteScript(stub, "trap '' TERM\nexec sleep 30");
  auto m = std::make_shared<NodeManager>();
  m->Binary = stub;
  m->Network = "regtest";
  StopGuard guard{m};
  ASSERT_TRUE(m->Start().has_value());
  const int64_t pid = m->Status().pid;
  std::this_thread::sleep_for(200ms);  // let the trap be set
  auto t0 = std::chrono::steady_clock::now();
  auto st = m->Stop(nullptr, 2s);
  // The lower bound shows that the child got the whole wait before it was killed.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "quarlexd (pid " + std::to_string(pid) + ") did not stop in 2s and was killed");
  EXPECT_EQ(m->Status().error, "quarlexd exited: signal: killed");
}

TEST(NodeManager, StartFailures) {
  auto m = std::make_shared<NodeManager>();
  m->Binary = "/nonexistent/quarlexd";
  auto st = m->Start();
  ASSERT_FALSE(st.has_value());
  // Only the prefix is compared; the reason after it is left open.
  EXPECT_TRUE(st.error().Message().starts_with("cannot start quarlexd: ")) << st.error().Message();
  EXPECT_FALSE(m->Status().managed);
}

TEST(NodeManager, FindNodeBinary) {
  testproc::TempDir dir;
  std::filesystem::create_directories(dir / "self/quarlexd");  // a directory: skipped
  std::filesystem::create_directories(dir / "path1");
  std::filesystem::create_directories(dir / "path2");
  std::ofstream(dir / "path1/quarlexd") << "not executable";
  WriteScript(dir / "path2/quarlexd", "exit 0");
  // The first two entries must be passed over: "relative" is not an absolute directory, and the
  // file in path1 lacks the execute bit. That leaves path2.
  const std::string path = "relative:" + (dir / "path1") + ":" + (dir / "path2");
  EXPECT_EQ(findNodeBinaryIn(dir / "self", path), dir / "path2/quarlexd");
  std::filesystem::create_directories(dir / "beside");
  WriteScript(dir / "beside/quarlexd", "exit 0");
  EXPECT_EQ(findNodeBinaryIn(dir / "beside", path), dir / "beside/quarlexd");
  EXPECT_EQ(findNodeBinaryIn(dir / "self", dir / "path1"), "");

  // A manager without a binary of its own searches at each use: the test
  // program's directory holds no quarlexd, so the search path decides.
  const char* oldPath = std::getenv("PATH");
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  const std::string saved = oldPath ? oldPath : "";
  auto m = std::make_shared<NodeManager>();
  m->Binary = "";
  ::setenv("PATH", (dir / "path2").c_str(), 1);
  NodeStatus found = m->Status();
  ::setenv("PATH", (dir / "path1").c_str(), 1);
  // The same manager now finds nothing, which shows that the earlier hit was not kept.
  NodeStatus missing = m->Status();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(found.binary, dir / "path2/quarlexd");
  EXPECT_TRUE(found.available);
  EXPECT_EQ(missing.binary, "");
  EXPECT_FALSE(missing.available);
}

}  // namespace
}  // namespace quarlex::walletui
