// The wallet's local API on loopback against the real quarlexd (regtest, its
// wallet, free ports, temporary data directory).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/format.h"
#include "internal/testproc/testproc.h"
#include "walletui/server.h"
#include "walletui/testutil.h"

namespace quarlex::walletui {
namespace {

using namespace std::chrono_literals;
using json::Node;

// A mainnet address (another network) and a regtest address of no wallet.
constexpr const char* kForeign = "VKuQ6N7MWevrvzefH34TRkSfYVkJucH5Lo";
constexpr const char* kOther = "tMLDKfZeCNaH8ksv7N2xu565MCyGPJ8esR";

// One reply, raw and parsed. A body that is not JSON leaves doc as it was constructed, so body is
// what to print when a test fails.
struct Answer {
  int status = 0;
  std::string body;
  json::Document doc;
  // A missing key or a body that is not an object gives a shared null value instead of a null
  // pointer, so tests can chain calls on the result and compare its kind with Null. The static
  // keeps the reference valid after the call returns.
  const json::Value& operator[](const char* k) const {
    static const json::Value kNull;
    const json::Value* v = doc.Root().IsObject() ? doc.Root().Find(k) : nullptr;
    return v ? *v : kNull;
  }
  // Empty when the answer holds no error object, so one table can check successes and failures
  // alike, as the backup cases do.
  std::string code() const {
    const json::Value& e = (*this)["error"];
    return e.IsObject() && e.Find("code") ? e.Find("code")->Text() : "";
  }
  std::string message() const {
    const json::Value& e = (*this)["error"];
    return e.IsObject() && e.Find("message") ? e.Find("message")->Text() : "";
  }
};

// Gives each test its own daemon, client, server, serving thread and data directory. The server's
// callbacks capture this and its thread uses srv, so TearDown closes the server and joins the
// thread before any member is destroyed.
struct Wallet : ::testing::Test {
  testproc::TempDir dir;
  // Picked once per test. A node started later on this port is reached through the same rpcc,
  // which NodeStartWithAManager relies on.
  int rpcPort = testproc::FreePort();
  std::unique_ptr<testproc::Process> node;
  std::shared_ptr<RPCClient> rpcc;
  std::unique_ptr<Server> srv;
  std::thread th;
  std::string session;
  // Guards logLines, which the server's log callback may fill while the test thread searches it.
  std::mutex logMu;
  std::vector<std::string> logLines;
  // Lets a test move the server's clock instead of waiting; atomic, because the server reads it
  // through cfg.Now while the test changes it.
  std::atomic<int64_t> clockShift{0};  // seconds added to the wallet's clock
  std::atomic<int> prefCalls{0};
  std::atomic<bool> prefValue{true};

  void SetUp() override { Start(); }
  // Brings up the node, the client and then the server. A failed assertion in here is fatal within
  // SetUp, so the test body is skipped; TearDown still runs and therefore checks each pointer for
  // null.
  void Start(std::chrono::nanoseconds rpcTimeout = 20s) {
    auto p = testproc::StartDaemon(QUARLEXD_PATH, dir / "node",
                                   {"-port", std::to_string(testproc::FreePort()), "-rpcport",
                                    std::to_string(rpcPort), "-dnsseed=false"});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    node = std::move(*p);
    rpcc = std::make_shared<RPCClient>("http://127.0.0.1:" + std::to_string(rpcPort) + "/", "", "",
                                       CookieFile(dir / "node"));
    Config cfg;
    cfg.Network = "regtest";
    cfg.RPC = rpcc;
    cfg.Version = "1.0.0-testnet4";
    cfg.DataDir = dir / "node";
    cfg.AddrBook = dir / "w/addresses-regtest.json";
    cfg.RPCTimeout = rpcTimeout;
    cfg.Log = [this](std::string_view l) {
      std::lock_guard lk(logMu);
      logLines.emplace_back(l);
    };
    cfg.Now = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(clockShift.load()); };
    cfg.OnRunNodePref = [this](bool v) {
      prefValue = v;
      ++prefCalls;
    };
    UseServer(cfg);
  }
  // Serves cfg in place of the running server (if any) and opens a session on it.
  void UseServer(const Config& cfg) {
    // The order matters: Close makes Serve return, join waits for that, and only then may the
    // object go. Resetting srv first would pull it away from under the running thread.
    if (srv) {
      (void)srv->Close();
      th.join();
      srv.reset();
    }
    auto s = Server::New(cfg);
    ASSERT_TRUE(s.has_value());
    srv = std::move(*s);
    th = std::thread([this] { (void)srv->Serve(); });
    // The launch link carries a key after "?k="; the 3 skips those characters. The key is traded
    // for a session, which Do then sends with each request. This first request still carries the
    // old session value, empty on the first start.
    std::string link = srv->LaunchURL();
    auto a = Post("/api/session", "{\"launch\":\"" + link.substr(link.find("?k=") + 3) + "\"}");
    session = a["session"].Text();
  }
  void TearDown() override {
    if (srv) (void)srv->Close();
    if (th.joinable()) th.join();
    if (node) {
      // A test may leave the node stopped, and a stopped process handles SIGTERM only once it
      // continues, so SIGCONT goes first. A node still alive after 30 seconds is killed.
      node->Signal(SIGCONT);
      node->Signal(SIGTERM);
      if (!node->Wait(30s)) node->Kill();
    }
  }
  // A new server on the same node whose node calls end after `limit`.
  void RestartServer(std::chrono::nanoseconds limit) {
    // Sets neither the clock, the address book nor the preference callback, so clockShift has no
    // effect on this server and prefCalls does not move.
    Config cfg;
    cfg.Network = "regtest";
    cfg.RPC = rpcc;
    cfg.RPCTimeout = limit;
    cfg.Log = [this](std::string_view l) {
      std::lock_guard lk(logMu);
      logLines.emplace_back(l);
    };
    UseServer(cfg);
  }
  bool Logged(const std::string& s) {
    std::lock_guard lk(logMu);
    return std::find(logLines.begin(), logLines.end(), s) != logLines.end();
  }

