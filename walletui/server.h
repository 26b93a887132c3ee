#pragma once
// The wallet's loopback web server: the page and its files, the JSON API, the
// one-time launch links, the per-process session token and the request guard
// that every request passes first.
//
// A window proves itself once with a launch token (in the link the launcher
// opened), gets the session token in exchange, and sends it in the
// "X-Quarlex-Session" header on every API call. The guard sets strict
// security headers and refuses foreign hosts, cross-site requests and foreign
// origins before anything else runs.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/context/context.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "internal/platform/shell.h"
#include "walletui/amount.h"
#include "walletui/api.h"
#include "walletui/event.h"
#include "walletui/nodemanager.h"
#include "walletui/rpcclient.h"

namespace quarlex::walletui {

using LogFn = std::function<void(std::string_view line)>;

struct Config {
  std::string Network;                  // empty: "mainnet"
  std::shared_ptr<RPCClient> RPC;       // required
  std::shared_ptr<NodeManager> Node;    // absent unless the wallet may run a node
  std::string Listen;                   // empty: "127.0.0.1:0"
  std::string Version;
  std::chrono::nanoseconds IdleTimeout{0};  // 0 or less: never
  std::chrono::nanoseconds LaunchTTL{0};    // under 1 ns: 10 minutes
  LogFn Log;                                // absent: discard
  std::string DataDir;
  std::string AddrBook;
  bool RunNodePref = false;
  std::function<void(bool)> OnRunNodePref;  // may be absent
  // The desktop shell (save dialog); absent: the system's.
  std::shared_ptr<platform::Shell> Shell;

  // Test hooks: how often the idle watch looks (default 15 s) and the clock
  // of launch tokens and pending payments (default the system clock).
  std::chrono::nanoseconds IdleTick{0};
  std::function<std::chrono::system_clock::time_point()> Now;
  // The limit of each node call of the API (default 20 s).
  std::chrono::nanoseconds RPCTimeout{0};
};

// An input error of a request: a code and a message (its text).
base::Error invalid(std::string_view code, std::string_view message);
// The code of an input error made by invalid, if err is one.
std::optional<std::string> validationCode(const base::Error& err);

// The short name of a node error code.
std::string rpcErrName(int64_t code);

// Answer helpers shared by every handler.
void writeJSON(http::Response& w, int status, const json::Node& v);
void jsonErr(http::Response& w, int status, std::string_view code, std::string_view message);
void fail(http::Response& w, const base::Error& err);

// The kind a body field must have.
enum class FieldKind { String, Bool, Int, Number, Any };
struct BodyField {
  std::string_view name;
  FieldKind kind;
};
// Decodes the first JSON value of the body as an object with only these keys
// (names matched exactly; a null member counts as absent). Any failure is the
// input error "bad_request" "malformed JSON body". With ignoreUnknown, keys
// not listed are skipped instead of refused.
base::Result<json::Document> decodeBody(const http::Request& r, std::initializer_list<BodyField> fields,
                                        bool ignoreUnknown = false);

// 64 lowercase hexadecimal characters from 32 secure random bytes.
std::string randToken();

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(Config cfg);
  ~Server();

  int Port() const { return port_; }
  // "http://<bound host>:<port>" (127.0.0.1 by default, [::1] for IPv6).
  std::string Origin() const;
  // A fresh launch link: Origin() + "/?k=" + token (+ "#" + fragment).
  std::string LaunchURL(std::string_view fragment = "");
  // Serves until Close (the idle watch runs while IdleTimeout > 0).
  base::Status Serve();
  // Cancels the server's context and shuts the HTTP server down (3 s).
  base::Status Close();
  // The quit signal: closed by the idle watch or the API's quit route.
  const Event& Done() const { return quit_->ev; }
  void requestQuit(std::string_view reason);

  // The guard around the API table.
  http::Handler Handler();

