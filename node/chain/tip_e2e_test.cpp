// The tip a running quarlexd comes back on after a clean stop and after
// kill -9: of two tips of equal work the one it saw first, also when the
// order of the stored block records lists the other one first; a heavier
// branch whatever it saw first.

#include <gtest/gtest.h>

#include <csignal>

#include "consensus/params.h"
#include "internal/base/hex.h"
#include "internal/testproc/testproc.h"
#include "node/chain/testutil/miner.h"
#include "node/rpc/cli_test_util.h"

namespace quarlex {
namespace {

using namespace std::chrono_literals;
const std::string bin = QUARLEXD_PATH;
const std::string cliBin = QUARLEX_CLI_PATH;

class Node {
 public:
  explicit Node(const testproc::TempDir& dir) : data_(dir / "data") {}
  ~Node() {
    if (proc_) proc_->Kill();
  }

  void Start() {
    port_ = testproc::FreePort();
    auto p =
        testproc::StartDaemon(bin, data_,
                              {"-listen=false", "-nowallet", "-rpcport=" + std::to_string(port_),
                               "-rpcuser=u", "-rpcpassword=p"});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    proc_ = std::move(*p);
  }
  // A clean stop, or kill -9.
  void Stop(bool kill) {
    ASSERT_TRUE(proc_);
    if (kill) {
      proc_->Kill();
    } else {
      proc_->Signal(SIGTERM);
      EXPECT_EQ(proc_->Wait(60s), 0);
    }
    proc_.reset();
  }
  std::string Cli(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-regtest", "-rpcport", std::to_string(port_), "-rpcuser", "u",
                               "-rpcpassword", "p"});
    return rpc::testing::CliText(testproc::Run(cliBin, args));
  }
  // The submitblock answer: empty (null) for a new tip, "inconclusive" for a
  // block stored on a side branch.
  void Submit(const types::Block& b, std::string_view want) const {
    EXPECT_EQ(Cli({"submitblock", base::HexEncode(b.Bytes())}), want) << b.Hash().String();
  }
  std::string Tip() const { return Cli({"getbestblockhash"}); }

 private:
  std::string data_;
  int port_ = 0;
  std::unique_ptr<testproc::Process> proc_;
};

TEST(TipE2E, RestartKeepsTheFirstSeenOfEqualTipsAndTheHeavierBranch) {
  const consensus::Params params = consensus::RegTestParams();
  chain::testutil::Miner miner(params);
  const types::Block x = miner.Mine(params.GenesisHash, {}, chain::testutil::Tagged(1));
  // y sorts before x in the store's record order (height, then hash bytes),
  // so a replay in that order alone would come back on y.
  types::Block y;
  for (uint32_t tag = 2;; ++tag) {
    y = miner.Mine(params.GenesisHash, {}, chain::testutil::Tagged(tag));
    if (y.Hash() < x.Hash()) break;
  }
  const types::Block y2 = miner.Mine(y.Hash());

  struct Case {
    const char* name;
    bool kill;
    bool heavier;  // y2 follows y
  } cases[] = {
      {"equal work, clean stop", false, false},
      {"equal work, kill -9", true, false},
      {"heavier y, clean stop", false, true},
      {"heavier y, kill -9", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testproc::TempDir dir;
    Node node(dir);
    ASSERT_NO_FATAL_FAILURE(node.Start());
    node.Submit(x, "");
    node.Submit(y, "inconclusive");
    if (c.heavier) node.Submit(y2, "");
    const std::string want = (c.heavier ? y2 : x).Hash().String();
    EXPECT_EQ(node.Tip(), want);
    ASSERT_NO_FATAL_FAILURE(node.Stop(c.kill));
    ASSERT_NO_FATAL_FAILURE(node.Start());
    EXPECT_EQ(node.Tip(), want);
    // And once more, after the opening wrote its own snapshot.
    ASSERT_NO_FATAL_FAILURE(node.Stop(c.kill));
    ASSERT_NO_FATAL_FAILURE(node.Start());
    EXPECT_EQ(node.Tip(), want);
    ASSERT_NO_FATAL_FAILURE(node.Stop(false));
  }
}

}  // namespace
}  // namespace quarlex