  // Sends one request with the session header. A POST also gets the server's own origin and a JSON
  // content type. The port is asked for each time, because UseServer may have replaced the earlier
  // server.
  Answer Do(const std::string& method, const std::string& path, const std::string& body) {
    const int port = srv->Port();
    std::string extra = "X-Quarlex-Session: " + session + "\r\n";
    if (method == "POST")
      extra += "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: application/json\r\n";
    auto r = testutil::RawExchange(port, testutil::Req(method, path, port, extra, body));
    Answer a;
    a.status = r.status;
    a.body = r.body;
    if (auto d = json::Parse(r.body)) a.doc = std::move(*d);
    return a;
  }
  Answer Get(const std::string& path) { return Do("GET", path, ""); }
  Answer Post(const std::string& path, const std::string& body = "{}") { return Do("POST", path, body); }

  // A node call made by the test itself.
  json::Document Node_(std::string_view method, std::vector<Node> params = {}) {
    json::Document d;
    // Goes straight to the node and past the API, with up to 300 seconds because mining a hundred
    // blocks takes time. A failure is recorded but does not end the test; the message is built
    // only when the check fails.
    auto st = rpcc->CallLong(Context::Background().WithTimeout(300s), method, params, &d);
    EXPECT_TRUE(st.has_value()) << method << ": " << st.error().Message();
    return d;
  }
  // Mines n blocks to a new address of the wallet.
  void Mine(int n, const std::string& to = "") {
    // One address takes the reward of all n blocks, so the rows mined by one call share it.
    std::string addr = to.empty() ? Node_("getnewaddress").Root().Text() : to;
    Node_("generatetoaddress", {Node::Int(n), Node::String(addr)});
  }
  bool HasWallet() {
    json::Document d;
    return rpcc->Call(Context::Background().WithTimeout(10s), "getwalletinfo", {}, &d).has_value();
  }
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test itself. The do-while makes it one statement.
#define REQUIRE_WALLET()                                          \
  do {                                                            \
    if (!HasWallet()) GTEST_SKIP() << "the node has no wallet"; \
  } while (0)

// Wrong methods, a trailing slash, a doubled slash, an empty id and an id with a slash end in the
// same 404, so paths are not normalised before they are matched.
TEST_F(Wallet, RoutesMatchExactly) {
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/state"}, {"GET", "/api/send/prepare"}, {"GET", "/api/state/"}, {"GET", "/api/label"},
           {"GET", "/api/transactions/a/b"}, {"GET", "/api/transactions/"}, {"GET", "/api//state"},
           {"GET", "/api/nothing"}}) {
    auto a = Do(m, p, m == "POST" ? "{}" : "");
    EXPECT_EQ(a.status, 404) << m << " " << p;
    EXPECT_EQ(a.code(), "not_found");
    EXPECT_EQ(a.message(), "unknown API endpoint");
  }
  // A route that takes no fields still needs an object.
  for (const char* bad : {"", "null", "[]", "{\"x\":1}"}) {
    auto a = Post("/api/security/lock", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.code(), "bad_request");
    EXPECT_EQ(a.message(), "malformed JSON body");
  }
}

