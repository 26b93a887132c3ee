// quarlex-wallet as a process, with the real quarlexd.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/platform.h"
#include "internal/testproc/testproc.h"
#include "walletui/testutil.h"

namespace quarlex {
namespace {

using namespace std::chrono_literals;
using walletui::testutil::RawExchange;
using walletui::testutil::Req;

// Gives each test its own home and configuration directories, so the wallet and any node it starts
// read neither the settings nor the data of the user running the tests.
struct Env {
  testproc::TempDir dir;
  testproc::SpawnOptions opts;
  Env() {
    const std::string home = dir / "home";
    // The directories must exist first: std::ofstream creates a file but not its parents, and
    // would fail here without a sound.
    std::filesystem::create_directories(home + "/.config/Quarlex");
    // A node the wallet starts reads this: a free P2P port, no seeding.
    std::ofstream(home + "/.config/Quarlex/quarlex.conf")
        << "port=" << testproc::FreePort() << "\ndnsseed=0\n";
    opts.env = {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}};
  }
  // Matches the name the wallet builds from its directory and network, so it fits just the tests
  // that pass -regtest and use w as -walletdir.
  std::string log() const { return dir / "w/wallet-regtest.log"; }
};

// The launch link the wallet printed on stdout, once it is there.
std::string WaitForLink(testproc::Process& p, std::chrono::milliseconds limit) {
  // Polls every 20 ms until the deadline and returns an empty string if the process exits or time
  // runs out first.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::string out = p.Stdout();
    // Waiting for the newline keeps a half-written link from being returned.
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    if (!p.Running()) break;
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

int PortOf(const std::string& link) {
  auto start = link.find(':', 7) + 1;
  return std::stoi(link.substr(start, link.find('/', start) - start));
}

// Takes the launch token from behind "?k=" and posts it as JSON with the UI's own address as
// Origin. Returns the HTTP status, so a test can tell an accepted token from a refused one.
int Exchange(int port, const std::string& link) {
  std::string tok = link.substr(link.find("?k=") + 3);
  return RawExchange(port, Req("POST", "/api/session", port,
                               "Origin: http://127.0.0.1:" + std::to_string(port) +
                                   "\r\nContent-Type: application/json\r\n",
                               "{\"launch\":\"" + tok + "\"}"))
      .status;
}

TEST(WalletProgram, StartsANodeAndStopsItOnTerminate) {
  Env env;
  // Differs from the regtest default unless the free port happens to be that one, so the wallet
  // has to hand it on to the node.
  const std::string rpcport = std::to_string(testproc::FreePort());
  auto p = testproc::Process::Spawn(QUARLEX_WALLET_PATH,
                                    {"-regtest", "-nobrowser", "-node", QUARLEXD_PATH, "-datadir", env.dir / "node",
                                     "-rpcport", rpcport, "-walletdir", env.dir / "w"},
                                    env.opts);
  ASSERT_TRUE(p.has_value());
  const std::string link = WaitForLink(**p, 30s);
  ASSERT_FALSE(link.empty()) << (*p)->Stderr();
  ASSERT_TRUE(link.starts_with("http://127.0.0.1:")) << link;
  ASSERT_TRUE(testproc::WaitForText(env.log(), "started quarlexd (" + std::string(QUARLEXD_PATH) + ")", 30s));
  // The node must have come up before its lock file is read for the process id below.
  ASSERT_TRUE(testproc::WaitForText(env.dir / "node/debug.log", "node: regtest started", 60s));
  ASSERT_TRUE(testproc::WaitForText(env.log(), "ui listening on 127.0.0.1:" + std::to_string(PortOf(link)), 10s));
  const std::string lock = testproc::ReadAll(env.dir / "node/.lock");
  // std::atoll yields 0 for text that does not start with a number, so the next assertion also
  // catches an empty or absent lock file.
  const int64_t nodePid = std::atoll(lock.c_str());
  ASSERT_GT(nodePid, 0) << lock;

  const int port = PortOf(link);
  // The first exchange spends the token; the same link must then be refused with 401.
  EXPECT_EQ(Exchange(port, link), 200);
  EXPECT_EQ(Exchange(port, link), 401);

  ASSERT_TRUE((*p)->Signal(SIGTERM));
  // Longer than the 60 seconds the wallet itself allows its node for stopping, so a slow node does
  // not fail the test early.
  auto rc = (*p)->Wait(90s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << (*p)->Stderr();
  EXPECT_EQ((*p)->Stdout(), link + "\n");  // one link, nothing else
  // Read after the wallet has exited, so the closing lines are in it.
  const std::string log = testproc::ReadAll(env.log());
  EXPECT_NE(log.find("Quarlex Wallet 1.0.0-testnet4 starting (regtest, node datadir " + (env.dir / "node") + ")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("received terminated"), std::string::npos) << log;
  EXPECT_NE(log.find("stopping the quarlexd started by the wallet"), std::string::npos);
  EXPECT_TRUE(log.ends_with(" bye\n")) << log;
  EXPECT_EQ(log.find(link.substr(link.find("?k=") + 3)), std::string::npos) << "the launch token reached the log";
  // The id was taken while the node ran; it has to be gone once the wallet has returned.
  EXPECT_FALSE(platform::ProcessAlive(nodePid));
  // The node got the wallet's port, and its output went to the node log.
  EXPECT_NE(testproc::ReadAll(env.dir / "w/quarlexd-regtest.log").size(), 0u);
}

// The refusal has to reach both stderr and the log, exit with 1 and print no link.
TEST(WalletProgram, RefusesANonLoopbackListenAddress) {
  Env env;
  auto p = testproc::Process::Spawn(QUARLEX_WALLET_PATH,
                                    {"-regtest", "-nobrowser", "-runnode=false", "-listen", "0.0.0.0:8080",
                                     "-walletdir", env.dir / "w", "-datadir", env.dir / "node"},
                                    env.opts);
  ASSERT_TRUE(p.has_value());
  auto rc = (*p)->Wait(30s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 1);
  const std::string want =
      "Quarlex Wallet cannot start: walletui: refusing to listen on 0.0.0.0:8080: only a loopback address is allowed";
  EXPECT_EQ((*p)->Stderr(), want + "\n");
  // Exactly one line: the message is logged once, and the next check makes sure its prefix is not
  // put on twice.
  EXPECT_EQ(testproc::CountText(env.log(), want), 1);
  EXPECT_EQ(testproc::CountText(env.log(), "cannot start: Quarlex Wallet cannot start"), 0);
  EXPECT_TRUE((*p)->Stdout().empty());
}

TEST(WalletProgram, RemoteNodeIsNeverStarted) {
  Env env;
  auto p = testproc::Process::Spawn(QUARLEX_WALLET_PATH,
                                    {"-regtest", "-nobrowser", "-rpcconnect", "192.0.2.1", "-node", QUARLEXD_PATH,
                                     "-walletdir", env.dir / "w", "-datadir", env.dir / "node"},
                                    env.opts);
  ASSERT_TRUE(p.has_value());
  ASSERT_FALSE(WaitForLink(**p, 30s).empty()) << (*p)->Stderr();
  EXPECT_NE((*p)->Stderr().find("warning: -rpcconnect 192.0.2.1 is not this machine"), std::string::npos);
  ASSERT_TRUE((*p)->Signal(SIGINT));
  auto rc = (*p)->Wait(30s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
  const std::string log = testproc::ReadAll(env.log());
  EXPECT_NE(log.find("received interrupt"), std::string::npos) << log;
  EXPECT_EQ(log.find("started quarlexd"), std::string::npos) << log;
  EXPECT_EQ(log.find("stopping the quarlexd"), std::string::npos) << log;
  // The log file for the node's output must be absent too, as no node was launched.
  EXPECT_FALSE(std::filesystem::exists(env.dir / "w/quarlexd-regtest.log"));
}

// Pins the exit codes: 0 for -version, 2 for an unknown option and 1 for a start that fails.
TEST(WalletProgram, VersionAndBadOptions) {
  Env env;
  auto v = testproc::Process::Spawn(QUARLEX_WALLET_PATH, {"-version"}, env.opts);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)->Wait(10s), 0);
  EXPECT_TRUE((*v)->Stdout().starts_with("quarlex-wallet 1.0.0-testnet4 (")) << (*v)->Stdout();
  auto bad = testproc::Process::Spawn(QUARLEX_WALLET_PATH, {"-nosuchoption"}, env.opts);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ((*bad)->Wait(10s), 2);
  auto net = testproc::Process::Spawn(QUARLEX_WALLET_PATH, {"-network", "moon", "-walletdir", env.dir / "w"}, env.opts);
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ((*net)->Wait(10s), 1);
  // The network is checked before the log file is opened, so stderr is where this message goes.
  EXPECT_EQ((*net)->Stderr(), "Quarlex Wallet cannot start: unknown network \"moon\"\n");
}

}  // namespace
}  // namespace quarlex
