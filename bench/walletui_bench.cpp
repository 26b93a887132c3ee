// The desktop wallet's node client and request guard.
#include <benchmark/benchmark.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/embed/embed.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"
#include "internal/http/client.h"
#include "internal/http/http.h"
#include "walletui/rpcclient.h"
#include "walletui/server.h"

namespace quarlex::embed {
// Declared here so that the benchmarks can look up the embedded page files by their path, such as
// static/app.js.
const FS& walletui_web();
}

namespace {

using namespace quarlex;

// A loopback JSON-RPC responder: every call answers 0.
std::unique_ptr<http::Server> Responder() {
  // Port 0 lets the system choose a free port; callers learn it from Addr().
  auto s = http::Server::Listen("127.0.0.1:0", [](const http::Request&, http::Response& w) {
    w.Set("Content-Type", "application/json");
    w.body = R"({"result":0,"error":null,"id":"quarlex-wallet"})";
  });
  (*s)->Start();
  // The caller owns the running server and shuts it down when its loop is done.
  return std::move(*s);
}

// getblockcount over one kept-alive connection.
void BM_WalletRpcCallKeptAlive(benchmark::State& state) {
  auto srv = Responder();
  // Made once, outside the loop, so that its connection can be reused from call to call.
  walletui::RPCClient c("http://" + srv->Addr() + "/", "u", "p", "");
  for (auto _ : state) {
    if (!c.Call(walletui::Context::Background(), "getblockcount", {})) state.SkipWithError("call failed");
  }
  srv->Shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_WalletRpcCallKeptAlive)->Unit(benchmark::kMicrosecond);

// The same with a new client, and so a new connection, per call.
void BM_WalletRpcCallNewConnection(benchmark::State& state) {
  auto srv = Responder();
  for (auto _ : state) {
    // Built and destroyed inside the loop, so each pass also pays for setting up the client,
    // connecting and closing.
    walletui::RPCClient c("http://" + srv->Addr() + "/", "u", "p", "");
    if (!c.Call(walletui::Context::Background(), "getblockcount", {})) state.SkipWithError("call failed");
  }
  srv->Shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_WalletRpcCallNewConnection)->Unit(benchmark::kMicrosecond);

void GetStatic(benchmark::State& state, const std::string& addr, const char* host) {
  auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  http::Client c("127.0.0.1", port);
  std::vector<http::Field> fields = {{"Host", host}};
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = c.Do("GET", "/static/app.js", fields, "");
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      // Leaves at once, because r may hold no response to read the size from.
      break;
    }
    bytes += r->body.size();
  }
  // The body bytes summed over all passes let the library report throughput beside the time.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// /static/app.js through the whole guard.
void BM_WalletGuardStatic(benchmark::State& state) {
  walletui::Config cfg;
  // No node is started for this benchmark; the client fills the configuration, and the static file
  // has to be served without any node call.
  cfg.RPC = std::make_shared<walletui::RPCClient>("http://127.0.0.1:1/", "u", "p", "");
  auto srv = walletui::Server::New(cfg);
  // Serve occupies its thread until the server is closed, so Close has to come before the join
  // below or the join would wait forever.
  std::thread th([&] { (void)(*srv)->Serve(); });
  std::string host = "127.0.0.1:" + std::to_string((*srv)->Port());
  // Sends the server's own address as Host, as a browser opening the page would.
  GetStatic(state, host, host.c_str());
  (void)(*srv)->Close();
  th.join();
}
BENCHMARK(BM_WalletGuardStatic)->Unit(benchmark::kMicrosecond);

// The same bytes written by a handler with no guard.
void BM_WalletGuardStaticBypassed(benchmark::State& state) {
  const embed::File* f = embed::walletui_web().Find("static/app.js");
  // The handler keeps a pointer into the embedded table and copies the file into the body for each
  // request, so this measures HTTP and the copy alone.
  auto s = http::Server::Listen("127.0.0.1:0", [f](const http::Request&, http::Response& w) {
    w.Set("Content-Type", "text/javascript; charset=utf-8");
    w.body.assign(f->data);
  });
  (*s)->Start();
  GetStatic(state, (*s)->Addr(), "x");
  (*s)->Shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_WalletGuardStaticBypassed)->Unit(benchmark::kMicrosecond);