TEST_F(Wallet, StateUpStoppedAndKilled) {
  // The test goes through three node states in order: answering, stopped but still holding its
  // port, and gone.
  auto up = Get("/api/state");
  ASSERT_EQ(up.status, 200) << up.body;
  // Keys in the answer's order.
  std::vector<std::string> keys;
  for (const auto& m : up.doc.Root().Members()) keys.push_back(m.key);
  ASSERT_GE(keys.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"network", "configured", "version", "datadir", "node_up"}));
  EXPECT_EQ(up["configured"].Text(), "regtest");
  EXPECT_EQ(up["version"].Text(), "1.0.0-testnet4");
  EXPECT_TRUE(up["save_dialog"].Bool());
  EXPECT_TRUE(up["server_time"].IsNumber());
  EXPECT_EQ(up["managed"].kind(), json::Kind::Null);  // no node manager
  EXPECT_FALSE(up["can_run_node"].Bool());
  if (up["node_up"].Bool()) {
    EXPECT_TRUE(up["chain"].IsObject());
    EXPECT_TRUE(up["can_mine"].Bool());
    EXPECT_EQ(up["network"].Text(), "regtest");
    if (HasWallet()) {
      EXPECT_TRUE(up["wallet"].Find("enabled")->Bool());
      EXPECT_EQ(up["wallet"].Find("balance")->Text(), "0.00000000");
    }
  } else {
    // A node without the chain queries yet answers "not_available".
    EXPECT_EQ(up["node_error"].Text(), "not_available") << up.body;
  }

  // Stopped: the short deadline passes; the state says "internal", routes
  // that answer through fail say 504 "timeout".
  RestartServer(1s);
  // The server was replaced first, since opening its session belongs to the setup, and its limit
  // of one second keeps the wait short. The stopped process answers no call, so requests run into
  // that limit.
  ASSERT_TRUE(node->StopAndWait());
  auto stopped = Get("/api/state");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_FALSE(stopped["node_up"].Bool());
  EXPECT_EQ(stopped["node_error"].Text(), "internal");
  auto timeout = Get("/api/addresses");
  EXPECT_EQ(timeout.status, 504);
  EXPECT_EQ(timeout.code(), "timeout");
  node->Signal(SIGCONT);

  node->Kill();
  // Dropped here so that TearDown does not signal a process that is gone.
  node.reset();
  auto down = Get("/api/state");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down["node_error"].Text(), "node_down");
  EXPECT_EQ(down["chain"].kind(), json::Kind::Null);
  EXPECT_FALSE(down["wallet"].Find("enabled")->Bool());
  // With no node the balance is an empty text, not "0.00000000", so a page can tell unknown from
  // zero.
  EXPECT_EQ(down["wallet"].Find("balance")->Text(), "");
  EXPECT_FALSE(down["can_mine"].Bool());
  EXPECT_EQ(down["peers_in"].Text(), "0");
  auto a = Get("/api/addresses");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.code(), "node_down");
  // Answered with 200 while the node is down, which shows that 129 characters are refused without
  // help from the node.
  auto v = Post("/api/validate", "{\"address\":\"" + std::string(129, 'a') + "\"}");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "{\"isvalid\":false}\n");
}

TEST_F(Wallet, AddressesLabelsAndPaymentCodes) {
  REQUIRE_WALLET();
  auto plain = Post("/api/addresses", R"({"label":""})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto saved = Post("/api/addresses", R"({"label":"  Savings  "})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved["label"].Text(), "Savings");
  const std::string a1 = plain["address"].Text(), a2 = saved["address"].Text();
  auto tooLong = Post("/api/addresses", "{\"label\":\"" + std::string(65, 'x') + "\"}");
  EXPECT_EQ(tooLong.code(), "label_too_long");
  EXPECT_EQ(tooLong.message(), "labels are limited to 64 characters");

  auto list = Get("/api/addresses");
  ASSERT_EQ(list.status, 200);
  auto rows = list["addresses"].Items();
  ASSERT_EQ(rows.size(), 2u) << list.body;
  // Same second: the labelled one first; then the bare one.
  if (rows[0].Find("created")->Text() == rows[1].Find("created")->Text()) {
    EXPECT_EQ(rows[0].Find("address")->Text(), a2);
  }
  for (const auto& r : rows) {
    EXPECT_EQ(r.Find("balance")->Text(), "0.00000000");
    EXPECT_EQ(r.Find("received")->Text(), "0.00000000");
    EXPECT_EQ(r.Find("txcount")->Text(), "0");
    EXPECT_NE(r.Find("created"), nullptr);
  }

  // Label edits: a label error before an address error; bad shapes refused
  // before the node is asked.
  EXPECT_EQ(Post("/api/label", "{\"address\":\"" + a1 + "\",\"label\":\"Tip jar\"}").status, 200);
  EXPECT_EQ(Post("/api/label", R"({"address":"short","label":"a\tb"})").code(), "bad_label");
  // The 0 near the end is not in the Base58 alphabet, though the length of 34 fits.
  auto bad = Post("/api/label", R"({"address":"tQ86sYcEmthrLbDfcVNTiPMWB321AQXL0D","label":"x"})");
  EXPECT_EQ(bad.code(), "invalid_address");
  EXPECT_EQ(bad.message(), "invalid address");
  auto list2 = Get("/api/addresses");
  rows = list2["addresses"].Items();
  bool found = false;
  for (const auto& r : rows)
    if (r.Find("address")->Text() == a1) found = r.Find("label")->Text() == "Tip jar";
  EXPECT_TRUE(found);

  // Coins received count; the local list file holds both addresses.
  Mine(1, a1);
  auto list3 = Get("/api/addresses");
  rows = list3["addresses"].Items();
  for (const auto& r : rows)
    if (r.Find("address")->Text() == a1) {
      EXPECT_EQ(r.Find("txcount")->Text(), "1");
    }
  std::string file = testproc::ReadAll(dir / "w/addresses-regtest.json");
  EXPECT_NE(file.find(a1), std::string::npos);
  EXPECT_NE(file.find(a2), std::string::npos);

  // Payment codes, decoded back when the tools are there.
  auto qr = Get("/api/qr?address=" + a1 + "&amount=1.5&label=Tip%20jar");
  ASSERT_EQ(qr.status, 200) << qr.body;
  // The amount goes into the link as it was typed, and the blank of the label is encoded again as
  // %20.
  EXPECT_EQ(qr["uri"].Text(), "quarlex:" + a1 + "?amount=1.5&label=Tip%20jar");
  EXPECT_TRUE(qr["svg"].Text().starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_NE(qr["svg"].Text().find("fill=\"#f6f1e4\""), std::string::npos);
  EXPECT_NE(qr["svg"].Text().find("fill=\"#0b1230\""), std::string::npos);
  // The tools are looked up through the shell; without them the scan is left out and the checks on
  // the SVG text above have to do.
  if (std::system("command -v rsvg-convert >/dev/null && command -v zbarimg >/dev/null") == 0) {
    std::ofstream(dir / "qr.svg") << qr["svg"].Text();
    std::string cmd = "rsvg-convert -w 400 -o '" + (dir / "qr.png") + "' '" + (dir / "qr.svg") +
                      "' && zbarimg -q --raw '" + (dir / "qr.png") + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    std::string out(buf, n);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, qr["uri"].Text());
  }
  // An amount of zero is left out, and with no label either the link has no question mark.
  EXPECT_EQ(Get("/api/qr?address=" + a1 + "&amount=0")["uri"].Text(), "quarlex:" + a1);
  // 64 two-byte letters, six bytes each once percent-encoded: too long for a
  // symbol with the label, so the label is dropped.
  std::string e64;
  for (int i = 0; i < 64; ++i) e64 += "%C3%A9";
  // 64 letters are within the label limit, but 64 times 6 makes 384 characters in the link. The
  // answer is still 200, with the amount kept.
  auto longLabel = Get("/api/qr?address=" + a1 + "&amount=1&label=" + e64);
  ASSERT_EQ(longLabel.status, 200) << longLabel.body;
  EXPECT_EQ(longLabel["uri"].Text(), "quarlex:" + a1 + "?amount=1");
  EXPECT_EQ(Get("/api/qr?address=nope").code(), "invalid_address");
  EXPECT_EQ(Get("/api/qr?address=" + a1 + "&amount=1.123456789").code(), "invalid_amount");

  // Validation.
  auto mine = Post("/api/validate", "{\"address\":\"  " + a2 + " \"}");
  EXPECT_TRUE(mine["isvalid"].Bool());
  EXPECT_TRUE(mine["ismine"].Bool());
  EXPECT_EQ(mine["label"].Text(), "Savings");
  EXPECT_EQ(mine["address"].Text(), a2);
  auto foreign = Post("/api/validate", std::string("{\"address\":\"") + kForeign + "\"}");
  // Well formed, but of another network, so the answer is not an error but isvalid false.
  EXPECT_FALSE(foreign["isvalid"].Bool());
}

