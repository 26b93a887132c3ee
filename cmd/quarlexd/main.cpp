// quarlexd: the full node.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quarlexd/args.h"
#include "consensus/network.h"
#include "internal/base/format.h"
#include "internal/platform/platform.h"
#include "internal/version/version.h"
#include "node/logger.h"
#include "node/node.h"

namespace {

using namespace quarlex;

// Adds the newline before writing so that message and line end go out in a single fwrite call.
void printErr(const std::string& msg) {
  std::string line = msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Runs the node from start to stop and returns the exit code: 0 for help, version or a normal
// stop, 2 for options that are refused, 1 when the data directory or the node itself fails.
int run(int argc, char** argv) {
  // Before any thread exists, so that every later thread inherits the mask
  // and only the signal watcher takes interrupt and terminate.
  platform::BlockStopSignals();
  platform::TuneAllocator();

  // Skips the program name; with argc 0 both iterators are equal and the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto opts = quarlexd::parseArgs(args);
  if (!opts) {
    if (opts.error().Is(options::ErrHelp)) return 0;
    printErr(opts.error().Message());
    return 2;
  }
  if (opts->version) {
    std::string line = version::Line("quarlexd") + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  const std::string network = opts->Network();
  auto params = consensus::ParamsFor(network);
  if (!params) {
    printErr(params.error().Message());
    return 2;
  }
  // Zero passes as off; otherwise 549 is refused and 550 accepted.
  if (opts->prune != 0 && opts->prune < 550) {
    printErr("-prune must be 0 (off) or at least 550 MiB");
    return 2;
  }
  const std::string dataDir =
      opts->datadir.empty() ? platform::DefaultDataDir((*params)->Name) : opts->datadir;
  // The directory must exist before the log file is opened inside it; mode 0700 keeps it to its
  // owner.
  if (auto st = platform::MakeDirAll(dataDir, 0700); !st) {
    printErr(st.error().Message());
    return 1;
  }
  auto log = node::OpenLog(platform::JoinPath(dataDir, "debug.log"));

  node::Config cfg;
  cfg.Network = (*params)->Name;
  cfg.DataDir = dataDir;
  cfg.Listen = opts->listen;
  cfg.ListenAddr = opts->bind;
  cfg.Port = opts->port;
  cfg.RPCBind = opts->rpcbind;
  cfg.RPCPort = opts->rpcport;
  cfg.RPCUser = opts->rpcuser;
  cfg.RPCPassword = opts->rpcpassword;
  cfg.NoRPC = opts->norpc;
  cfg.RPCAllowRemote = opts->rpcallowremote;
  cfg.NoWallet = opts->nowallet;
  cfg.Connect = opts->connect;
  cfg.AddNode = opts->addnode;
  cfg.SeedNodes = opts->seednode;
  cfg.GBTAlgo = opts->gbtalgo;
  cfg.Log = log;
  // The node's switch is the negative of the option, as with NoTxIndex below.
  cfg.NoDNSSeed = !opts->dnsseed;
  cfg.BanLoopback = opts->banloopback;
  cfg.PruneMB = opts->prune;
  cfg.NoTxIndex = !opts->txindex;

  auto n = node::Node::New(std::move(cfg));
  if (!n) {
    log->Printf("fatal: %v", n.error());
    return 1;
  }
  node::Node& nd = **n;

  // One wake-up for the main thread: a stop signal or the node's own stop.
  // Static: the signal watcher outlives this function.
  static std::mutex mu;
  static std::condition_variable cv;
  static std::optional<std::string> received;
  static bool stopped = false;
  // Only the first signal's name is kept. The callback captures nothing and reaches the static
  // state directly.
  platform::WatchStopSignals([](std::string_view name) {
    std::lock_guard<std::mutex> g(mu);
    if (!received) received = std::string(name);
    cv.notify_all();
  });
  // Registered before Start, so that a stop during startup is already seen by the wait below.
  nd.Done().OnClose([] {
    std::lock_guard<std::mutex> g(mu);
    stopped = true;
    cv.notify_all();
  });

  if (auto st = nd.Start(); !st) {
    log->Printf("fatal: %v", st.error());
    nd.Stop();
    return 1;
  }

  std::string signal;
  {
    std::unique_lock<std::mutex> l(mu);
    // The predicate is tested before sleeping, so a wake-up sent earlier is not lost, and spurious
    // ones are ignored.
    cv.wait(l, [] { return received.has_value() || stopped; });
    if (received) signal = *received;
  }
  // Empty when the node stopped by itself.
  if (!signal.empty()) {
    log->Printf("received %v", signal);
    nd.Stop();
  }
  // Returns once the stop work has finished, whoever began it.
  nd.Stop();
  // The node was given this log in its Config, so it is destroyed before the log is closed.
  n->reset();
  log->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = run(argc, argv);
  // The signal watcher never returns; leave without running its destructors.
  std::fflush(stdout);
  // std::_Exit need not flush open streams, so it is done by hand.
  std::fflush(stderr);
  std::_Exit(rc);
}