// ---- the local API against a real regtest node ----

// The built quarlexd beside this benchmark's build tree.
std::string DaemonPath() {
  // On Linux this link names the running program. From /b/bench/walletui_bench two steps up lead
  // to /b, and the daemon is looked for at /b/cmd/quarlexd/quarlexd.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "cmd/quarlexd/quarlexd").string();
}

// The directory is declared first and so is destroyed last, after the destructor body has stopped
// the daemon that keeps its data there.
struct BenchNode {
  testproc::TempDir dir;
  std::unique_ptr<testproc::Process> proc;
  std::shared_ptr<walletui::RPCClient> rpc;
  // On false, proc and rpc stay empty and the destructor has nothing to stop. The caller must not
  // use rpc then.
  bool Start() {
    const int port = testproc::FreePort();
    // The peer port and the RPC port are both picked from free ones, so the node can run beside
    // another one on the same machine.
    auto p = testproc::StartDaemon(DaemonPath(), dir / "node",
                                   {"-port", std::to_string(testproc::FreePort()), "-rpcport", std::to_string(port),
                                    "-dnsseed=false"});
    if (!p) return false;
    proc = std::move(*p);
    // User and password are left empty because the login comes from the cookie file in the node's
    // data directory.
    rpc = std::make_shared<walletui::RPCClient>("http://127.0.0.1:" + std::to_string(port) + "/", "", "",
                                                walletui::CookieFile(dir / "node"));
    return true;
  }
  ~BenchNode() {
    if (proc) {
      // The node first gets up to 30 seconds to shut down in order; it is killed only if it is
      // still running after that.
      proc->Signal(SIGTERM);
      if (!proc->Wait(std::chrono::seconds(30))) proc->Kill();
    }
  }
};

// A served wallet server and a session on it.
struct BenchServer {
  std::unique_ptr<walletui::Server> srv;
  std::thread th;
  std::string session;
  // Starts the server, then trades the key in its launch link for a session, as the page would.
  // The serving thread has to be running before the request is made, or nobody would answer it.
  explicit BenchServer(std::shared_ptr<walletui::RPCClient> rpc) {
    walletui::Config cfg;
    cfg.Network = "regtest";
    cfg.RPC = std::move(rpc);
    srv = std::move(*walletui::Server::New(cfg));
    th = std::thread([this] { (void)srv->Serve(); });
    std::string link = srv->LaunchURL();
    http::Client c("127.0.0.1", static_cast<uint16_t>(srv->Port()));
    std::string host = "127.0.0.1:" + std::to_string(srv->Port());
    // The key is whatever follows ?k= in the link: for a link ending in /?k=abc the body is
    // {"launch":"abc"}. Origin and Host both name the server itself.
    auto r = c.Do("POST", "/api/session",
                  {{"Host", host}, {"Origin", "http://" + host}, {"Content-Type", "application/json"}},
                  "{\"launch\":\"" + link.substr(link.find("?k=") + 3) + "\"}");
    // If any step fails the session stays empty, and the benchmarks notice it through the status
    // of their own requests.
    if (r) {
      auto d = json::Parse(r->body);
      if (d && d->Root().Find("session")) session = d->Root().Find("session")->Text();
    }
  }
  // Close makes Serve return, and the join must follow before th is destroyed, since destroying a
  // joinable thread ends the program.
  ~BenchServer() {
    (void)srv->Close();
    th.join();
  }
};

// GET /api/state through the whole server.
void BM_WalletApiState(benchmark::State& state) {
  BenchNode node;
  if (!node.Start()) return state.SkipWithError("quarlexd did not start");
  // Declared after the node, so it is destroyed first and the server is gone before the daemon
  // stops.
  BenchServer s(node.rpc);
  http::Client c("127.0.0.1", static_cast<uint16_t>(s.srv->Port()));
  std::string host = "127.0.0.1:" + std::to_string(s.srv->Port());
  std::vector<http::Field> fields = {{"Host", host}, {"X-Quarlex-Session", s.session}};
  for (auto _ : state) {
    auto r = c.Do("GET", "/api/state", fields, "");
    // Returning here still runs the destructors, which stop the server and the daemon.
    if (!r || r->status != 200) return state.SkipWithError("state failed");
  }
}
BENCHMARK(BM_WalletApiState)->Unit(benchmark::kMicrosecond);