  // Shared with the API handlers.
  const Config& cfg() const { return cfg_; }
  const Context& ctx() const { return ctx_; }
  addrBook& book();
  void logf(std::string_view line) const;
  std::chrono::system_clock::time_point now() const;

 private:
  Server() = default;
  bool hostOK(std::string_view host) const;
  bool originOK(std::string_view origin) const;
  void guard(const http::Request& r, http::Response& w);
  void handleSession(const http::Request& r, http::Response& w);
  void serveStatic(const http::Request& r, http::Response& w);
  void api(const http::Request& r, http::Response& w);
  void idleWatch();

  Config cfg_;
  std::unique_ptr<http::Server> srv_;
  int port_ = 0;
  std::string boundHost_;  // as written in a URL: "127.0.0.1", "[::1]"
  std::string session_;

  // What `mu` guards; shared with the mining task, which may outlive a
  // request.
  struct shared {
    std::mutex mu;
    std::map<std::string, std::chrono::system_clock::time_point> launch;
    std::map<std::string, pendingSend> pending;
    std::optional<MineJob> job;
    int64_t jobSeq = 0;
    bool runNodePref = false;
    // Confirms between their unlock (or taking their id) and their end, and
    // whether one of them unlocked the wallet: the last one out locks it.
    int confirmsBusy = 0;
    bool needRelock = false;
  };
  std::shared_ptr<shared> sh_ = std::make_shared<shared>();
  std::mutex dialogMu_;

  std::once_flag bookOnce_;
  std::unique_ptr<addrBook> addrs_;

  std::atomic<int64_t> lastSeen_{0};
  // The quit signal and what its first caller logs with; shared, so a quit
  // task may outlive the server.
  struct quitState {
    Event ev;
    LogFn log;
  };
  std::shared_ptr<quitState> quit_ = std::make_shared<quitState>();
  static void quitWith(const std::shared_ptr<quitState>& q, std::string_view reason);
  Event closed_;
  Context ctx_ = Context::Background();
  std::function<void()> cancelCtx_;
  std::thread idle_;
  std::mutex closeMu_;
  bool serving_ = false;

  // API handlers (api.cpp).
  base::Status rpc(std::string_view method, const std::vector<json::Node>& params, json::Document* out);
  json::Node walletState(bool* encrypted = nullptr, bool* locked = nullptr);
  base::Result<coins> spendable();
  void handleState(const http::Request& r, http::Response& w);
  void handleOverview(const http::Request& r, http::Response& w);
  void handleAddresses(const http::Request& r, http::Response& w);
  void handleNewAddress(const http::Request& r, http::Response& w);
  void handleSetLabel(const http::Request& r, http::Response& w);
  void handleQR(const http::Request& r, http::Response& w);
  void handleValidate(const http::Request& r, http::Response& w);
  void handleFee(const http::Request& r, http::Response& w);
  void handleSendMax(const http::Request& r, http::Response& w);
  void handleSendPrepare(const http::Request& r, http::Response& w);
  void handleSendConfirm(const http::Request& r, http::Response& w);
  void handleTransactions(const http::Request& r, http::Response& w);
  void handleTransaction(const http::Request& r, http::Response& w, std::string_view txid);
  void handleEncrypt(const http::Request& r, http::Response& w);
  void handleUnlock(const http::Request& r, http::Response& w);
  void handleLock(const http::Request& r, http::Response& w);
  void handleChangePass(const http::Request& r, http::Response& w);
  void handleBackup(const http::Request& r, http::Response& w);
  void handleBrowse(const http::Request& r, http::Response& w);
  void handleMining(const http::Request& r, http::Response& w);
  void handleGenerate(const http::Request& r, http::Response& w);
  void handleNodeStart(const http::Request& r, http::Response& w);
  void handlePrefs(const http::Request& r, http::Response& w);
  void handleQuit(const http::Request& r, http::Response& w);
  Context callCtx() const;
};

}  // namespace quarlex::walletui