TEST_F(Wallet, SendingWithConfirmation) {
  REQUIRE_WALLET();
  // One mature coin: 101 blocks to the wallet, the first one matures.
  Mine(101);
  auto max = Get("/api/send/max");
  ASSERT_EQ(max.status, 200) << max.body;
  json::Document info = Node_("getwalletinfo");
  const int64_t balance = numToSat(info.Root().Find("balance"));
  ASSERT_GT(balance, 0);
  int64_t rate = numToSat(info.Root().Find("paytxfee"));
  // The same fallback as the default feeRate in coins; without it the expected fee would be worked
  // out at a rate of zero when the node reports none.
  if (rate < 1) rate = 2000;
  // One spendable coin means one input, so the largest amount is the balance less the fee for one
  // input.
  EXPECT_EQ(max["amount"].Text(), FormatSat(balance - walletFee(rate, 1)));
  EXPECT_EQ(max["fee"].Text(), FormatSat(walletFee(rate, 1)));
  auto fee = Get("/api/fee?amount=1");
  ASSERT_EQ(fee.status, 200) << fee.body;
  for (const char* k : {"2", "6", "24"}) EXPECT_TRUE(fee[k].IsString()) << k;
  EXPECT_EQ(fee["paytxfee"].Text(), FormatSat(rate));
  EXPECT_EQ(fee["spendable"].Text(), FormatSat(balance));
  EXPECT_EQ(fee["estimate"].Text(), FormatSat(walletFee(rate, 1)));
  EXPECT_FALSE(fee["insufficient"].Bool());
  auto tooMuch = Get("/api/fee?amount=99999");
  EXPECT_TRUE(tooMuch["insufficient"].Bool());
  // An amount that does not parse leaves the estimate null instead of failing the request.
  auto noAmount = Get("/api/fee?amount=x");
  EXPECT_EQ(noAmount["estimate"].kind(), json::Kind::Null);

  // Some cases stand right at a limit: 545 units is one below the minimum. 20000000 coins are
  // 2,000,000,000,000,000 units, under the supply cap of 2,102,400,000,000,000, so that row passes
  // the parser and fails for lack of funds. The last one gives the amount as a number where a text
  // is required.
  struct Case {
    std::string body, code, message;
  } cases[] = {
      {R"({"address":"  ","amount":"1"})", "invalid_address", "enter a Quarlex address"},
      {std::string(R"({"address":")") + kForeign + R"(","amount":"1"})", "invalid_address",
       "this is not a valid address for this network"},
      {std::string(R"({"address":")") + kOther + R"(","amount":"0.00000545"})", "amount_too_small",
       "the minimum amount is 0.00000546 QLX"},
      {std::string(R"({"address":")") + kOther + R"(","amount":"1,2.3"})", "invalid_amount", "invalid amount"},
      {std::string(R"({"address":")") + kOther + R"(","amount":"20000000"})", "insufficient_funds",
       "spendable " + FormatSat(balance) + " QLX, needed " + FormatSat(2'000'000'000'000'000 + walletFee(rate, 1)) +
           " QLX"},
      {std::string(R"({"address":")") + kOther + R"(","amount":1})", "bad_request", "malformed JSON body"},
  };
  for (const auto& c : cases) {
    auto a = Post("/api/send/prepare", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.code(), c.code) << c.body;
    EXPECT_EQ(a.message(), c.message) << c.body;
    EXPECT_EQ(a["error"].Find("rpccode"), nullptr);
  }

  auto prep = Post("/api/send/prepare", std::string(R"({"address":" )") + kOther + R"( ","amount":"1.25"})");
  ASSERT_EQ(prep.status, 200) << prep.body;
  EXPECT_EQ(prep["id"].Text().size(), 32u);
  EXPECT_EQ(prep["address"].Text(), kOther);
  EXPECT_EQ(prep["amount"].Text(), "1.25000000");
  EXPECT_FALSE(prep["ismine"].Bool());
  EXPECT_FALSE(prep["needs_unlock"].Bool());
  const std::string estFee = prep["fee"].Text();
  auto ok = Post("/api/send/confirm", "{\"id\":\"" + prep["id"].Text() + "\",\"passphrase\":\"\"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string txid = ok["txid"].Text();
  EXPECT_EQ(txid.size(), 64u);
  EXPECT_TRUE(Logged("payment sent: " + txid));
  // The fee the node really paid for this single-coin payment.
  json::Document tx = Node_("gettransaction", {Node::String(txid)});
  // The node reports the fee of a sent payment as a negative amount, so the sign is turned before
  // the comparison.
  EXPECT_EQ(FormatSat(-numToSat(tx.Root().Find("fee"))), estFee);
  // A confirmation id works once; its second use is answered like an expired one, so the payment
  // is not sent twice.
  auto again = Post("/api/send/confirm", "{\"id\":\"" + prep["id"].Text() + "\",\"passphrase\":\"\"}");
  EXPECT_EQ(again.code(), "confirmation_expired");
  auto one = Get("/api/transactions/" + txid);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one["txid"].Text(), txid);
  EXPECT_NE(one["fee"].kind(), json::Kind::Null);
  EXPECT_EQ(one["size"].Text(), std::to_string(one["hex"].Text().size() / 2));

  // Expiry by the wallet's clock: 301 s later.
  auto late = Post("/api/send/prepare", std::string(R"({"address":")") + kOther + R"(","amount":"0.1"})");
  ASSERT_EQ(late.status, 200);
  // Moves the clock instead of sleeping: the confirmation made at the old time is now past its
  // expiry.
  clockShift = 301;
  auto expired = Post("/api/send/confirm", "{\"id\":\"" + late["id"].Text() + "\"}");
  EXPECT_EQ(expired.code(), "confirmation_expired");
  EXPECT_EQ(expired.message(), "this confirmation expired: review the payment again");
  clockShift = 0;
}

TEST_F(Wallet, EncryptedWalletSendsOnceAndRelocks) {
  REQUIRE_WALLET();
  Mine(101);
  const std::string pass = "correct horse battery";
  EXPECT_EQ(Post("/api/security/encrypt", R"({"passphrase":"1234567"})").message(),
            "the passphrase must have at least 8 characters");
  EXPECT_EQ(Post("/api/security/encrypt", "{\"passphrase\":\"" + std::string(1025, 'a') + "\"}").message(),
            "the passphrase is too long");
  auto enc = Post("/api/security/encrypt", "{\"passphrase\":\"" + pass + "\"}");
  ASSERT_EQ(enc.status, 200) << enc.body;
  EXPECT_TRUE(Logged("wallet encrypted"));
  auto twice = Post("/api/security/encrypt", "{\"passphrase\":\"" + pass + "\"}");
  EXPECT_EQ(twice.code(), "wrong_enc_state");
  EXPECT_EQ(twice["error"].Find("rpccode")->Text(), "-15");

  // Unlock bounds.
  EXPECT_EQ(Post("/api/security/unlock", R"({"passphrase":"","timeout":5})").code(), "wrong_passphrase");
  for (const char* t : {"9", "86401"})
    EXPECT_EQ(Post("/api/security/unlock", "{\"passphrase\":\"x\",\"timeout\":" + std::string(t) + "}").code(),
              "invalid_timeout");
  // Three ways to write ten, each refused: the timeout must be a JSON integer in plain digits.
  for (const char* t : {"10.0", "1e1", "\"10\""})
    EXPECT_EQ(Post("/api/security/unlock", "{\"passphrase\":\"x\",\"timeout\":" + std::string(t) + "}").code(),
              "bad_request");
  auto un = Post("/api/security/unlock", "{\"passphrase\":\"" + pass + "\",\"timeout\":60}");
  ASSERT_EQ(un.status, 200) << un.body;
  EXPECT_GT(std::atoll(un["unlocked_until"].Text().c_str()), 0);
  EXPECT_FALSE(Get("/api/state")["wallet"].Find("locked")->Bool());
  ASSERT_EQ(Post("/api/security/lock").status, 200);

  // A wrong then the right passphrase: the id survives the first attempt.
  auto prep = Post("/api/send/prepare", std::string(R"({"address":")") + kOther + R"(","amount":"0.5"})");
  ASSERT_EQ(prep.status, 200) << prep.body;
  EXPECT_TRUE(prep["needs_unlock"].Bool());
  const std::string id = prep["id"].Text();
  // slowDownWrongPassphrase holds back the answer to a wrong passphrase by half a second, and this
  // measures it. The steady clock is touched neither by clockShift nor by changes of the system
  // time.
  auto t0 = std::chrono::steady_clock::now();
  auto wrong = Post("/api/send/confirm", "{\"id\":\"" + id + "\",\"passphrase\":\"wrong passphrase\"}");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(wrong.code(), "wrong_passphrase");
  EXPECT_EQ(wrong["error"].Find("rpccode")->Text(), "-14");
  // Two confirms of the same id at once: one sends, the other is refused,
  // and the wallet ends locked.
  Answer a1, a2;
  std::thread c1([&] { a1 = Post("/api/send/confirm", "{\"id\":\"" + id + "\",\"passphrase\":\"" + pass + "\"}"); });
  std::thread c2([&] { a2 = Post("/api/send/confirm", "{\"id\":\"" + id + "\",\"passphrase\":\"" + pass + "\"}"); });
  c1.join();
  c2.join();
  // Each comparison counts as 0 or 1, so the sum asks for exactly one success, whichever thread
  // came first.
  EXPECT_EQ((a1.status == 200) + (a2.status == 200), 1) << a1.body << a2.body;
  EXPECT_TRUE(a1.code() == "confirmation_expired" || a2.code() == "confirmation_expired");
  json::Document info = Node_("getwalletinfo");
  EXPECT_EQ(num(info.Root().Find("unlocked_until")), 0) << "the wallet stayed unlocked";
  // Counts in the node's history, not in the API's answers, so a second payment would show here
  // even if its request had reported a failure.
  int sends = 0;
  json::Document hist = Node_("listtransactions", {Node::String("*"), Node::Int(50), Node::Int(0)});
  for (const auto& r : hist.Root().Items())
    if (str(r.Find("category")) == "send" && str(r.Find("address")) == kOther) ++sends;
  EXPECT_EQ(sends, 1);

  // Change of passphrase.
  EXPECT_EQ(Post("/api/security/change", R"({"old":"","new":"another passphrase"})").message(),
            "enter the current passphrase");
  auto wrongOld = Post("/api/security/change", R"({"old":"nope nope","new":"another passphrase"})");
  EXPECT_EQ(wrongOld.code(), "wrong_passphrase");
  EXPECT_EQ(Post("/api/security/change", "{\"old\":\"" + pass + "\",\"new\":\"another passphrase\"}").status, 200);
  EXPECT_TRUE(Logged("wallet passphrase changed"));
  for (const auto& l : logLines) EXPECT_EQ(l.find("passphrase\""), std::string::npos);
}

// Checks the case where the server's limit passes after the send call went out: the caller cannot
// know whether the node will carry it out, so the answer is neither success nor plain failure.
TEST_F(Wallet, SendWithUnknownOutcome) {
  REQUIRE_WALLET();
  Mine(101);
  // Replaced before the payment is prepared, because the pending ids live in the server and would
  // be lost with the old one.
  RestartServer(2s);
  auto prep = Post("/api/send/prepare", std::string(R"({"address":")") + kOther + R"(","amount":"0.75"})");
  ASSERT_EQ(prep.status, 200) << prep.body;
  ASSERT_TRUE(node->StopAndWait());
  auto c = Post("/api/send/confirm", "{\"id\":\"" + prep["id"].Text() + "\"}");
  node->Signal(SIGCONT);
  EXPECT_EQ(c.status, 504) << c.body;
  EXPECT_EQ(c.code(), "send_unknown");
  EXPECT_EQ(c.message(), "the payment may have been sent: check the history before trying again");
  // The node sends once it runs again; the payment is in the history once.
  int sends = 0;
  // The node handles the waiting call some time after SIGCONT, so the listing is asked for up to
  // 100 times, 50 ms apart, about five seconds in all. sends starts at 0 in each round and thus
  // counts one listing, not the sum of several.
  for (int i = 0; i < 100 && sends == 0; ++i) {
    json::Document hist = Node_("listtransactions", {Node::String("*"), Node::Int(50), Node::Int(0)});
    sends = 0;
    for (const auto& r : hist.Root().Items())
      if (str(r.Find("category")) == "send" && str(r.Find("address")) == kOther) ++sends;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(sends, 1);
  // The id is used up.
  EXPECT_EQ(Post("/api/send/confirm", "{\"id\":\"" + prep["id"].Text() + "\"}").code(), "confirmation_expired");
}

TEST_F(Wallet, HistoryPagingAndFilters) {
  REQUIRE_WALLET();
  // 120 rows of mined coins. (Regtest difficulty rises after some two
  // hundred blocks mined within seconds, so the test stays below that.)
  constexpr int kRows = 120;
  Mine(kRows);
  auto first = Get("/api/transactions");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first["items"].Items().size(), 25u);
  EXPECT_TRUE(first["more"].Bool());
  EXPECT_EQ(first["count"].Text(), "25");
  EXPECT_EQ(first["skip"].Text(), "0");
  EXPECT_EQ(first["scanned"].kind(), json::Kind::Null);
  // Newest first.
  EXPECT_GE(std::atoll(first["items"].Items()[0].Find("time")->Text().c_str()),
            std::atoll(first["items"].Items()[24].Find("time")->Text().c_str()));
  // Skips 110 of 120 rows, so 10 remain and nothing follows.
  auto last = Get("/api/transactions?skip=" + std::to_string(kRows - 10));
  EXPECT_EQ(last["items"].Items().size(), 10u);
  EXPECT_FALSE(last["more"].Bool());
  for (const char* q : {"count=0", "count=201", "count=x", "skip=-1", "skip=10000001"}) {
    auto a = Get(std::string("/api/transactions?") + q);
    EXPECT_EQ(a["count"].Text(), "25") << q;
    EXPECT_EQ(a["skip"].Text(), "0") << q;
  }
  auto none = Get("/api/transactions?category=sent");
  EXPECT_EQ(none["items"].Items().size(), 0u);
  EXPECT_FALSE(none["more"].Bool());
  // No row matches, so the search had to go through all 120 before it could say that there is no
  // more.
  EXPECT_EQ(none["scanned"].Text(), std::to_string(kRows));
  const std::string txid = first["items"].Items()[3].Find("txid")->Text();
  // The first 12 digits in capitals: the search takes part of an id, whatever its case.
  std::string upper = txid.substr(0, 12);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto search = Get("/api/transactions?q=" + upper);
  ASSERT_GE(search["items"].Items().size(), 1u);
  EXPECT_EQ(search["items"].Items()[0].Find("txid")->Text(), txid);
  // A label matches whatever its case, beyond ASCII too.
  const std::string labelled = first["items"].Items()[5].Find("address")->Text();
  // Mine sent the blocks to one address, so this label now belongs to each row of the history.
  ASSERT_EQ(Post("/api/label", "{\"address\":\"" + labelled + "\",\"label\":\"\u00c9T\u00c9 Caf\u00e9\"}").status, 200);
  // Encodes each byte, ASCII too: U+00E9 is C3 A9 in UTF-8 and becomes %C3%A9. The unsigned loop
  // variable keeps bytes above 7F from turning negative.
  auto pct = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += base::Sprintf("%%%02X", static_cast<int>(c));
    return out;
  };
  for (const char* q : {"\u00e9t\u00e9", "CAF\u00c9", "\u00c9T\u00c9", "caf\u00e9", "\u00e9T\u00c9 cAF\u00c9"}) {
    auto a = Get("/api/transactions?q=" + pct(q));
    ASSERT_EQ(a.status, 200) << q;
    ASSERT_GE(a["items"].Items().size(), 1u) << q;
    for (const auto& it : a["items"].Items()) EXPECT_EQ(it.Find("address")->Text(), labelled) << q;
  }
  EXPECT_EQ(Get("/api/transactions?q=" + pct("caf\u00e9s"))["items"].Items().size(), 0u);
  auto mined = Get("/api/transactions?category=mined&count=5&skip=3");
  ASSERT_EQ(mined["items"].Items().size(), 5u);
  EXPECT_TRUE(mined["more"].Bool());
  // skip counts matching rows. Each row here is mined, so skipping 3 gives the same row as index 3
  // of the unfiltered page.
  EXPECT_EQ(mined["items"].Items()[0].Find("txid")->Text(), first["items"].Items()[3].Find("txid")->Text());
  // An id of 63 digits and one of 64 characters with a g are refused for their form; 64 times a is
  // well formed and merely unknown.
  EXPECT_EQ(Get("/api/transactions/" + txid.substr(1)).code(), "invalid_txid");
  EXPECT_EQ(Get("/api/transactions/" + std::string(63, 'a') + "g").code(), "invalid_txid");
  EXPECT_EQ(Get("/api/transactions/" + std::string(64, 'a')).code(), "tx_not_found");
}

TEST_F(Wallet, Backups) {
  REQUIRE_WALLET();
  std::filesystem::create_directories(dir / "backups");
  // The rows depend on their order: the fourth writes backups/wallet.dat, so the fifth finds it
  // there, and the sixth writes the copy.dat that the seventh meets and the eighth overwrites. A
  // folder given as the path gets the name wallet.dat. The sixth row works although x does not
  // exist, because the path is reduced to backups/copy.dat first.
  struct Case {
    std::string path;
    bool overwrite;
    int status;
    std::string code, message;
  } cases[] = {
      {"wallet.dat", false, 400, "bad_path",
       "enter a full destination path (for example /home/you/backups/quarlex-wallet.dat)"},
      {"", false, 400, "bad_path",
       "enter a full destination path (for example /home/you/backups/quarlex-wallet.dat)"},
      {dir / "missing/w.dat", false, 400, "bad_path", "the destination folder does not exist"},
      {dir / "backups", false, 200, "", ""},
      {dir / "backups", false, 400, "file_exists", dir / "backups/wallet.dat"},
      {dir / "backups/./x/../copy.dat", false, 200, "", ""},
      {dir / "backups/copy.dat", false, 400, "file_exists", dir / "backups/copy.dat"},
      {dir / "backups/copy.dat", true, 200, "", ""},
  };
  for (const auto& c : cases) {
    auto a = Post("/api/security/backup",
                  "{\"path\":\"" + c.path + "\",\"overwrite\":" + (c.overwrite ? "true" : "false") + "}");
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_EQ(a.code(), c.code) << c.path;
    EXPECT_EQ(a.message(), c.message) << c.path;
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "backups/wallet.dat"));
  EXPECT_TRUE(std::filesystem::exists(dir / "backups/copy.dat"));
  auto browse = Post("/api/security/browse");
  ASSERT_EQ(browse.status, 200) << browse.body;
  EXPECT_TRUE(browse["path"].Text().starts_with(dir / "node/backups/quarlex-wallet-regtest-")) << browse.body;
  EXPECT_TRUE(browse["path"].Text().ends_with(".dat"));
}

TEST_F(Wallet, NodeStartWithAManager) {
  // A server with a node manager for the same node setup.
  auto m = std::make_shared<NodeManager>();
  m->Binary = QUARLEXD_PATH;
  m->Network = "regtest";
  m->DataDir = dir / "node";
  // The RPC port is the one of the first node, so the existing rpcc also reaches the node that the
  // manager starts. The peer port is a new one.
  m->Args = {"-rpcport", std::to_string(rpcPort), "-port", std::to_string(testproc::FreePort()), "-dnsseed=false"};
  // Points the home and configuration folders into the temporary directory, so that the started
  // node does not pick up the user's own settings.
  m->Env = {"HOME=" + (dir / "home"), "XDG_CONFIG_HOME=" + (dir / "home/.config")};
  Config cfg;
  cfg.Network = "regtest";
  cfg.RPC = rpcc;
  cfg.Node = m;
  UseServer(cfg);
  // The node from SetUp still runs, so the start is refused; managed stays false below, because
  // the manager did not start that node.
  auto running = Post("/api/node/start");
  EXPECT_EQ(running.code(), "node_running");
  EXPECT_EQ(running.message(), "a node already answers on the RPC port");
  auto st = Get("/api/state");
  EXPECT_TRUE(st["can_run_node"].Bool());
  EXPECT_FALSE(st["managed"].Find("managed")->Bool());
  // The node stops: the page's start makes the manager run one.
  node->Signal(SIGTERM);
  // Waits for the exit, since a node that still answers would have the start refused as before.
  ASSERT_TRUE(node->Wait(30s).has_value());
  node.reset();
  auto started = Post("/api/node/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(started["status"].Find("running")->Bool());
  EXPECT_GT(std::atoll(started["status"].Find("pid")->Text().c_str()), 0);
  ASSERT_TRUE(testproc::WaitForText(dir / "node/debug.log", "node: regtest started", 60s));
  // TearDown knows only the node in the fixture, which is empty by now; the one the manager
  // started has to be stopped here.
  EXPECT_TRUE(m->Stop(rpcc.get(), 30s).has_value());
}

TEST_F(Wallet, MiningNodeControlPrefsAndQuit) {
  auto start = Post("/api/node/start");
  EXPECT_EQ(start.code(), "not_available");
  EXPECT_EQ(start.message(), "this wallet was started without node management");
  EXPECT_EQ(Post("/api/mining/generate", R"({"algo":"x11"})").code(), "invalid_algo");
  auto gen = Post("/api/mining/generate", R"({"algo":""})");
  // 202 means the job was taken and runs on; its result is read later from /api/mining.
  if (gen.status == 202) {
    EXPECT_EQ(gen["job"].Find("id")->Text(), "1");
    EXPECT_EQ(gen["job"].Find("algo")->Text(), "auto");
    // While the first job runs a second is refused with the running job;
    // once it is done (a regtest block can be quick) the second is job 2.
    auto second = Post("/api/mining/generate", R"({"algo":"sha256d"})");
    if (second.status == 409) {
      EXPECT_EQ(second.code(), "job_running");
      EXPECT_EQ(second["job"].Find("id")->Text(), "1");
      EXPECT_EQ(second["job"].Find("algo")->Text(), "auto");
    } else {
      ASSERT_EQ(second.status, 202) << second.body;
      EXPECT_EQ(second["job"].Find("id")->Text(), "2");
      EXPECT_EQ(second["job"].Find("algo")->Text(), "sha256d");
    }
    std::string state;
    // Polls up to 300 times, 50 ms apart, about 15 seconds. An error ends the loop too, and the
    // check after it then fails with that state.
    for (int i = 0; i < 300 && state != "done" && state != "error"; ++i) {
      auto m = Get("/api/mining");
      state = m["job"].IsObject() ? m["job"].Find("state")->Text() : "";
      if (state == "done") {
        EXPECT_NE(m["job"].Find("height"), nullptr);
        EXPECT_NE(m["address"].kind(), json::Kind::Null);
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(state, "done");
  } else {
    // Without the chain queries the node cannot say its network yet.
    EXPECT_EQ(gen.code(), "not_available") << gen.body;
  }
  auto pref = Post("/api/prefs", R"({"runnode":false})");
  EXPECT_EQ(pref.body, "{\"ok\":true,\"runnode\":false}\n");
  EXPECT_EQ(prefCalls.load(), 1);
  EXPECT_FALSE(prefValue.load());
  EXPECT_FALSE(Get("/api/state")["run_node_pref"].Bool());
  auto quit = Post("/api/quit");
  EXPECT_EQ(quit.body, "{\"ok\":true}\n");
  // The quit request still gets its answer; the end of the server is signalled through Done, here
  // within three seconds.
  EXPECT_TRUE(srv->Done().Wait(3s));
  EXPECT_TRUE(Logged("quit: quit from the window"));
}

}  // namespace
}  // namespace quarlex::walletui