// The node calls of one state answer, made directly one after another.
void BM_WalletApiStateDirectCalls(benchmark::State& state) {
  BenchNode node;
  if (!node.Start()) return state.SkipWithError("quarlexd did not start");
  // The baseline is fair only while this list matches the calls behind one /api/state answer; a
  // change there belongs here too.
  const char* calls[] = {"getblockchaininfo", "getpeerinfo", "getnetworkinfo", "getmempoolinfo", "getwalletinfo"};
  for (auto _ : state) {
    for (const char* m : calls) {
      // A new document for each call, so that every answer is parsed in full, as a real caller
      // would need.
      json::Document d;
      if (!node.rpc->Call(walletui::Context::Background(), m, {}, &d)) return state.SkipWithError(m);
    }
  }
}
BENCHMARK(BM_WalletApiStateDirectCalls)->Unit(benchmark::kMicrosecond);

// A wallet with 200 labelled addresses and 2,000 history rows: one payment
// of 1,000 outputs to addresses of its own gives a receive and a send row
// each.
bool FillWallet(BenchNode& node) {
  // Reduces a call to success or failure. Calls whose answer is not needed leave d null.
  auto call = [&](std::string_view m, std::vector<json::Node> p, json::Document* d = nullptr) {
    return node.rpc->CallLong(walletui::Context::Background(), m, p, d).has_value();
  };
  json::Document a;
  if (!call("getnewaddress", {}, &a)) return false;
  // Mines 101 blocks to an address of the wallet itself, so that the payment below has coins to
  // spend.
  if (!call("generatetoaddress", {json::Node::Int(101), json::Node::String(a.Root().Text())})) return false;
  json::Node outs = json::Node::Map();
  for (int i = 0; i < 1000; ++i) {
    json::Document na;
    std::vector<json::Node> p;
    // The first 200 addresses get the labels "label 0" to "label 199"; the other 800 are requested
    // without one.
    if (i < 200) p.push_back(json::Node::String("label " + std::to_string(i)));
    if (!call("getnewaddress", p, &na)) return false;
    // The amount is passed as literal number text, so it is not rounded through a floating-point
    // value. A thousand of them make 1 coin in total.
    outs.Set(na.Root().Text(), json::Node::Raw("0.00100000"));
  }
  // No block is mined after this payment, so its outputs stay unconfirmed while the benchmarks
  // run.
  return call("sendmany", {json::Node::String(""), outs});
}

// GET /api/addresses through the whole server on that wallet.
void BM_WalletApiAddresses(benchmark::State& state) {
  BenchNode node;
  if (!node.Start() || !FillWallet(node)) return state.SkipWithError("node setup failed");
  BenchServer s(node.rpc);
  http::Client c("127.0.0.1", static_cast<uint16_t>(s.srv->Port()));
  std::string host = "127.0.0.1:" + std::to_string(s.srv->Port());
  std::vector<http::Field> fields = {{"Host", host}, {"X-Quarlex-Session", s.session}};
  for (auto _ : state) {
    auto r = c.Do("GET", "/api/addresses", fields, "");
    if (!r || r->status != 200) return state.SkipWithError("addresses failed");
  }
}
// A fixed, small count, because one pass covers a large listing and the setup needs over a
// thousand node calls.
BENCHMARK(BM_WalletApiAddresses)->Unit(benchmark::kMillisecond)->Iterations(5);

