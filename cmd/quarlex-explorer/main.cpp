// quarlex-explorer: follows one quarlexd over JSON-RPC, keeps its own index of
// the chain and serves the explorer's pages and JSON API.

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarlex-explorer/args.h"
#include "explorer/index.h"
#include "explorer/rpc.h"
#include "explorer/server.h"
#include "explorer/syncer.h"
#include "internal/base/format.h"
#include "internal/http/http.h"
#include "internal/options/options.h"
#include "internal/platform/platform.h"
#include "internal/version/version.h"

namespace {

using namespace quarlex;

// Held around each write and flush in logLine, so a line from the sync thread and one from the
// main thread cannot mix on stderr.
std::mutex g_logMu;

// "explorer 2006/01/02 15:04:05 message"
void logLine(std::string_view msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = "explorer " + std::string(stamp) + " " + std::string(msg);
  // A message may bring its own newline; adding one just when it is absent keeps callers from
  // producing blank lines.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(g_logMu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int run(int argc, char** argv) {
  // Comes before any thread is created, because new threads inherit the signal mask of the thread
  // that starts them.
  platform::BlockStopSignals();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto opts = explorercmd::parseArgs(args);
  // Asking for help exits with 0; a command line that does not parse exits with 2, apart from the
  // 1 used for start-up failures below.
  if (!opts) return opts.error().Is(options::ErrHelp) ? 0 : 2;
  if (opts->version) {
    std::string line = version::Line("quarlex-explorer") + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  explorer::LogFn log = logLine;

  if (opts->rpcuser.empty() && opts->rpcpassword.empty() && opts->rpccookie.empty())
    log("warning: no -rpcuser/-rpcpassword nor -rpccookie given");
  // The cookie is looked at just when no user name is given. A failed read is a warning and not an
  // exit, so the explorer can start before the cookie file can be read.
  if (opts->rpcuser.empty() && !opts->rpccookie.empty()) {
    if (auto st = platform::ReadFile(opts->rpccookie); !st)
      log(base::Sprintf("warning: cookie file: %v (will retry on each call)", st.error()));
  }
  auto client = explorer::NewClient(opts->rpc, opts->rpcuser, opts->rpcpassword, opts->rpccookie,
                                    opts->rpctimeout);
  if (!client) {
    log(client.error().Message());
    return 1;
  }
  auto ix = explorer::OpenIndex(opts->datadir);
  if (!ix) {
    log(base::Sprintf("index: %v", ix.error()));
    return 1;
  }
  log(base::Sprintf("index %s opened at height %d", opts->datadir, (*ix)->Height()));

  // One context carries the stop for everything: the signal watcher and finish both cancel it, the
  // sync thread runs on it and the main thread waits on it.
  auto [ctx, cancel] = explorer::Context::Background().WithCancel();
  platform::WatchStopSignals([c = cancel](std::string_view) { c(); });

  explorer::Syncer syncer(**client, **ix, log, opts->poll, 200);
  // The thread holds a reference to syncer, and destroying a joinable std::thread ends the
  // process. So from here on, return through finish, never directly.
  std::thread syncThread([&syncer, c = ctx] { syncer.Run(c); });
  // Every way out stops the sync task and joins it before the index closes.
  auto finish = [&](int code) {
    cancel();
    syncThread.join();
    // A failed close is logged but leaves the exit code the caller chose.
    if (auto st = (*ix)->Close(); !st) log(base::Sprintf("index close: %v", st.error()));
    return code;
  };

  explorer::Config cfg;
  // The config borrows raw pointers. Their owners are declared before srv, so they are destroyed
  // after it.
  cfg.RPC = client->get();
  cfg.Index = ix->get();
  cfg.Syncer = &syncer;
  cfg.Log = log;
  cfg.RPCTimeout = opts->rpctimeout;
  cfg.APIRate = opts->apirate;
  cfg.APIBurst = opts->apiburst;
  cfg.TrustProxy = opts->trustproxy;
  auto srv = explorer::NewServer(cfg);
  if (!srv) {
    log(base::Sprintf("server: %v", srv.error()));
    return finish(1);
  }
  http::Limits lim;
  lim.max_header_bytes = 16384;
  lim.max_body_bytes = 65536;
  lim.header_timeout = std::chrono::seconds(5);
  lim.request_timeout = std::chrono::seconds(10);
  lim.write_timeout = std::chrono::seconds(30);
  lim.idle_timeout = std::chrono::seconds(60);
  lim.max_connections = 512;
  lim.answer_fields = explorer::SecurityHeaders();
  // The request callback keeps this raw pointer; srv is declared before httpSrv and therefore
  // outlives it.
  explorer::Server* handler = srv->get();
  auto httpSrv = http::Server::Listen(
      opts->listen, [handler](const http::Request& r, http::Response& w) { handler->ServeHTTP(r, w); },
      lim, [&log](std::string_view l) { log(l); });
  if (!httpSrv) {
    log(base::Sprintf("listen: %v", httpSrv.error()));
    return finish(1);
  }
  (*httpSrv)->Start();
  std::string announce = base::Sprintf("quarlex-explorer listening on http://%s/\n", (*httpSrv)->Addr());
  std::fwrite(announce.data(), 1, announce.size(), stderr);
  std::fflush(stderr);

  // A wait that runs out after 24 hours just starts another; the loop ends when the context is
  // cancelled.
  while (!ctx.Wait(std::chrono::hours(24))) {
  }
  (*httpSrv)->Shutdown(std::chrono::seconds(5));
  // Requests still running past the grace finish before the index closes.
  (*httpSrv)->WaitHandlers();
  int code = finish(0);
  log("stopped");
  return code;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
