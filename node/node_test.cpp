/*
 * Builds regtest nodes in a temporary directory and checks their life: construction, the directory
 * lock, starting, stopping, a failing New and the housekeeping task. The fixture supplies one
 * configuration and one captured log, so results are read from outside, through log lines, the
 * lock file and the components the node hands out. Nodes made within one fixture test share the
 * directory and the log, which is why one has to be stopped or destroyed before the next can be
 * built. The last two tests call the free helpers without building a node.
 */
#include "node/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "consensus/network.h"
#include "core/types/algo.h"
#include "internal/platform/platform.h"
#include "node/chain/chain_test_util.h"

namespace quarlex::node {
namespace {

namespace fs = std::filesystem;
using chain::testutil::CaptureLog;
using chain::testutil::TempDir;

// GoogleTest makes a new fixture for each test. Nodes are locals of the test body, so they are
// destroyed before the directory and the log they use.
class NodeTest : public ::testing::Test {
 protected:
  Config config() {
    Config c;
    c.Network = "regtest";
    // A subdirectory that does not exist yet, so New has to create it and the permission check in
    // StartAndStop sees the mode New gave it.
    c.DataDir = dir / "data";
    c.Log = log;
    c.NoRPC = true;
    c.NoWallet = true;
    c.Chain.NoSync = true;
    return c;
  }
  // Counts whole-line matches. Has can only show that a message appeared; the stop tests need to
  // know that it appeared once.
  int count(std::string_view line) const {
    const auto lines = log->Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), std::string(line)));
  }
  std::string lockPath() { return dir / "data/.lock"; }

  TempDir dir;
  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
};

TEST_F(NodeTest, StartAndStop) {
  auto n = Node::New(config());
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*platform::ReadFile(lockPath()), std::to_string(platform::Pid()));
  // Compares addresses: the node refers to the shared parameter object and holds no copy.
  EXPECT_EQ(&(*n)->Params(), *consensus::ParamsFor("regtest"));
  EXPECT_FALSE((*n)->Chain().Pruning());
  EXPECT_TRUE((*n)->Chain().TxIndexEnabled());
  EXPECT_EQ((*n)->Mempool().MinRelayFee, 1000);
  EXPECT_EQ((*n)->Mempool().MaxBytes, 67'108'864);
  EXPECT_EQ((*n)->Mempool().Expiry, std::chrono::hours(72));
  EXPECT_EQ((*n)->Mempool().MaxOrphans, 100);
  EXPECT_EQ((*n)->Aux().Refresh, std::chrono::seconds(30));

  ASSERT_TRUE((*n)->Start());
  EXPECT_TRUE(log->Has("node: regtest started, height 0, datadir " + dir / "data"));
  EXPECT_FALSE((*n)->Done().Closed());
  (*n)->Stop();
  EXPECT_TRUE((*n)->Done().Closed());
  EXPECT_FALSE(fs::exists(lockPath()));
  (*n)->Stop();
  // Destroys the node. With the two Stop calls above, that makes three ways into the stop work,
  // yet each message may be logged once.
  n->reset();
  EXPECT_EQ(count("node: shutting down"), 1);
  EXPECT_EQ(count("node: stopped"), 1);
}

TEST_F(NodeTest, StopWithoutStartAndByDestruction) {
  {
    auto n = Node::New(config());
    ASSERT_TRUE(n.has_value());
  }
  EXPECT_EQ(count("node: stopped"), 1);
  EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(NodeTest, StopFromTwoThreads) {
  auto n = Node::New(config());
  ASSERT_TRUE(n.has_value());
  ASSERT_TRUE((*n)->Start());
  // Hold the stop work open with a task, so both callers are inside Stop.
  auto task = (*n)->BeginTask();
  ASSERT_TRUE(task.has_value());
  std::atomic<int> returned{0};
  std::atomic<bool> stoppedBeforeReturn{true};
  auto stopper = [&] {
    (*n)->Stop();
    // Runs as soon as Stop returns in each thread, so it catches a second caller that comes back
    // before the first has finished the work.
    if (count("node: stopped") != 1) stoppedBeforeReturn = false;
    ++returned;
  };
  std::thread a(stopper), b(stopper);
  (*n)->Done().Wait();
  // Gives both threads time to enter Stop and, if waiting were broken, to return. A slow machine
  // can only weaken this check, not make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(returned.load(), 0);
  EXPECT_FALSE((*n)->BeginTask().has_value());  // no new work once stopping
  // Must come before the joins: Stop waits for this guard, so the threads could not finish while
  // it is held.
  task.reset();
  a.join();
  b.join();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_TRUE(stoppedBeforeReturn.load());
  EXPECT_EQ(count("node: shutting down"), 1);
  EXPECT_EQ(count("node: stopped"), 1);
}

TEST_F(NodeTest, SecondNodeOnTheDirectoryIsRefused) {
  auto first = Node::New(config());
  ASSERT_TRUE(first.has_value());
  auto second = Node::New(config());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "data directory " + dir / "data" + " is in use by process " +
                                          std::to_string(platform::Pid()));
  // The first one's lock is untouched.
  EXPECT_EQ(*platform::ReadFile(lockPath()), std::to_string(platform::Pid()));
  (*first)->Stop();
  // The temporary node dies at the end of the statement and gives the lock back.
  EXPECT_TRUE(Node::New(config()).has_value());
}