// The node calls of one listing, made directly one after another.
void BM_WalletApiAddressesDirectCalls(benchmark::State& state) {
  BenchNode node;
  if (!node.Start() || !FillWallet(node)) return state.SkipWithError("node setup failed");
  auto call = [&](std::string_view m, std::vector<json::Node> p, json::Document* d) {
    return node.rpc->Call(walletui::Context::Background(), m, p, d).has_value();
  };
  for (auto _ : state) {
    json::Document labels, lt, un;
    // A set, because an address can turn up under a label and again in several history rows, and
    // it should be validated once.
    std::set<std::string> addrs;
    call("listlabels", {}, &labels);
    for (const auto& l : labels.Root().Items()) {
      json::Document by;
      // The answer is an object keyed by address, so the member names are what is collected.
      if (call("getaddressesbylabel", {json::Node::String(l.Text())}, &by))
        for (const auto& m : by.Root().Members()) addrs.insert(m.key);
    }
    // Asks for all labels, up to 2,000 rows, skipping none; 2,000 is the number of rows
    // FillWallet's payment makes.
    call("listtransactions", {json::Node::String("*"), json::Node::Int(2000), json::Node::Int(0)}, &lt);
    for (const auto& r : lt.Root().Items())
      if (const json::Value* a = r.Find("address")) addrs.insert(a->Text());
    // A minimum of 0 confirmations takes in the unconfirmed payment. The answer is fetched for its
    // cost and not used further.
    call("listunspent", {json::Node::Int(0)}, &un);
    // One round trip per distinct address, so this loop grows with the wallet while the listings
    // above take one call each or one per label.
    for (const auto& a : addrs) {
      json::Document va;
      call("validateaddress", {json::Node::String(a)}, &va);
    }
  }
}
BENCHMARK(BM_WalletApiAddressesDirectCalls)->Unit(benchmark::kMillisecond)->Iterations(5);

// "/" and /static/app.js from the embedded table through the whole guard.
void BM_WalletStaticIndex(benchmark::State& state) {
  walletui::Config cfg;
  cfg.RPC = std::make_shared<walletui::RPCClient>("http://127.0.0.1:1/", "u", "p", "");
  auto srv = walletui::Server::New(cfg);
  std::thread th([&] { (void)(*srv)->Serve(); });
  const std::string host = "127.0.0.1:" + std::to_string((*srv)->Port());
  http::Client c("127.0.0.1", static_cast<uint16_t>((*srv)->Port()));
  for (auto _ : state) {
    for (const char* p : {"/", "/static/app.js"}) {
      auto r = c.Do("GET", p, {{"Host", host}}, "");
      if (!r || r->status != 200) {
        state.SkipWithError("request failed");
        break;
      }
    }
  }
  // Each pass fetches two files, so items per second counts files, not passes.
  state.SetItemsProcessed(2 * static_cast<int64_t>(state.iterations()));
  (void)(*srv)->Close();
  th.join();
}
BENCHMARK(BM_WalletStaticIndex)->Unit(benchmark::kMicrosecond);

// The same two files read from disk and written by a bare handler.
void BM_WalletStaticIndexFileRead(benchmark::State& state) {
  testproc::TempDir dir;
  for (const char* f : {"index.html", "static/app.js"}) {
    // Creates the static directory, which a new temporary directory lacks; without it the stream
    // below could not create the file.
    std::filesystem::create_directories(std::filesystem::path(dir / f).parent_path());
    // Writes the same bytes that the guarded benchmark serves, so the two differ in how they are
    // served and not in size.
    std::ofstream(dir / f, std::ios::binary) << embed::walletui_web().Find(f)->data;
  }
  const std::string root = dir.Path();
  auto s = http::Server::Listen("127.0.0.1:0", [root](const http::Request& r, http::Response& w) {
    // The root path stands for index.html; any other path is appended to the directory as it is.
    std::string p = r.path == "/" ? "/index.html" : r.path;
    // Opened and read again for every request, with nothing kept between them, so the cost of the
    // file system is part of each pass.
    std::ifstream in(root + p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    w.body = ss.str();
  });
  (*s)->Start();
  const std::string addr = (*s)->Addr();
  http::Client c("127.0.0.1", static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  for (auto _ : state) {
    for (const char* p : {"/", "/static/app.js"}) {
      auto r = c.Do("GET", p, {{"Host", "x"}}, "");
      if (!r || r->status != 200) {
        state.SkipWithError("request failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(2 * static_cast<int64_t>(state.iterations()));
  (*s)->Shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_WalletStaticIndexFileRead)->Unit(benchmark::kMicrosecond);

}  // namespace
