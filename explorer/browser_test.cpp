// The browser test: a real quarlexd (regtest) with blocks of several
// algorithms, direct and merge-mined, and a wallet payment; a real
// quarlex-explorer on it; and web_tests/browser.js driving Debian's chromium
// through playwright-core. Screenshots go to <build>/screenshots/explorer/.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "explorer/rpc.h"
#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"

namespace quarlex::explorer {
namespace {

using namespace std::chrono_literals;

std::string jsonString(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

TEST(ExplorerBrowser, PagesInARealBrowser) {
  if (!testproc::HaveBrowser(SOURCE_DIR))
    GTEST_SKIP() << "playwright-core or chromium missing (scripts/install-deps)";
  testproc::TempDir dir;
  const std::string data = dir / "node";
  const int rpcPort = testproc::FreePort();
  auto node = testproc::StartDaemon(QUARLEXD_PATH, data, {"-listen=false", "-rpcport=" + std::to_string(rpcPort)});
  ASSERT_TRUE(node) << node.error().Message();
  const std::string rpcURL = "http://127.0.0.1:" + std::to_string(rpcPort) + "/";
  auto c = std::move(*NewClient(rpcURL, "", "", data + "/.cookie", 120s));
  auto ctx = Context::Background();
  std::string payout, payee;
  ASSERT_TRUE(CallInto(*c, ctx, "getnewaddress", "", payout));
  ASSERT_TRUE(CallInto(*c, ctx, "getnewaddress", "", payee));
  struct Want {
    std::string algo;
    bool aux;
    int n;
  };
  // Direct blocks of the four direct algorithms, merge-mined ones through the
  // synthetic parents, then enough blocks for the first rewards to mature.
  std::vector<Want> plan = {{"sha256d", false, 3}, {"scrypt", false, 3}, {"x11", false, 3},  {"groestl", false, 3},
                            {"sha256d", true, 2},  {"kawpow", true, 2},  {"randomx", true, 2}};
  for (int i = 0; i < 22; ++i) plan.push_back({i % 2 ? "scrypt" : "sha256d", false, 5});
  std::vector<std::string> firstOf;
  for (const Want& w : plan) {
    std::vector<std::string> hashes;
    auto s = CallInto(*c, ctx, "generatetoaddress", Params(w.n, payout, w.algo, w.aux), hashes);
    ASSERT_TRUE(s) << w.algo << ": " << s.error().Message();
    if (firstOf.size() < 7) firstOf.push_back(hashes.front());
  }
  std::string txid;
  auto sent = CallInto(*c, ctx, "sendtoaddress", Params(payee, "1.5"), txid);
  ASSERT_TRUE(sent) << sent.error().Message();
  std::vector<std::string> last;
  ASSERT_TRUE(CallInto(*c, ctx, "generatetoaddress", Params(1, payout, "x11", false), last));
  int64_t tip = 0;
  ASSERT_TRUE(CallInto(*c, ctx, "getblockcount", "", tip));

  auto ex = testproc::Process::Spawn(EXPLORER_PATH, {"-rpc", rpcURL, "-rpccookie", data + "/.cookie", "-listen",
                                                     "127.0.0.1:0", "-datadir", dir / "ix", "-poll", "100ms",
                                                     "-trustproxy"});
  ASSERT_TRUE(ex);
  int port = 0;
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::string err = (*ex)->Stderr();
    if (auto at = err.find("listening on http://127.0.0.1:"); at != std::string::npos) port = std::stoi(err.substr(at + 30));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(port, 0) << (*ex)->Stderr();
  bool synced = false;
  for (int i = 0; i < 600 && !synced; ++i) {
    http::Client hc("127.0.0.1", static_cast<uint16_t>(port));
    auto r = hc.Do("GET", "/api/status", {{"X-Forwarded-For", "10.250.0.1"}}, "");
    synced = r && r->body.find("\"indexheight\": " + std::to_string(tip) + ",") != std::string::npos;
    if (!synced) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(synced) << (*ex)->Stderr();

  std::string facts = "{\"explorer\":" + jsonString("http://127.0.0.1:" + std::to_string(port)) +
                      ",\"rpc\":" + jsonString(rpcURL) + ",\"cookie\":" + jsonString(testproc::ReadAll(data + "/.cookie")) +
                      ",\"chromium\":" + jsonString(testproc::kChromium) + ",\"txid\":" + jsonString(txid) +
                      ",\"addresses\":[" + jsonString(payout) + "," + jsonString(payee) + "],\"blocks\":[";
  for (size_t i = 0; i < firstOf.size(); ++i) {
    RPCBlock b;
    ASSERT_TRUE(CallInto(*c, ctx, "getblock", Params(firstOf[i], 1), b));
    facts += std::string(i ? "," : "") + "{\"hash\":" + jsonString(b.Hash) + ",\"height\":" + std::to_string(b.Height) +
             ",\"algo\":" + jsonString(b.Algo) + ",\"aux\":" + (b.AuxPow ? "true" : "false") + "}";
  }
  facts += "]}";
  std::ofstream(dir / "facts.json") << facts;
  const std::string shots = std::string(BINARY_DIR) + "/screenshots/explorer";
  int rc = testproc::RunNodeScript(SOURCE_DIR, "explorer/web_tests/browser.js", {dir / "facts.json", shots},
                                   dir / "browser.txt", 240s);
  EXPECT_EQ(rc, 0) << testproc::ReadAll(dir / "browser.txt") << "\n" << (*ex)->Stderr().substr(0, 4000);
  (*ex)->Signal(SIGTERM);
  EXPECT_EQ((*ex)->Wait(30s), 0);
  (*node)->Signal(SIGTERM);
  EXPECT_EQ((*node)->Wait(60s), 0);
}

}  // namespace
}  // namespace quarlex::explorer
