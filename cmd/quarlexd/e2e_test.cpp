// quarlexd as a process: start, signals, the data-directory lock and the exit
// statuses of its start-up failures.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "consensus/params.h"
#include "internal/testproc/testproc.h"
#include "node/chain/chain.h"
#include "node/chain/testutil/miner.h"

namespace quarlex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string bin = QUARLEXD_PATH;

class DaemonE2E : public ::testing::Test {
 protected:
  // Only the path is formed here, nothing is created. Tests that put files into it before a start
  // make the directory themselves.
  std::string data() const { return dir / "data"; }
  std::string logPath() const { return dir / "data/debug.log"; }
  // Runs quarlexd to its end with a private configuration directory.
  std::unique_ptr<testproc::Process> run(const std::vector<std::string>& args) {
    testproc::SpawnOptions o;
    // Both variables point into the temporary directory, so a quarlex.conf of the user running the
    // tests cannot change the outcome.
    o.env = {{"XDG_CONFIG_HOME", dir / "cfg"}, {"HOME", dir / "home"}};
    auto p = testproc::Process::Spawn(bin, args, o);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }
  testproc::TempDir dir;
};

TEST_F(DaemonE2E, SignalsStopCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    auto p = testproc::StartDaemon(bin, data(), {"-norpc", "-listen=false"});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_TRUE(fs::exists(data() + "/.lock"));
    ASSERT_TRUE((*p)->Signal(sig));
    // A second signal while stopping changes nothing.
    (*p)->Signal(sig);
    // A timeout gives no status at all, which does not equal 0 either, so a daemon that hangs
    // fails here as well.
    EXPECT_EQ((*p)->Wait(60s), 0) << (*p)->Stderr();
    const std::string name = sig == SIGINT ? "interrupt" : "terminated";
    // debug.log is kept from the first run to the second, but each run gets a different signal, so
    // each name must occur once. That also shows that the repeated signal was not logged as
    // another one.
    EXPECT_EQ(testproc::CountText(logPath(), "received " + name), 1);
    EXPECT_FALSE(fs::exists(data() + "/.lock"));
    // The log is on standard error too.
    EXPECT_NE((*p)->Stderr().find("node: stopped"), std::string::npos);
  }
  // Two runs, each with its shutdown lines once.
  EXPECT_EQ(testproc::CountText(logPath(), "node: shutting down"), 2);
  EXPECT_EQ(testproc::CountText(logPath(), "node: stopped"), 2);
  EXPECT_EQ(testproc::CountText(logPath(), "node: regtest started, height 0, datadir " + data()),
            2);
}

TEST_F(DaemonE2E, SecondDaemonIsRefused) {
  auto first = testproc::StartDaemon(bin, data(), {"-norpc", "-listen=false"});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const std::string pid = std::to_string((*first)->Pid());
  // run passes its arguments on unchanged, so the network and the data directory have to be
  // spelled out here to meet the first daemon.
  auto second = run({"-regtest", "-norpc", "-listen=false", "-datadir", data()});
  EXPECT_EQ(second->Wait(60s), 1);
  EXPECT_NE(second->Stderr().find("fatal: data directory " + data() + " is in use by process " +
                                  pid),
            std::string::npos)
      << second->Stderr();
  // The refused process must neither rewrite nor remove the lock on its way out, or a third
  // starter could get in beside the first. The file holds the bare pid, without a line end.
  EXPECT_EQ(testproc::ReadAll(data() + "/.lock"), pid);
  EXPECT_TRUE((*first)->Running());
  (*first)->Signal(SIGTERM);
  EXPECT_EQ((*first)->Wait(60s), 0);
}

