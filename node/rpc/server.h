#pragma once
// The node's JSON-RPC server: HTTP Basic authentication (configured user and
// password, or a random cookie written to a file), JSON-RPC 1.0 and 2.0
// requests and batches in POST bodies, and the method table.
//
// Envelope. A 1.0 reply is {"result":…,"error":…,"id":…} (both result and
// error always present); a 2.0 reply is {"jsonrpc":"2.0","result"|"error":…,
// "id":…}. Every body is compact JSON and a line feed. Statuses: 2.0 and
// batches 200; 1.0 success 200, -32601 404, -32600 400, any other error 500.
// An unreadable request is -32700 "Parse error" with id null (500 alone, 200
// inside a batch); a body over the HTTP layer's limit runs nothing and gets
// the same answer with 500, and the connection closes. Credentials are
// checked on the request's head: a caller without them gets the 401 after
// the delay, the connection closes and no byte of its body is read.
//
// Handlers. A handler gets the server and the parameters (each the raw JSON
// text of one element) and returns a result tree or an error. An error made
// by newErr (params.h) carries its JSON-RPC code through any wrapping; any
// other error reaches the caller as code -1 with its text. A handler that
// throws (an index beyond the parameter list, a bad_alloc, ...) is answered
// -32603 "internal error" and logged "rpc: panic in <method>: <what>".
//
// Method groups register their methods (name, help line, handler) in
// methods.cpp; only the names of kMethodNames may be registered.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "consensus/params.h"
#include "internal/base/error.h"
#include "internal/http/http.h"
#include "internal/json/json.h"
#include "node/chain/chain.h"
#include "node/chain/logger.h"
#include "node/mempool/mempool.h"
#include "node/mining/aux_cache.h"
#include "node/rpc/envelope/envelope.h"

namespace quarlex::wallet {
class Wallet;
}
namespace quarlex::p2p {
class Server;
}

namespace quarlex::rpc {

using namespace std::chrono_literals;

// The user of the cookie pair.
inline constexpr std::string_view kCookieUser = "__cookie__";

struct Config {
  std::string Listen;      // "host:port" ("[::1]:7741" for IPv6)
  std::string User;        // either empty: cookie credentials
  std::string Password;
  std::string CookieFile;  // path of ".cookie"; needed when User or Password is empty
  std::shared_ptr<chain::Logger> Log;  // null: the standard logger
  // A host that is not loopback is refused unless this is set (credentials
  // and wallet passphrases travel in clear text).
  bool AllowRemote = false;
  http::Limits Limits;            // tests shorten these
  std::chrono::milliseconds Grace = 5s;          // Stop's wait for requests in progress
  std::chrono::milliseconds AuthDelay = 250ms;   // before a 401
};

// What the method handlers reach. Non-owning; Mempool, Wallet, P2P and
// Shutdown may be absent and handlers test for that.
struct Backend {
  const consensus::Params* Params = nullptr;
  chain::Chain* Chain = nullptr;
  mempool::Mempool* Mempool = nullptr;
  wallet::Wallet* Wallet = nullptr;
  p2p::Server* P2P = nullptr;
  mining::AuxCache* Aux = nullptr;
  std::function<void()> Shutdown;  // stops the whole node
  std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
  int GBTAlgo = 0;  // getblocktemplate's default algorithm id
};

// A JSON-RPC error value: {"code","message"}; its text is "%s (code %d)".
struct Error {
  int64_t Code = 0;
  std::string Message;
  std::string String() const;
};


class Server;
using Handler = std::function<base::Result<json::Node>(Server&, const Params&)>;

// The 54 method names the server may carry, in byte order.
extern const std::vector<std::string_view> kMethodNames;

struct Method {
  std::string Help;  // one line, starting with the name
  Handler Fn;
};

class MethodTable {
 public:
  // Registers a method; a name outside kMethodNames or one registered twice
  // is a programming error and stops the program.
  void Add(std::string_view name, std::string help, Handler fn);
  const Method* Find(std::string_view name) const;
  // Names in ascending byte order.
  std::vector<std::string> Names() const;
  size_t Size() const { return methods_.size(); }
  // Registers without the name check: for tests that need a handler of
  // their own (one that throws, one that blocks).
  void AddUnchecked(std::string_view name, std::string help, Handler fn);

 private:
  std::vector<std::pair<std::string, Method>> methods_;  // sorted by name
};

// Fills a table with every method group built so far (methods.cpp).
void registerAll(MethodTable& t);

class Server {
 public:
  // Keeps the configuration, settles the credentials (writing the cookie file
  // when the user or the password is empty) and builds the method table.
  // Binds nothing.
  static base::Result<std::unique_ptr<Server>> New(Config cfg, Backend backend);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves on threads of the HTTP layer; logs
  // "rpc: listening on <addr>".
  base::Status Start();
  // The bound address, or nothing before Start.
  std::optional<std::string> Addr() const;
  // Stops listening, gives requests in progress up to the grace, removes the
  // cookie file when New wrote it. Idempotent.
  void Stop();
  // True from the start of Stop on: long handlers (mining) give up.
  bool Stopping() const { return stopped_.load(); }
  // Handlers still running (the node waits for 0 before closing what they use).
  int RunningHandlers() const;
  void WaitHandlers() const;
  // Calls the backend's Shutdown on a task of its own after `delay` (the
  // method stop). The owner calls WaitShutdownTasks before it goes away, so
  // that no such task calls into it afterwards.
  void ShutdownSoon(std::chrono::milliseconds delay);
  void WaitShutdownTasks() const;

  // The HTTP handler, for every path.
  void ServeHTTP(const http::Request& req, http::Response& res);
  std::vector<std::string> MethodNames() const { return methods_.Names(); }
  const MethodTable& Methods() const { return methods_; }
  MethodTable& MutableMethodsForTest() { return methods_; }

  const Backend& backend() const { return backend_; }
  chain::Logger& log() const { return *log_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  bool WroteCookie() const { return wroteCookie_; }

  // Steps of ServeHTTP, open for tests.
  bool authOK(const http::Request& req) const;
  // The 401 answer to missing or wrong credentials (without its delay).
  void refuse(http::Response& res) const;
  // A body that begins with "[": its elements answered one by one into one
  // reply text (never a tree of the whole batch), status 200.
  void serveBatch(std::string_view body, http::Response& res);
  // One request body → (reply, HTTP status).
  std::pair<json::Node, int> handleOne(std::string_view body);
  std::pair<json::Node, int> handleValue(const json::Value* v);
  // Runs a method with its raw params text (empty when absent).
  base::Result<json::Node> call(std::string_view method, std::string_view params);

 private:
  Server() = default;
  Config cfg_;
  Backend backend_;
  std::shared_ptr<chain::Logger> log_;
  std::string user_, password_;
  bool wroteCookie_ = false;
  MethodTable methods_;
  std::unique_ptr<http::Server> http_;
  std::atomic<bool> stopped_{false};
  struct TaskCount;
  std::shared_ptr<TaskCount> shutdownTasks_;
};

// Writes `value` as the body with `status`; a value that cannot be encoded
// gives 500 and a fixed internal-error body.
void writeJSON(http::Response& res, int status, const json::Node& value);

}  // namespace quarlex::rpc
