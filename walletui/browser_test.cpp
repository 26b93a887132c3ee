// The browser test: a real quarlexd (regtest) funded through its RPC, a real
// quarlex-wallet on it, a second quarlex-wallet whose node does not answer,
// and web_tests/browser.js driving Debian's chromium through playwright-core,
// with axe-core and the Nu Html Checker over every screen it reaches.
// Screenshots go to <build>/screenshots/wallet/.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "internal/json/json.h"
#include "internal/testproc/testproc.h"
#include "walletui/rpcclient.h"

namespace quarlex::walletui {
namespace {

using namespace std::chrono_literals;

// The order matters: the node is up and funded before the wallets start, both wallets have printed
// their links before the script runs, and the node is stopped last.
TEST(WalletBrowser, ScreensInARealBrowser) {
  if (!testproc::HaveBrowser(SOURCE_DIR))
    GTEST_SKIP() << "playwright-core or chromium missing (scripts/install-deps)";
  testproc::TempDir dir;
  const std::string data = dir / "node";
  // Chosen here because the daemon, the RPC client and the first wallet must all use the same
  // port.
  const int rpcPort = testproc::FreePort();
  auto node = testproc::StartDaemon(QUARLEXD_PATH, data,
                                    {"-port", std::to_string(testproc::FreePort()), "-rpcport", std::to_string(rpcPort),
                                     "-dnsseed=false"});
  ASSERT_TRUE(node) << node.error().Message();
  RPCClient rpc("http://127.0.0.1:" + std::to_string(rpcPort) + "/", "", "", CookieFile(data));
  json::Document addr, mined;
  ASSERT_TRUE(rpc.Call(Context::Background(), "getnewaddress", {}, &addr));
  // The blocks pay an address of this node's own wallet, which gives the screens a balance and
  // history to show.
  ASSERT_TRUE(rpc.CallLong(Context::Background(), "generatetoaddress",
                           {json::Node::Int(101), json::Node::String(addr.Root().Text())}, &mined));

  testproc::SpawnOptions env;
  // Points the wallets' home and configuration into the temporary directory, so the user's own
  // settings neither affect the run nor get changed.
  env.env = {{"HOME", dir / "home"}, {"XDG_CONFIG_HOME", dir / "home/.config"}};
  auto wallet = testproc::Process::Spawn(QUARLEX_WALLET_PATH,
                                         {"-regtest", "-nobrowser", "-runnode=false", "-datadir", data, "-rpcport",
                                          std::to_string(rpcPort), "-walletdir", dir / "w"},
                                         env);
  ASSERT_TRUE(wallet);
  // Nothing listens on the second wallet's RPC port.
  auto down = testproc::Process::Spawn(QUARLEX_WALLET_PATH,
                                       {"-regtest", "-nobrowser", "-runnode=false", "-datadir", dir / "nonode",
                                        "-rpcport", std::to_string(testproc::FreePort()), "-walletdir", dir / "w2"},
                                       env);
  ASSERT_TRUE(down);
  // Returns the first complete line of output. Waiting for the newline avoids taking a
  // half-written link. It tries 500 times, 20 ms apart, so about 10 seconds, and then returns
  // empty text.
  auto linkOf = [](testproc::Process& p) {
    std::string link;
    for (int i = 0; i < 500 && link.empty(); ++i) {
      std::string out = p.Stdout();
      if (auto nl = out.find('\n'); nl != std::string::npos) link = out.substr(0, nl);
      std::this_thread::sleep_for(20ms);
    }
    return link;
  };
  const std::string link = linkOf(**wallet), downLink = linkOf(**down);
  ASSERT_FALSE(link.empty()) << (*wallet)->Stderr();
  ASSERT_FALSE(downLink.empty()) << (*down)->Stderr();

  json::Node facts = json::Node::Record();
  facts.Set("link", json::Node::String(link));
  facts.Set("downLink", json::Node::String(downLink));
  facts.Set("datadir", json::Node::String(data));
  facts.Set("chromium", json::Node::String(testproc::kChromium));
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the script reads it.
  std::ofstream(dir / "facts.json") << facts.ToJSON().value();
  const std::string shots = std::string(BINARY_DIR) + "/screenshots/wallet";
  int rc = testproc::RunNodeScript(SOURCE_DIR, "walletui/web_tests/browser.js", {dir / "facts.json", shots},
                                   dir / "browser.log", 400s);
  const std::string log = testproc::ReadAll(dir / "browser.log");
  // Printed on success too, so the script's findings show up in a passing run.
  std::fputs(log.c_str(), stdout);
  EXPECT_EQ(rc, 0) << log;

  // The page quit the wallet.
  auto code = (*wallet)->Wait(60s);
  EXPECT_TRUE(code.has_value());
  // EXPECT does not end the test, so a timed-out wait gets here and must not be dereferenced.
  // Carrying on also lets the other two processes be stopped.
  if (code) {
    EXPECT_EQ(*code, 0);
  }
  (*down)->Signal(SIGTERM);
  EXPECT_EQ((*down)->Wait(60s), 0);
  (*node)->Signal(SIGTERM);
  EXPECT_EQ((*node)->Wait(60s), 0);
}

}  // namespace
}  // namespace quarlex::walletui
