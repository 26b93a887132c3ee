#pragma once
// The explorer's single HTTP handler: security headers, request-size limits
// and failure catching, then the router with its two wrappers (pages and the
// JSON API, each with a per-client token-bucket limit and a request deadline),
// static files and the health check.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "explorer/html.h"
#include "explorer/index.h"
#include "explorer/live.h"
#include "explorer/rpc.h"
#include "explorer/syncer.h"
#include "explorer/views.h"
#include "internal/embed/embed.h"
#include "internal/http/http.h"
#include "internal/json/json.h"

namespace quarlex::explorer {

using Clock = std::chrono::steady_clock;

struct Config {
  Caller* RPC = nullptr;
  explorer::Index* Index = nullptr;
  const explorer::Syncer* Syncer = nullptr;
  LogFn Log;
  std::chrono::milliseconds RPCTimeout{0};
  double APIRate = 0;
  int APIBurst = 0;
  double PageRate = 0;
  int PageBurst = 0;
  bool TrustProxy = false;
  // The limiters' clock; tests replace it.
  std::function<Clock::time_point()> Now;
};

// A token bucket per client key. At most kMaxKeys buckets: once a sweep
// leaves the map full, a newcomer takes the place of the longest-idle key,
// so memory stays bounded and no two clients ever share a bucket.
class limiter {
 public:
  static constexpr size_t kMaxKeys = 100'000;
  limiter(double rate, double burst, std::function<Clock::time_point()> now);
  bool allow(const std::string& key);
  size_t size();

 private:
  struct bucket {
    double tokens = 0;
    Clock::time_point last;
    std::list<const std::string*>::iterator pos;  // place in idle_
  };
  void sweepIdle(Clock::time_point now);
  std::mutex mu_;
  double rate_, burst_;
  std::function<Clock::time_point()> now_;
  std::unordered_map<std::string, bucket> m_;
  // The keys of m_ from the longest idle to the latest seen.
  std::list<const std::string*> idle_;
  Clock::time_point sweep_;
};

// A text that an API handler returns to be sent as plain text.
struct plainText {
  std::string text;
};
using APIResult = std::variant<json::Node, plainText>;

// What every page's frame receives.
struct pageData {
  std::string Title, Chain, Nav;
  int64_t Tip = -1;
  int DeepAlerts = 0;
  bool Synced = false;
};

class Server {
 public:
  // The HTTP handler.
  void ServeHTTP(const http::Request& req, http::Response& w);
  // The client key of a request for the limiters.
  std::string clientIP(const http::Request& req) const;

  // The JSON form used by every JSON answer: two-space indentation, a
  // newline at the end, and <, > and & inside strings as \u escapes.
  static std::string jsonText(const json::Node& v);

 private:
  friend base::Result<std::unique_ptr<Server>> NewServer(Config cfg);
  Server() = default;

  using PageHandler = std::function<base::Status(const http::Request&, http::Response&,
                                                 const Context&, const std::vector<std::string>&)>;
  using APIHandler = std::function<base::Result<APIResult>(const http::Request&, const Context&,
                                                           const std::vector<std::string>&)>;
  struct Route {
    std::vector<std::string> parts;  // "{}" is a wildcard segment
    bool exact = true;
    PageHandler page;
    APIHandler api;
  };
  void route(const http::Request& req, http::Response& w, const std::string& path);
  void page(const PageHandler& h, const http::Request& req, http::Response& w,
            const std::vector<std::string>& args);
  void api(const APIHandler& h, const http::Request& req, http::Response& w,
           const std::vector<std::string>& args);
  void serveStatic(const std::string& name, http::Response& w);
  void log(const std::string& line) const {
    if (cfg_.Log) cfg_.Log(line);
  }

 public:
  // Renders a page into memory and sends it whole; a render failure sends a
  // plain-text 500 instead.
  void renderCode(http::Response& w, const Context& ctx, int status, std::string_view page,
                  std::string title, const std::function<Html()>& content);
  void writeJSON(http::Response& w, int status, const json::Node& v);
  const ViewEnv& env() const { return env_; }

 private:
  void addPages();
  void addAPI();

  Config cfg_;
  std::unique_ptr<LiveCache> live_;
  std::unique_ptr<SharedAnswers> shared_;
  std::unique_ptr<limiter> apiLim_, pageLim_;
  ViewEnv env_;
  std::vector<Route> routes_;
  const embed::FS* static_ = nullptr;
};

base::Result<std::unique_ptr<Server>> NewServer(Config cfg);

// The five security headers of every answer.
const std::vector<http::Field>& SecurityHeaders();

// The embedded files of the explorer's web directory.
const embed::FS& ExplorerWeb();

// Percent-decoding of a query component ("+" is a blank) and of a path.
std::string queryUnescape(std::string_view s, bool plusIsSpace = true);
// The first value of a query parameter, decoded; empty when absent.
std::string queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace quarlex::explorer
