// quarlex-wallet: the desktop wallet. A loopback web server whose page, opened
// in the user's browser, drives the node's wallet over JSON-RPC; it starts a
// node of its own when none answers and the settings allow it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "consensus/network.h"
#include "internal/base/format.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/options/options.h"
#include "internal/platform/platform.h"
#include "internal/platform/shell.h"
#include "internal/version/version.h"
#include "walletui/duration.h"
#include "walletui/event.h"
#include "walletui/nodemanager.h"
#include "walletui/rpcclient.h"
#include "walletui/server.h"

namespace {

using namespace quarlex;
using namespace std::chrono_literals;

// The program's log: each line stamped with the local date and time.
class Logger {
 public:
  // Takes ownership of fd and closes it on destruction. A negative fd makes a logger that drops
  // every line, so callers need no check of their own.
  explicit Logger(int fd) : fd_(fd) {}
  ~Logger() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Line(std::string_view msg) {
    if (fd_ < 0) return;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp + std::string(msg) + "\n";
    // Just the write is serialised; the stamp and text are built before the lock is taken.
    std::lock_guard lk(mu_);
    (void)!::write(fd_, line.data(), line.size());
  }

 private:
  int fd_;
  std::mutex mu_;
};

// Flushes at once because stdout is usually fully buffered when it is a pipe, and a program
// waiting for the launch link would otherwise not see it.
void printTo(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The -idle option: a duration such as 30m or 1h30m; 0 turns it off.
class durationFlag final : public options::Value {
 public:
  // Keeps a pointer to the target, which must outlive the flag set; run declares idle before fs
  // for that.
  explicit durationFlag(std::chrono::nanoseconds* target) : v_(target) {}
  base::Status Set(std::string_view text) override {
    auto d = walletui::ParseDuration(text);
    // Text that does not parse leaves the target as it was.
    if (!d) return base::Fail(d.error());
    *v_ = *d;
    return base::Ok();
  }
  // Reads the target as it stands, so before parsing this gives the initial 30 minutes.
  std::string String() const override { return walletui::FormatDuration(*v_); }
  std::string Kind() const override { return "duration"; }

 private:
  std::chrono::nanoseconds* v_;
};

// The saved wish to start a node of the wallet's own.
struct prefs {
  // Guards set, which the UI server calls back into. load takes no lock because it runs before
  // that callback is handed out.
  std::mutex mu;
  std::string path;
  bool RunNode = false;
  // Tells "nothing saved yet" from "saved as false"; run treats the first as a wish to start a
  // node.
  bool fileFound = false;

  void load() {
    auto content = platform::ReadFile(path);
    if (!content) {
      // A file that exists but cannot be read counts as found with RunNode false, so no node is
      // started on the strength of the default.
      fileFound = std::filesystem::exists(path);
      return;
    }
    fileFound = true;
    auto doc = json::Parse(*content);
    // Broken JSON, or a root that is no object, likewise leaves RunNode false with fileFound
    // already true.
    if (!doc || !doc->Root().IsObject()) return;
    const json::Value* v = doc->Root().Find("runnode");
    RunNode = v != nullptr && v->IsBool() && v->Bool();
  }
  void set(bool v) {
    std::lock_guard lk(mu);
    // Memory is updated first; if the file cannot be opened, the new wish is not saved and the
    // next run goes by the old file.
    RunNode = v;
    std::string body = v ? "{\"runnode\":true}" : "{\"runnode\":false}";
    // The mode passed to open applies just when the file is created. The fchmod after it also
    // narrows a file that was already there with wider permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)::fchmod(fd, 0600);
    (void)!::write(fd, body.data(), body.size());
    ::close(fd);
  }
};

// Returns 0 for help, -version and a normal stop, 2 for a bad command line and 1 when start-up
// fails. The order matters: the log opens once the network is known, the server is created before
// a node is started, and the node is stopped before the server closes.
int run(int argc, char** argv) {
  platform::BlockStopSignals();

  // The default wallet directory: beside the networks' data directories.
  const std::string defaultWalletDir =
      platform::JoinPath(std::filesystem::path(platform::DefaultDataDir("mainnet")).parent_path().string(), "wallet");

  std::string network, datadir, rpcconnect, rpcuser, rpcpassword, listen, nodePath, walletdir;
  bool testnet = false, regtest = false, nobrowser = false, runnode = true, showVersion = false;
  int rpcport = 0;
  std::chrono::nanoseconds idle = 30min;

  options::FlagSet fs("quarlex-wallet");
  fs.String(&network, "network", "testnet", "network: mainnet, testnet or regtest");
  fs.Bool(&testnet, "testnet", false, "shortcut for -network testnet");
  fs.Bool(&regtest, "regtest", false, "shortcut for -network regtest");
  fs.String(&datadir, "datadir", "", "node data directory (cookie file; default: the node's default for the network)");
  fs.String(&rpcconnect, "rpcconnect", "127.0.0.1", "RPC host of quarlexd");
  fs.Int(&rpcport, "rpcport", 0, "RPC port (default per network)");
  fs.String(&rpcuser, "rpcuser", "", "RPC user (default: cookie file)");
  fs.String(&rpcpassword, "rpcpassword", "", "RPC password");
  fs.String(&listen, "listen", "127.0.0.1:0", "UI listen address (loopback only)");
  fs.Bool(&nobrowser, "nobrowser", false, "do not open the browser; print the one-time URL on stdout instead");
  fs.Bool(&runnode, "runnode", true,
          "start quarlexd (found next to this program) if no node answers; -runnode=false to never start one");
  fs.String(&nodePath, "node", "", "path of quarlexd for -runnode (default: next to this program)");
  fs.String(&walletdir, "walletdir", "",
            "wallet UI files: log, preferences, address list (default " + defaultWalletDir + ")");
  fs.Var(std::make_unique<durationFlag>(&idle), "idle", "quit after this long with no wallet window open (0 = never)");
  fs.Bool(&showVersion, "version", false, "print the version and exit");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto st = fs.Parse(args); !st) return st.error().Is(options::ErrHelp) ? 0 : 2;
  // Whatever the parser leaves over is an error, so a value typed without its option name is not
  // ignored.
  if (!fs.Args().empty()) {
    printTo(stderr, "quarlex-wallet: unexpected argument " + fs.Args().front() + "\n" + fs.Usage());
    return 2;
  }
  // Answered before any directory or log is created, so asking for the version leaves nothing on
  // disk.
  if (showVersion) {
    printTo(stdout, version::Line("quarlex-wallet") + "\n");
    return 0;
  }

  // Shared because the detached message box thread below keeps its own reference and can outlive
  // this function.
  auto shell = std::shared_ptr<platform::Shell>(platform::NewShell());
  std::unique_ptr<Logger> log;
  // Usable before the log exists, when the text goes to stderr alone. It returns 1 so that callers
  // can return its result directly.
  auto fatal = [&](const base::Error& err) {
    const std::string text = "Quarlex Wallet cannot start: " + err.Message();
    if (log) log->Line(text);
    printTo(stderr, text + "\n");
    return 1;
  };

  // -regtest beats -testnet, and both beat -network: "-network mainnet -testnet" runs testnet.
  const std::string chosen = regtest ? "regtest" : testnet ? "testnet" : network;
  auto params = consensus::ParamsFor(chosen);
  if (!params) return fatal(params.error());
  const std::string net = (*params)->Name;

  const std::string nodeDataDir = datadir.empty() ? platform::DefaultDataDir(net) : datadir;
  // 0 stands for "not given" and selects the network's own RPC port.
  const int port = rpcport != 0 ? rpcport : static_cast<int>((*params)->RPCPort);

  const std::string wdir = walletdir.empty() ? defaultWalletDir : walletdir;
  (void)platform::MakeDirAll(wdir, 0700);
  {
    auto fd = platform::OpenAppendOwnerOnly(platform::JoinPath(wdir, "wallet-" + net + ".log"));
    // When the file cannot be opened the logger gets -1 and stays silent. log must be non-null
    // from here on, since logLine dereferences it without a check.
    log = std::make_unique<Logger>(fd ? *fd : -1);
  }
  // Captures log by reference, and copies of this lambda go to the server and its thread. log is
  // declared before them, so it is destroyed after them.
  auto logLine = [&log](std::string_view s) { log->Line(s); };
  logLine(base::Sprintf("Quarlex Wallet %s starting (%s, node datadir %s)", version::String, net, nodeDataDir));

  const std::string hostPart = rpcconnect.find(':') != std::string::npos ? "[" + rpcconnect + "]" : rpcconnect;
  const std::string url = "http://" + hostPart + ":" + std::to_string(port) + "/";
  auto rpc = std::make_shared<walletui::RPCClient>(url, rpcuser, rpcpassword, walletui::CookieFile(nodeDataDir));
  if (!http::IsLoopbackHost(rpcconnect)) {
    const std::string warn = "warning: -rpcconnect " + rpcconnect +
                             " is not this machine: RPC credentials and wallet passphrases cross the network unencrypted";
    logLine(warn);
    printTo(stderr, warn + "\n");
  }

  // Only a node on this machine's loopback address, reached the default way,
  // is ever started (and later stopped) by the wallet.
  std::shared_ptr<walletui::NodeManager> manager;
  // Compares the text exactly, so "localhost" or "::1" leave manager null and wantNode then has no
  // effect.
  if (rpcconnect == "127.0.0.1") {
    manager = std::make_shared<walletui::NodeManager>();
    manager->Binary = nodePath;
    manager->Network = net;
    // Takes the option as typed, possibly empty, whereas the cookie file is looked up in the
    // resolved nodeDataDir.
    manager->DataDir = datadir;
    manager->LogPath = platform::JoinPath(wdir, "quarlexd-" + net + ".log");
    // The node is told its RPC port just when it differs from the network's default; without this
    // the wallet would call a port the node is not listening on.
    if (port != static_cast<int>((*params)->RPCPort)) manager->Args = {"-rpcport", std::to_string(port)};
  }

  auto pref = std::make_shared<prefs>();
  pref->path = platform::JoinPath(wdir, "prefs-" + net + ".json");
  pref->load();
  // An explicit -runnode wins; otherwise the saved wish decides, and with no
  // saved wish yet the default (start one) applies.
  const bool savedRunNode = pref->fileFound ? pref->RunNode : true;
  // With {"runnode":false} saved and -runnode given, wantNode is true for this run, while the UI
  // is still handed the saved false.
  const bool wantNode = fs.Given("runnode") ? runnode : savedRunNode;

  walletui::Config cfg;
  cfg.Network = net;
  cfg.RPC = rpc;
  cfg.Node = manager;
  cfg.Listen = listen;
  cfg.Version = std::string(version::String);
  cfg.IdleTimeout = idle;
  cfg.Log = logLine;
  cfg.DataDir = nodeDataDir;
  cfg.AddrBook = platform::JoinPath(wdir, "addresses-" + net + ".json");
  cfg.RunNodePref = savedRunNode;
  // The callback holds a shared reference, so the preferences live as long as the server can call
  // it.
  cfg.OnRunNodePref = [pref](bool v) { pref->set(v); };
  cfg.Shell = shell;
  // Created before the node is probed or started, so a refused listen address ends the program
  // without leaving a node behind.
  auto srv = walletui::Server::New(std::move(cfg));
  if (!srv) return fatal(srv.error());
  auto& server = **srv;

  if (wantNode && manager) {
    auto ctx = context::Context::Background().WithTimeout(3s);
    auto probe = rpc->Call(ctx, "getblockcount", {});
    // Starting a node depends on this one error. Any other failure, such as a rejected login, can
    // come from a node that is already running, and a second one would compete for its port.
    if (!probe && probe.error().Is(walletui::ErrNodeUnreachable)) {
      // A node that fails to start is logged but not fatal; the UI still comes up.
      if (auto st = manager->Start(); !st) {
        logLine(base::Sprintf("cannot start quarlexd: %v", st.error()));
      } else {
        logLine(base::Sprintf("started quarlexd (%s)", manager->Status().binary));
      }
    }
  }

  // Captures server and logLine by reference, so this thread must be joined before the function
  // returns.
  std::thread serving([&server, &logLine] {
    if (auto st = server.Serve(); !st) logLine(base::Sprintf("ui server: %v", st.error()));
  });

  const std::string link = server.LaunchURL();
  if (nobrowser) {
    printTo(stdout, link + "\n");
  } else if (auto st = shell->OpenBrowser(link); !st) {
    // The link carries the launch token, so it goes to stdout or the message box but is left out
    // of the log.
    logLine(base::Sprintf("cannot open the browser: %v", st.error()));
    std::thread([shell, link] {
      shell->MessageBox("Quarlex Wallet",
                        "Quarlex Wallet could not open your browser.\n\nOpen this one-time link in it:\n\n" + link,
                        false);
    }).detach();
  }
  logLine(base::Sprintf("ui listening on %s", server.Origin().substr(7)));

  // Whichever comes first: the server's quit request or a stop signal. The
  // signal watcher outlives this function, so what it touches is shared.
  struct waitState {
    walletui::Event wake;
    std::mutex mu;
    std::string signal;
  };
  auto ws = std::make_shared<waitState>();
  platform::WatchStopSignals([ws](std::string_view name) {
    {
      std::lock_guard lk(ws->mu);
      // Keeps the first signal's name if several arrive. It is stored before wake is closed, so
      // the main thread finds it once woken.
      if (ws->signal.empty()) ws->signal = std::string(name);
    }
    ws->wake.Close();
  });
  // Waits on the signal event and checks the server every 100 ms, so a quit request is noticed
  // after about that long at most.
  while (!ws->wake.Wait(100ms) && !server.Done().Closed()) {
  }
  {
    std::lock_guard lk(ws->mu);
    if (!ws->signal.empty()) logLine("received " + ws->signal);
  }

  // managed limits this to a node the wallet started; one that was already running is left alone.
  if (manager && manager->Status().managed) {
    logLine("stopping the quarlexd started by the wallet");
    if (auto st = manager->Stop(rpc.get(), 60s); !st) logLine(base::Sprintf("%v", st.error()));
  }
  (void)server.Close();
  // Joined after Close, since Serve may still be running when a signal ended the wait.
  serving.join();
  logLine("bye");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = run(argc, argv);
  // std::_Exit neither flushes stdio buffers nor runs static destructors, so stdout is flushed by
  // hand first.
  std::fflush(stdout);
  // Detached helpers (the message box, the quit watcher) may still run.
  std::_Exit(rc);
}
