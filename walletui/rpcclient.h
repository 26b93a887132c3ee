#pragma once
// The wallet's JSON-RPC 1.0 client of quarlexd. One client serves every
// request thread, the launcher and the mining task: each call takes a kept-
// alive connection from a small pool (or opens one) and puts it back after.
// Credentials are the configured user and password, or the node's cookie
// file, read at the first call and once more after the node refuses it.
// Results come back as a parsed tree with every number kept as its decimal
// text, so amounts never pass through binary floating point.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/context/context.h"
#include "internal/json/json.h"
#include "internal/rpcerror/rpcerror.h"

namespace quarlex::http {
class Client;
}

namespace quarlex::walletui {

using context::Context;

inline const base::Error ErrNodeUnreachable = base::Error::Fixed("node unreachable");
inline const base::Error ErrNodeRefused = base::Error::Fixed("node refused the RPC credentials");
// The node's error answers (internal/rpcerror).
using rpcerror::AsRPCError;
using rpcerror::MakeRPCError;
using rpcerror::RPCError;

// The path of the cookie file in a node data directory.
std::string CookieFile(std::string_view dataDir);

class RPCClient {
 public:
  // url: "http://host:port/" (an IPv6 host in brackets).
  RPCClient(std::string url, std::string user, std::string pass, std::string cookiePath);
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  const std::string& URL() const { return url_; }

  // One call with an overall limit of 30 s per exchange (and the context's
  // deadline). `result`, when given, receives the parsed "result" value.
  base::Status Call(const Context& ctx, std::string_view method, const std::vector<json::Node>& params,
                    json::Document* result = nullptr);
  // The same over the same connections with a limit of 30 minutes (mining).
  base::Status CallLong(const Context& ctx, std::string_view method, const std::vector<json::Node>& params,
                        json::Document* result = nullptr);

  // The exact request body of a call.
  static std::string requestBody(std::string_view method, const std::vector<json::Node>& params);

  static constexpr std::chrono::seconds kCallLimit{30};
  static constexpr std::chrono::minutes kLongLimit{30};
  static constexpr size_t kMaxReply = 32u << 20;

 private:
  struct credentials {
    std::string user, pass;
  };
  base::Status call(const Context& ctx, std::chrono::milliseconds limit, std::string_view method,
                    const std::vector<json::Node>& params, json::Document* result);
  base::Result<credentials> creds(bool force);
  std::unique_ptr<http::Client> takeConn();
  void putConn(std::unique_ptr<http::Client> c);

  std::string url_, user_, pass_, cookiePath_;
  std::string host_;
  uint16_t port_ = 0;
  std::string target_ = "/";

  std::mutex mu_;  // the cookie cache
  std::string cookieUser_, cookiePass_;

  std::mutex poolMu_;
  std::vector<std::unique_ptr<http::Client>> idle_;
};

}  // namespace quarlex::walletui
