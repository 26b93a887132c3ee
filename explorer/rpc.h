#pragma once
// The explorer's road to the node: JSON-RPC 1.0 over HTTP POST with Basic
// authentication. `Caller` is the one interface the syncer, the live cache and
// the web server use; `Client` implements it over the shared HTTP client and
// reads the node's cookie file again when the node refuses the credentials.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "explorer/decode.h"
#include "explorer/records.h"
#include "internal/base/error.h"
#include "internal/context/context.h"
#include "internal/json/json.h"
#include "internal/rpcerror/rpcerror.h"

namespace quarlex::explorer {

using context::Context;

inline const base::Error ErrUnauthorized =
    base::Error::Fixed("rpc: unauthorized (check -rpcuser/-rpcpassword or -rpccookie)");

// The node's error answers (internal/rpcerror).
using rpcerror::AsRPCError;
using rpcerror::MakeRPCError;
using rpcerror::RPCError;

// Where a call's result goes: decodes the "result" value.
class Target {
 public:
  virtual ~Target() = default;
  virtual base::Status Decode(const json::Value& result) = 0;
};

template <class T>
class Into final : public Target {
 public:
  explicit Into(T& out) : out_(&out) {}
  base::Status Decode(const json::Value& v) override { return decodeValue(v, *out_); }

 private:
  T* out_;
};

class Caller {
 public:
  virtual ~Caller() = default;
  // One call. `params` is the JSON text of the parameter array (empty: no
  // parameters, sent as []); `result` may be null (the result is not read).
  virtual base::Status Call(const Context& ctx, std::string_view method, std::string_view params,
                            Target* result) = 0;
  // Calls of one method, one per parameter list, in one round trip where the
  // caller can: the status of each call in order (results[i] may be null).
  // A failure of the round trip itself is the status of every call. This
  // default makes the calls one by one.
  virtual std::vector<base::Status> Batch(const Context& ctx, std::string_view method,
                                          const std::vector<std::string>& params,
                                          const std::vector<Target*>& results);
};

template <class T>
base::Status CallInto(Caller& c, const Context& ctx, std::string_view method,
                      std::string_view params, T& out) {
  Into<T> into(out);
  return c.Call(ctx, method, params, &into);
}

// The JSON text of a parameter list: Params("abc", 2) gives ["abc",2].
namespace detail {
inline void put(json::Writer& w, std::string_view s) { w.String(s); }
inline void put(json::Writer& w, const std::string& s) { w.String(s); }
inline void put(json::Writer& w, const char* s) { w.String(s); }
inline void put(json::Writer& w, bool b) { w.Bool(b); }
template <class T>
  requires std::is_integral_v<T>
void put(json::Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) w.Int(v); else w.Uint(v);
}
}  // namespace detail
template <class... A>
std::string Params(const A&... a) {
  json::Writer w;
  w.StartArray();
  (detail::put(w, a), ...);
  w.EndArray();
  return w.Take();
}

// Record decoders (keys as in records.h).
base::Status decodeValue(const json::Value& v, RPCAuxPowData& o);
base::Status decodeValue(const json::Value& v, RPCBlock& o);
base::Status decodeValue(const json::Value& v, RPCVin& o);
base::Status decodeValue(const json::Value& v, RPCScript& o);
base::Status decodeValue(const json::Value& v, RPCOut& o);
base::Status decodeValue(const json::Value& v, RPCTx& o);
base::Status decodeValue(const json::Value& v, PeerView& o);
base::Status decodeValue(const json::Value& v, AlgoInfo& o);
base::Status decodeValue(const json::Value& v, FinalRef& o);
base::Status decodeValue(const json::Value& v, RegistryEntry& o);
base::Status decodeValue(const json::Value& v, ParentAlert& o);

class Client final : public Caller {
 public:
  ~Client() override;
  base::Status Call(const Context& ctx, std::string_view method, std::string_view params,
                    Target* result) override;
  // One JSON-RPC batch; answers are matched to the calls by their ids.
  std::vector<base::Status> Batch(const Context& ctx, std::string_view method,
                                  const std::vector<std::string>& params,
                                  const std::vector<Target*>& results) override;

  const std::string& URL() const { return url_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }
  // The current credential pair (read together).
  std::pair<std::string, std::string> Credentials() const;
  // Reads the cookie file ("user:password", trimmed) and installs the pair;
  // on failure the current pair stays.
  base::Status loadCookie();

  struct Conn;

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(std::string url, std::string user,
                                                         std::string pass, std::string cookieFile,
                                                         std::chrono::milliseconds timeout);
  Client() = default;
  base::Status send(const Context& ctx, const std::string& body, Target* result);
  // The HTTP exchange of one request body: the answer's status and body, or
  // the transport error (ErrUnauthorized for 401 and 403).
  base::Result<std::pair<int, std::string>> exchange(const Context& ctx, const std::string& body);
  // A request object for the body; false when `params` is not JSON.
  bool writeRequest(json::Writer& w, uint64_t id, std::string_view method, std::string_view params);
  std::unique_ptr<Conn> takeConn();
  void putConn(std::unique_ptr<Conn> c);

  std::string url_;       // as given (only for display, never logged with user information)
  std::string host_;      // host as in a URL
  uint16_t port_ = 0;
  std::string target_;    // path and query
  std::string cookieFile_;
  std::chrono::milliseconds timeout_{10000};
  std::atomic<uint64_t> id_{0};

  mutable std::mutex credMu_;
  std::string user_, pass_;

  std::mutex poolMu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

// Builds the client. A timeout of 0 or less means 10 s. With an empty user
// and a cookie path the cookie is read at once (a failure is ignored). Only a
// URL that cannot be used fails: "http://host:port/path" with a host and an
// optional port (default 80); user information in it is refused rather than
// sent or shown.
base::Result<std::unique_ptr<Client>> NewClient(std::string url, std::string user,
                                                std::string pass, std::string cookieFile,
                                                std::chrono::milliseconds timeout);

}  // namespace quarlex::explorer

namespace quarlex::explorer {
// A node answer meaning "no such block or height": error codes -5 and -8.
bool IsNotFound(const base::Error& err);
}  // namespace quarlex::explorer