TEST_F(NodeTest, LeftoverLocksAreTakenOver) {
  // A process id far above the largest one Linux hands out, an empty file, plain text, and a
  // number with a trailing space. No process holds a lock on these files, so the content must not
  // block New.
  for (const std::string content : {"999999999", "", "abc", "12 "}) {
    fs::create_directories(dir / "data");
    std::ofstream(lockPath()) << content;
    auto n = Node::New(config());
    ASSERT_TRUE(n.has_value()) << content << ": " << n.error().Message();
    EXPECT_EQ(*platform::ReadFile(lockPath()), std::to_string(platform::Pid()));
  }
}

TEST_F(NodeTest, FailedNewClosesWhatItMade) {
  // A file where the chain directory belongs: the chain cannot open.
  fs::create_directories(dir / "data");
  // The lock is taken before the chain is opened, so this failure comes with the lock already held
  // and tests the rollback.
  std::ofstream(dir / "data/chain") << "not a directory";
  auto n = Node::New(config());
  ASSERT_FALSE(n.has_value());
  // The lock was released: it can be taken again at once.
  auto lock = lockDataDir(dir / "data");
  EXPECT_TRUE(lock.has_value()) << lock.error().Message();
}

TEST_F(NodeTest, BadNetworkAndDataDirectory) {
  Config c = config();
  c.Network = "Mainnet";
  auto n = Node::New(c);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "unknown network \"Mainnet\"");

  std::ofstream(dir / "file") << "x";
  c = config();
  // The parent is a regular file, so creating the directory fails with the system's own error
  // text, of which only a part is compared.
  c.DataDir = dir / "file/sub";
  n = Node::New(c);
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().Message().find("Not a directory"), std::string::npos);
}

TEST_F(NodeTest, ChainOptions) {
  Config c = config();
  c.PruneMB = 550;
  c.NoTxIndex = true;
  auto n = Node::New(c);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_TRUE((*n)->Chain().Pruning());
  EXPECT_FALSE((*n)->Chain().TxIndexEnabled());
  // Frees the directory lock; the next New uses the same directory.
  n->reset();

  c = config();
  c.PruneMB = 0;
  // The index can be turned off through the nested chain options as well as through the node's own
  // field used above.
  c.Chain.NoTxIndex = true;
  n = Node::New(c);
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE((*n)->Chain().Pruning());
  EXPECT_FALSE((*n)->Chain().TxIndexEnabled());
}

TEST_F(NodeTest, HousekeepingExpiresThePool) {
  auto n = Node::New(config());
  ASSERT_TRUE(n.has_value());
  Node& nd = **n;
  // A spendable coinbase: 101 blocks to the miner's key.
  chain::testutil::Miner miner(nd.Params());
  // blocks[0] has height 1, so 100 blocks stand on top of its coinbase when it is spent.
  auto blocks = miner.MineChain(nd.Params().GenesisHash, 101);
  for (const auto& b : blocks) ASSERT_TRUE(nd.Chain().ProcessBlock(b));
  const auto coin = miner.CoinbaseOf(blocks[0]);
  // The 10,000 units left over are the fee. At 1000 units per 1000 bytes that pays for up to
  // 10,000 bytes.
  auto tx = chain::testutil::Spend({coin}, {coin.Value - 10'000}, miner.Payee());
  int accepted = 0;
  // The hook runs on the thread that calls Accept, so a plain int is enough.
  nd.Mempool().OnAccept = [&](const types::Tx&) { ++accepted; };
  auto added = nd.Mempool().Accept(tx);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(accepted, 1);
  // One nanosecond makes the entry overdue by the first pass. It is set before Start, while no
  // housekeeping thread can be reading it.
  nd.Mempool().Expiry = std::chrono::nanoseconds(1);
  nd.HousekeepingEvery = std::chrono::milliseconds(20);
  ASSERT_TRUE(nd.Start());
  // Waits at most 500 times 10 ms, about five seconds, for a pass that is due every 20 ms.
  for (int i = 0; i < 500 && !log->Has("mempool: expired 1 transactions"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log->Has("mempool: expired 1 transactions"));
  EXPECT_EQ(nd.Mempool().Info().Count, 0u);
  nd.Stop();
}

TEST(NodeHelpers, DirectAlgoNames) {
  auto names = directAlgoNames(**consensus::ParamsFor("regtest"));
  // The direct algorithms the table allows, each only when the network ever
  // enables it.
  std::vector<std::string> want;
  const auto& p = **consensus::ParamsFor("regtest");
  for (int id = 0; id < types::NumAlgos; ++id) {
    // A negative activation means that the network does not enable the algorithm; 0 counts as
    // enabled.
    if (types::AlgoDirect(id) && p.AlgoActivation[static_cast<size_t>(id)] >= 0) {
      want.emplace_back(types::AlgoName(id));
    }
  }
  EXPECT_EQ(names, want);
  EXPECT_EQ(names.front(), "sha256d");
  EXPECT_EQ(std::find(names.begin(), names.end(), "kawpow"), names.end());
}

TEST(NodeHelpers, JoinHostPort) {
  EXPECT_EQ(joinHostPort("::1", 7741), "[::1]:7741");
  EXPECT_EQ(joinHostPort("127.0.0.1", 0), "127.0.0.1:0");
}

}  // namespace
}  // namespace quarlex::node