TEST_F(DaemonE2E, LeftoverLocksAreReplaced) {
  // A process that has ended, an empty file, and text that is no number.
  std::string deadPid;
  {
    // A short run supplies a pid that did exist. Waiting for its end first makes sure that the
    // number no longer belongs to this process when it is written into a lock.
    auto p = run({"-version"});
    ASSERT_EQ(p->Wait(30s), 0);
    deadPid = std::to_string(p->Pid());
  }
  for (const std::string& content : {deadPid, std::string(), std::string("abc")}) {
    fs::create_directories(data());
    // The daemon of the previous round was stopped properly, so the leftover lock has to be
    // planted again for each content.
    std::ofstream(data() + "/.lock") << content;
    auto p = testproc::StartDaemon(bin, data(), {"-norpc", "-listen=false"});
    ASSERT_TRUE(p.has_value()) << content << ": " << p.error().Message();
    EXPECT_EQ(testproc::ReadAll(data() + "/.lock"), std::to_string((*p)->Pid()));
    (*p)->Signal(SIGTERM);
    EXPECT_EQ((*p)->Wait(60s), 0);
  }
}

TEST_F(DaemonE2E, RacingStartersOneRuns) {
  std::vector<std::unique_ptr<testproc::Process>> ps;
  // All eight are started without waiting in between, so that they compete for the same lock.
  for (int i = 0; i < 8; ++i) ps.push_back(run({"-regtest", "-norpc", "-listen=false", "-datadir", data()}));
  // Seven end with status 1; the eighth keeps running.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<testproc::Process*> running;
  // Counts the living processes anew each time until at most one is left. If the minute runs out
  // with more, the loop ends as well and the assertion after it reports the failure.
  for (;;) {
    running.clear();
    for (auto& p : ps) {
      if (p->Running()) running.push_back(p.get());
    }
    if (running.size() <= 1 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(running.size(), 1u) << "daemons sharing one directory";
  testproc::Process* runner = running[0];
  for (auto& p : ps) {
    if (p.get() == runner) continue;
    // These were already seen to have ended, so one second is enough to collect the status.
    EXPECT_EQ(p->Wait(1s), 1) << p->Stderr();
    EXPECT_NE(p->Stderr().find("is in use by process"), std::string::npos) << p->Stderr();
  }
  EXPECT_EQ(testproc::ReadAll(data() + "/.lock"), std::to_string(runner->Pid()));
  // The survivor may still be starting up when the others are gone, so its start line is awaited
  // before the signal is sent.
  EXPECT_TRUE(testproc::WaitForText(logPath(), "node: regtest started", 60s, runner));
  runner->Signal(SIGINT);
  EXPECT_EQ(runner->Wait(60s), 0);
}

TEST_F(DaemonE2E, MinedChainOpensAtItsHeight) {
  const consensus::Params params = consensus::RegTestParams();
  {
    fs::create_directories(data());
    auto c = chain::Chain::OpenWithOptions(data() + "/chain", params, nullptr, {});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    chain::testutil::Miner miner(params);
    // Block 1 builds on the genesis block, so 25 blocks leave the tip at height 25, the number the
    // daemon must log.
    for (const auto& b : miner.MineChain(params.GenesisHash, 25)) {
      ASSERT_TRUE((*c)->ProcessBlock(b));
    }
    // This process has to let go of the chain before the daemon opens the same directory.
    ASSERT_TRUE((*c)->Close());
  }
  auto p = testproc::StartDaemon(bin, data(), {"-norpc", "-listen=false"});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(testproc::CountText(logPath(), "node: regtest started, height 25, datadir"), 1);
  (*p)->Signal(SIGTERM);
  EXPECT_EQ((*p)->Wait(60s), 0);
}

TEST_F(DaemonE2E, StartupFailures) {
  fs::create_directories(dir / "conf");
  auto conf = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / ("conf/" + name), std::ios::binary) << content;
    return dir / ("conf/" + name);
  };
  const std::string badSection = conf("section.conf", "[main\n");
  const std::string emptyKey = conf("key.conf", "a=1\n = 2\n");
  const std::string longLine = conf("long.conf", std::string(70000, 'x') + "\n");
  const std::string binary = conf("binary.conf", std::string("port=1\n\0\1\2\n", 10));
  const std::string unknown = conf("unknown.conf", "nosuch=1\n");
  std::ofstream(dir / "file") << "x";
  // A chain directory that cannot be opened.
  fs::create_directories(dir / "damaged");
  // A plain file takes the name that the chain directory needs. The data directory itself is
  // usable, so the start gets as far as writing a debug.log before it fails.
  std::ofstream(dir / "damaged/chain") << "not a directory";

  struct row {
    std::vector<std::string> args;
    int status;
    std::string text;  // on standard error
  };
  const std::string d = data();
  // The status tells the stages apart: 0 for help, 2 for a command line or configuration that is
  // rejected, 1 when the data directory or the chain cannot be used. A new row should follow the
  // same split.
  const row rows[] = {
      {{"-h"}, 0, "Usage of quarlexd:"},
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch\nUsage of quarlexd:"},
      {{"-port=x"}, 2, "invalid value \"x\" for flag -port: parse error"},
      {{"-conf", dir / "none.conf"}, 2, "config file " + dir / "none.conf" + " not found"},
      {{"-conf", dir / "conf"}, 2, "config file " + dir / "conf" + " not found"},
      {{"-conf", badSection}, 2, badSection + ":1: bad section header"},
      {{"-conf", emptyKey}, 2, emptyKey + ":2: empty key"},
      {{"-conf", longLine}, 2, longLine + ":1: line longer than 65536 bytes"},
      {{"-conf", binary}, 2, binary + ":2: binary data"},
      {{"-conf", unknown}, 2, unknown + ": flag provided but not defined: -nosuch"},
      {{"-network=Mainnet"}, 2, "unknown network \"Mainnet\""},
      {{"-regtest", "-prune=549", "-datadir", d}, 2, "-prune must be 0 (off) or at least 550 MiB"},
      {{"-regtest", "-prune=-1", "-datadir", d}, 2, "-prune must be 0 (off) or at least 550 MiB"},
      {{"-regtest", "-datadir", dir / "file/data"}, 1, "Not a directory"},
      {{"-regtest", "-norpc", "-datadir", dir / "damaged"}, 1, "fatal: "},
  };
  for (const auto& r : rows) {
    auto p = run(r.args);
    EXPECT_EQ(p->Wait(60s), r.status) << r.args[0] << "\n" << p->Stderr();
    EXPECT_NE(p->Stderr().find(r.text), std::string::npos) << r.args[0] << "\n" << p->Stderr();
    // Even the usage text that was asked for with -h goes to standard error.
    EXPECT_EQ(p->Stdout(), "");
  }
  // The option parser's message, its usage text, then the error again.
  auto p = run({"-nosuch"});
  ASSERT_EQ(p->Wait(30s), 2);
  const std::string err = p->Stderr();
  // The message is 38 characters and a line end, 39 in all, so its last occurrence must be the
  // very end of the output. The table's -nosuch row has shown it directly before the usage text
  // too.
  EXPECT_EQ(err.rfind("flag provided but not defined: -nosuch\n"), err.size() - 39);
  // The damaged directory's failure reached its debug.log as well.
  EXPECT_EQ(testproc::CountText(dir / "damaged/debug.log", "fatal: "), 1);
  EXPECT_FALSE(fs::exists(d));  // nothing made before the checks passed
}

TEST_F(DaemonE2E, VersionLine) {
  // -version prints its line and ends the program, although the other options would describe a
  // node to run.
  auto p = run({"-regtest", "-version", "-port=3"});
  EXPECT_EQ(p->Wait(30s), 0);
  const std::string out = p->Stdout();
  EXPECT_EQ(out.rfind("quarlexd 1.0.0-testnet4 (", 0), 0u) << out;
  EXPECT_NE(out.find(" linux/"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
  // The first line end is also the last character, so the output is exactly one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_EQ(p->Stderr(), "");
}

TEST_F(DaemonE2E, PruneAtTheMinimumStarts) {
  // 550 is the smallest value allowed apart from 0; StartupFailures covers 549, just below it.
  auto p = testproc::StartDaemon(bin, data(), {"-norpc", "-listen=false", "-prune=550"});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  (*p)->Signal(SIGTERM);
  EXPECT_EQ((*p)->Wait(60s), 0);
}

}  // namespace
}  // namespace quarlex
