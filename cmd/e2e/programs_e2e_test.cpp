// The four programs on one regtest chain, as a user runs them: quarlexd,
// quarlex-cli for mining, quarlex-explorer indexing the node and
// quarlex-wallet driving the node's wallet through its local API. Checks the
// joins between them: the wallet shows the node's balance, the explorer shows
// a payment made in the wallet, in the memory pool and once mined, and the
// explorer's every call to the node decodes.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"

namespace quarlex {
namespace {

using namespace std::chrono_literals;

// The build must define these path macros; the first test runs the real executables as separate
// processes.
const std::string kNode = QUARLEXD_PATH;
const std::string kCli = QUARLEX_CLI_PATH;
const std::string kExplorer = QUARLEX_EXPLORER_PATH;
const std::string kWallet = QUARLEX_WALLET_PATH;

// Polls until the check holds or the limit passes.
bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 20s) {
  // A steady clock keeps the deadline right even if the system time is changed during the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check after the deadline counts a condition that came true during the final sleep.
  return check();
}

// The text of a string or the literal of a number at a path of keys, or
// "<missing>".
std::string At(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (auto k : path) {
    // A step into something that is not an object ends as "<missing>", so a wrong shape shows up
    // as a failed comparison.
    cur = cur->IsObject() ? cur->Find(k) : nullptr;
    if (cur == nullptr) return "<missing>";
  }
  // Scalars are returned as text, so amounts such as "2.50000000" are compared digit by digit with
  // no floating-point rounding.
  if (cur->IsBool()) return cur->Bool() ? "true" : "false";
  if (cur->IsNull()) return "null";
  return cur->IsString() || cur->IsNumber() ? cur->Text() : std::string(cur->Raw());
}

// The status stays 0 when no reply came at all. doc() parses the body anew on each call, and a
// caller that keeps a Value pointer must keep the document too.
struct Answer {
  int status = 0;
  std::string body;
  base::Result<json::Document> doc() const { return json::Parse(body); }
};

// Each call makes its own client, so requests share no connection state between them.
Answer Exchange(uint16_t port, const std::string& method, const std::string& target,
                const std::vector<http::Field>& fields = {}, const std::string& body = "") {
  http::Client c("127.0.0.1", port, http::ClientOptions{30s});
  auto r = c.Do(method, target, fields, body);
  // A transport failure becomes status 0, which the callers' checks for 200 turn into a test
  // failure.
  if (!r) return {};
  return {r->status, r->body};
}

// Waits for "listening on http://127.0.0.1:<port>/" in the text the reader
// gives.
uint16_t ListenPort(testproc::Process& p, const std::function<std::string()>& read, std::string_view marker) {
  uint16_t port = 0;
  Eventually(
      [&] {
        // The whole text is read again on each poll, since the marker may not have been written
        // yet.
        std::string out = read();
        if (auto at = out.find(marker); at != std::string::npos)
          port = static_cast<uint16_t>(std::stoi(out.substr(at + marker.size())));
        // Polling also ends when the process has exited, so a failed start does not use up the 30
        // seconds; the port is then still 0, which the caller must check.
        return port != 0 || !p.Running();
      },
      30s);
  return port;
}

// Holds what one test run shares: the directory, the ports, the processes and the wallet session.
// Members are destroyed in reverse order, so the process handles go before the temporary directory
// their programs work in.
struct Cluster {
  testproc::TempDir dir;
  int rpcPort = testproc::FreePort();
  std::unique_ptr<testproc::Process> node, explorer, wallet;
  uint16_t explorerPort = 0, walletPort = 0;
  std::string session;

  std::string datadir() const { return dir / "node"; }

  std::string Cli(const std::vector<std::string>& args) {
    // Connection options come before the method name. The caller must pass at least the method,
    // because args[0] is read for the failure message.
    std::vector<std::string> all = {"-regtest", "-datadir", datadir(), "-rpcport", std::to_string(rpcPort)};
    all.insert(all.end(), args.begin(), args.end());
    auto r = testproc::Run(kCli, all, 60s);
    // EXPECT is needed here, as gtest's ASSERT macros return without a value and cannot be used in
    // a function that returns a string. The caller therefore carries on after a failed command.
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
  }

  Answer Explorer(const std::string& target) { return Exchange(explorerPort, "GET", target); }

  Answer Wallet(const std::string& method, const std::string& target, const std::string& body = "") {
    const std::string origin = "http://127.0.0.1:" + std::to_string(walletPort);
    // The session is empty until the test has exchanged the launch key for one, so that exchange
    // has to come before any call made through this method.
    std::vector<http::Field> f = {{"X-Quarlex-Session", session}};
    if (method == "POST") {
      f.push_back({"Origin", origin});
      f.push_back({"Content-Type", "application/json"});
    }
    // A POST with no body sends an empty JSON object, to match the declared content type.
    return Exchange(walletPort, method, target, f, method == "POST" && body.empty() ? "{}" : body);
  }
};

TEST(ProgramsTogether, WalletPaymentReachesTheExplorerAndBalancesAgree) {
  Cluster c;
  // The RPC port was picked beforehand, so the node, the command line tool, the explorer and the
  // wallet can all be given the same number.
  auto node = testproc::StartDaemon(kNode, c.datadir(), {"-listen=false", "-rpcport=" + std::to_string(c.rpcPort)});
  ASSERT_TRUE(node) << node.error().Message();
  c.node = std::move(*node);

  // Coins for the wallet: 110 blocks to one of its own addresses, so the
  // first ten coinbases are mature.
  const std::string miner = c.Cli({"getnewaddress"});
  ASSERT_FALSE(miner.empty());
  // The tool sends 110 as a JSON number, because it parses as JSON, and the address as a quoted
  // string.
  c.Cli({"generatetoaddress", "110", miner});

  // Port 0 lets the system choose a free port, which is then read back from the explorer's error
  // output. The cookie path lies in the node's data directory, so the node is started first.
  auto ex = testproc::Process::Spawn(kExplorer, {"-rpc", "http://127.0.0.1:" + std::to_string(c.rpcPort) + "/",
                                                 "-rpccookie", c.datadir() + "/.cookie", "-listen", "127.0.0.1:0",
                                                 "-datadir", c.dir / "explorer", "-poll", "100ms"});
  ASSERT_TRUE(ex);
  c.explorer = std::move(*ex);
  c.explorerPort = ListenPort(*c.explorer, [&] { return c.explorer->Stderr(); }, "listening on http://127.0.0.1:");
  ASSERT_NE(c.explorerPort, 0) << c.explorer->Stderr();

  // With -runnode=false the wallet is to use the node already running here, reached through the
  // same data directory and RPC port.
  auto w = testproc::Process::Spawn(kWallet, {"-regtest", "-nobrowser", "-runnode=false", "-datadir", c.datadir(),
                                              "-rpcport", std::to_string(c.rpcPort), "-walletdir", c.dir / "w",
                                              "-listen", "127.0.0.1:0"});
  ASSERT_TRUE(w);
  c.wallet = std::move(*w);
  std::string link;
  ASSERT_TRUE(Eventually(
      [&] {
        std::string out = c.wallet->Stdout();
        // The link is taken only once its newline has arrived, so a half-written first line is
        // never used.
        if (auto nl = out.find('\n'); nl != std::string::npos) link = out.substr(0, nl);
        return !link.empty() || !c.wallet->Running();
      },
      30s));
  ASSERT_TRUE(link.starts_with("http://127.0.0.1:")) << link << c.wallet->Stderr();
  // The prefix checked above is 17 characters long, so the port starts at index 17, and stoi stops
  // at the first character that is not a digit.
  c.walletPort = static_cast<uint16_t>(std::stoi(link.substr(17)));
  {
    const std::string origin = "http://127.0.0.1:" + std::to_string(c.walletPort);
    // The value after "?k=" in the printed link is traded for a session. This calls Exchange
    // directly because Cluster::Wallet would send a session header that has no value yet. The 3
    // skips the length of "?k=".
    Answer s = Exchange(c.walletPort, "POST", "/api/session",
                        {{"Origin", origin}, {"Content-Type", "application/json"}},
                        "{\"launch\":\"" + link.substr(link.find("?k=") + 3) + "\"}");
    ASSERT_EQ(s.status, 200) << s.body;
    auto d = s.doc();
    ASSERT_TRUE(d);
    c.session = At(d->Root(), {"session"});
  }

  // The wallet shows what the node says: height and confirmed balance.
  const std::string nodeBalance = c.Cli({"getbalance"});
  {
    Answer st = c.Wallet("GET", "/api/state");
    ASSERT_EQ(st.status, 200);
    auto d = st.doc();
    ASSERT_TRUE(d);
    EXPECT_EQ(At(d->Root(), {"node_up"}), "true") << st.body;
    EXPECT_EQ(At(d->Root(), {"network"}), "regtest");
    EXPECT_EQ(At(d->Root(), {"chain", "blocks"}), "110");
    EXPECT_EQ(At(d->Root(), {"chain", "bestblockhash"}), c.Cli({"getbestblockhash"}));
    EXPECT_EQ(At(d->Root(), {"wallet", "enabled"}), "true");
    EXPECT_EQ(At(d->Root(), {"wallet", "balance"}), nodeBalance);
    // Ten characters cover "/quarlexd:" and leave out whatever follows, so the check does not
    // depend on the version.
    EXPECT_EQ(At(d->Root(), {"subversion"}).substr(0, 10), "/quarlexd:");
  }

  // The explorer syncs the same chain, and its snapshot of the node decodes
  // every one of its calls.
  ASSERT_TRUE(Eventually([&] {
    // Both heights must reach 110: the one the explorer has indexed and the one it reports at the
    // top level. A failed request has no valid document and simply leads to another poll.
    auto d = c.Explorer("/api/status").doc();
    return d && At(d->Root(), {"sync", "indexheight"}) == "110" && At(d->Root(), {"height"}) == "110";
  })) << c.Explorer("/api/status").body;
  {
    auto d = c.Explorer("/api/status").doc();
    ASSERT_TRUE(d);
    // At gives "null" only for a key that is present and null; an absent key gives "<missing>" and
    // fails this check.
    EXPECT_EQ(At(d->Root(), {"nodeerrors"}), "null") << c.Explorer("/api/status").body;
    EXPECT_EQ(At(d->Root(), {"chain"}), "regtest");
    EXPECT_EQ(At(d->Root(), {"bestblockhash"}), c.Cli({"getbestblockhash"}));
  }

  // A payment from the wallet page to a new labelled address.
  Answer na = c.Wallet("POST", "/api/addresses", "{\"label\":\"shop\"}");
  ASSERT_EQ(na.status, 200) << na.body;
  // The temporary document lives until the end of the full expression, and At returns a copied
  // string, so the address stays valid afterwards.
  const std::string to = At(na.doc()->Root(), {"address"});
  Answer prep = c.Wallet("POST", "/api/send/prepare", "{\"address\":\"" + to + "\",\"amount\":\"2.5\"}");
  ASSERT_EQ(prep.status, 200) << prep.body;
  // Sending takes two steps: prepare returns an id, and confirm names the payment by that id.
  const std::string id = At(prep.doc()->Root(), {"id"});
  // The address was made by this same wallet, so the payment goes back to itself.
  EXPECT_EQ(At(prep.doc()->Root(), {"ismine"}), "true");
  Answer conf = c.Wallet("POST", "/api/send/confirm", "{\"id\":\"" + id + "\",\"passphrase\":\"\"}");
  ASSERT_EQ(conf.status, 200) << conf.body;
  const std::string txid = At(conf.doc()->Root(), {"txid"});
  // A transaction id is 32 bytes written as 64 hex digits. A missing field would give the nine
  // characters of "<missing>" and fail here.
  ASSERT_EQ(txid.size(), 64u) << conf.body;

  // In the node's pool, shown by the explorer as unconfirmed.
  EXPECT_NE(c.Cli({"getrawmempool"}).find(txid), std::string::npos);
  {
    Answer tx = c.Explorer("/api/tx/" + txid);
    ASSERT_EQ(tx.status, 200) << tx.body;
    auto d = tx.doc();
    EXPECT_EQ(At(d->Root(), {"mempool"}), "true") << tx.body;
    EXPECT_EQ(At(d->Root(), {"confirmations"}), "0");
    // The page at /tx/ is checked for its status alone; its content is covered by the API calls.
    EXPECT_EQ(Exchange(c.explorerPort, "GET", "/tx/" + txid).status, 200);
  }

  // Mined: the explorer follows the new block and credits the address.
  c.Cli({"generatetoaddress", "1", miner, "scrypt"});
  // Seeing the credited balance means the explorer has taken in the new block, so the checks that
  // follow need no polling of their own.
  ASSERT_TRUE(Eventually([&] {
    auto d = c.Explorer("/api/address/" + to).doc();
    return d && At(d->Root(), {"balance"}) == "2.50000000";
  })) << c.Explorer("/api/address/" + to).body;
  {
    auto d = c.Explorer("/api/tx/" + txid).doc();
    ASSERT_TRUE(d);
    EXPECT_EQ(At(d->Root(), {"mempool"}), "false");
    EXPECT_EQ(At(d->Root(), {"blockheight"}), "111");
    auto a = c.Explorer("/api/address/" + to).doc();
    ASSERT_TRUE(a);
    const json::Value* hist = a->Root().Find("history");
    // The address was new before this payment, so its history must hold exactly one entry.
    ASSERT_TRUE(hist && hist->IsArray() && hist->Items().size() == 1) << c.Explorer("/api/address/" + to).body;
    EXPECT_EQ(At(hist->Items()[0], {"txid"}), txid);
    // The explorer's supply is the node's unspent-output total.
    auto utxo = json::Parse(c.Cli({"gettxoutsetinfo"}));
    ASSERT_TRUE(utxo);
    auto st = c.Explorer("/api/status").doc();
    ASSERT_TRUE(st);
    // The totals are compared as text, so both programs must also write amounts with the same
    // number of decimals.
    EXPECT_EQ(At(st->Root(), {"supply", "circulating"}), At(utxo->Root(), {"total_amount"}));
    auto b = c.Explorer("/api/block/111").doc();
    ASSERT_TRUE(b);
    EXPECT_EQ(At(b->Root(), {"algo"}), "scrypt");
    // Searching the raw JSON finds the id whether the list holds plain ids or whole objects.
    // Without a "tx" field the text is empty and the check fails.
    EXPECT_NE(std::string(b->Root().Find("tx") ? b->Root().Find("tx")->Raw() : "").find(txid), std::string::npos);
  }

  // The wallet sees the confirmation and again agrees with the node.
  {
    Answer t = c.Wallet("GET", "/api/transactions/" + txid);
    ASSERT_EQ(t.status, 200) << t.body;
    // The payment is in block 111, which is also the tip, so it has one confirmation.
    EXPECT_EQ(At(t.doc()->Root(), {"confirmations"}), "1") << t.body;
    EXPECT_EQ(At(t.doc()->Root(), {"blockheight"}), "111");
    auto d = c.Wallet("GET", "/api/state").doc();
    ASSERT_TRUE(d);
    EXPECT_EQ(At(d->Root(), {"chain", "blocks"}), "111");
    EXPECT_EQ(At(d->Root(), {"wallet", "balance"}), c.Cli({"getbalance"}));
    Answer addrs = c.Wallet("GET", "/api/addresses");
    auto list = addrs.doc();
    ASSERT_TRUE(list) << addrs.body;
    const json::Value* rows = list->Root().Find("addresses");
    ASSERT_TRUE(rows && rows->IsArray()) << addrs.body;
    // Counting the matches makes both a missing row and a duplicate row fail.
    int found = 0;
    for (const json::Value& row : rows->Items()) {
      if (At(row, {"address"}) != to) continue;
      ++found;
      EXPECT_EQ(At(row, {"label"}), "shop");
      EXPECT_EQ(At(row, {"balance"}), "2.50000000");
    }
    EXPECT_EQ(found, 1) << addrs.body;
  }

  // Stopped by their own signals, each ends cleanly.
  ASSERT_TRUE(c.wallet->Signal(SIGTERM));
  EXPECT_EQ(c.wallet->Wait(30s), 0) << c.wallet->Stderr();
  // The wallet and the explorer stop before the node, so neither loses the node it talks to while
  // still running.
  ASSERT_TRUE(c.explorer->Signal(SIGTERM));
  EXPECT_EQ(c.explorer->Wait(30s), 0) << c.explorer->Stderr();
  ASSERT_TRUE(c.node->Signal(SIGTERM));
  EXPECT_EQ(c.node->Wait(60s), 0);
}

// The installed layout: `cmake --install` puts the programs side by side, and
// a wallet started there without -node finds that quarlexd and runs it when no
// node answers.
TEST(ProgramsTogether, InstalledWalletStartsTheNodeBesideIt) {
  testproc::TempDir dir;
  const std::string prefix = dir / "inst";
  // Installs into the temporary directory, so the test leaves nothing in the system's own program
  // directories.
  auto inst = testproc::Run(CMAKE_COMMAND, {"--install", QUARLEX_BUILD_DIR, "--prefix", prefix}, 120s);
  ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
  for (const char* name : {"quarlexd", "quarlex-cli", "quarlex-explorer", "quarlex-wallet"})
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/bin/" + name)) << name;

  const std::string home = dir / "home";
  std::filesystem::create_directories(home + "/.config/Quarlex");
  // The temporary stream is closed at the end of this statement, so the settings are written out
  // before the wallet starts. The directory has to exist first, as opening a file does not create
  // it.
  std::ofstream(home + "/.config/Quarlex/quarlex.conf") << "port=" << testproc::FreePort() << "\ndnsseed=0\n";
  testproc::SpawnOptions opts;
  // No data directory is passed below, so these variables are what place the default paths inside
  // the temporary home.
  opts.env = {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}};
  // The port is chosen here because both the wallet and the later command line call need to know
  // it.
  const std::string rpcport = std::to_string(testproc::FreePort());
  auto w = testproc::Process::Spawn(prefix + "/bin/quarlex-wallet",
                                    {"-regtest", "-nobrowser", "-rpcport", rpcport, "-listen", "127.0.0.1:0"}, opts);
  ASSERT_TRUE(w);
  const std::string log = home + "/.config/Quarlex/wallet/wallet-regtest.log";
  // The logged path names the installed quarlexd, which shows that the wallet found the one beside
  // it and not the build's copy.
  ASSERT_TRUE(testproc::WaitForText(log, "started quarlexd (" + prefix + "/bin/quarlexd)", 30s, w->get()))
      << testproc::ReadAll(log);
  const std::string datadir = home + "/.config/Quarlex/regtest";
  ASSERT_TRUE(testproc::WaitForText(datadir + "/debug.log", "node: regtest started", 60s));
  // The same environment lets the tool find the node's cookie in the default regtest directory.
  // The wait above comes first so that the node has logged its start before it is called.
  auto r = testproc::Run(prefix + "/bin/quarlex-cli", {"-regtest", "-rpcport", rpcport, "getblockcount"}, 30s, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  // Run returns the output as printed, newline included; a fresh chain has height 0.
  EXPECT_EQ(r.out, "0\n");

  // Only the wallet is signalled. The node must be stopped by it, which the two log lines below
  // confirm, and the long wait leaves time for both to end.
  ASSERT_TRUE((*w)->Signal(SIGTERM));
  EXPECT_EQ((*w)->Wait(90s), 0) << (*w)->Stderr();
  EXPECT_TRUE(testproc::WaitForText(log, "stopping the quarlexd started by the wallet", 1s));
  EXPECT_TRUE(testproc::WaitForText(datadir + "/debug.log", "node: stopped", 1s));
}

}  // namespace
}  // namespace quarlex
