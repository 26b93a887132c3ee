#pragma once
// The one HTTP layer of the tree (Boost.Beast behind it), shared by the node's
// JSON-RPC server, the explorer and the desktop wallet.
//
// Server: a `Handler` gets a whole `Request` (header and body read) and fills
// a `Response`; it sees every method and every path, so routing,
// authentication and guards sit in the layer above. Connections cost one
// descriptor and no thread while they wait: a few I/O threads read heads and
// bodies asynchronously, and handlers run on a bounded pool of threads
// (they may block; a request waits for a free one). A `HeadCheck` may refuse
// a request from its head alone, before any of its body is read. Limits
// (`Limits`) are plain fields that tests may shorten:
//   - header: at most `max_header_bytes`, read within `header_timeout` (counted
//     from the connection's start for the first request, from the request's
//     first byte for a kept-alive one); over the limit: 431 and close;
//   - body: at most `max_body_bytes`; a longer body is not read on: the handler
//     is called with `body_too_large` set and an empty body, and the connection
//     closes after the answer (the handler decides the answer: it may still
//     have to refuse credentials first);
//   - whole request within `request_timeout`; a reply written within
//     `write_timeout`; an idle kept-alive connection closed after
//     `idle_timeout`;
//   - a malformed request (bad chunking, bad header lines) gets 400 and close;
//     a timed-out or broken connection is closed without an answer;
//   - at most `max_connections` open and `max_connections_per_address` from
//     one address; a connection over either cap is closed as soon as it is
//     accepted. A failed accept (out of descriptors or memory) is logged once
//     a second at most and pauses accepting briefly; it never ends the
//     process.
// Listening uses SO_REUSEADDR only. Addresses are "host:port"; an IPv6 host is
// written in brackets ("[::1]:7741"); port 0 picks a free port (see Addr).
//
// Shutdown: closes the listener and every idle connection at once, lets
// requests in progress finish for up to the grace period, then closes every
// connection left. It never waits for a handler that is still running past the
// grace: RunningHandlers / WaitHandlers let the owner wait for those before it
// closes what they use.
//
// Client: see client.h.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quarlex::http {

using namespace std::chrono_literals;

struct Field {
  std::string name;
  std::string value;
};

// The value of the first field of that name (compared without regard to
// ASCII case), or nothing.
std::optional<std::string_view> FindField(const std::vector<Field>& fields, std::string_view name);

struct Request {
  std::string method;  // the method token as sent: "GET", "POST", ...
  std::string target;  // the request target as sent: "/path?query"
  std::string path;    // target up to '?'
  std::string query;   // after '?', without it; empty when none
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<Field> fields;
  std::string body;
  bool body_too_large = false;  // see the header comment
  std::string remote;           // the peer's "host:port"

  std::optional<std::string_view> Get(std::string_view name) const { return FindField(fields, name); }
};

struct Response {
  int status = 200;
  std::vector<Field> fields;
  std::string body;
  bool close = false;  // close the connection after this answer
  // Wait this long before the answer goes out (the delay of a refused login),
  // holding no thread.
  std::chrono::milliseconds delay{0};

  // Sets a field, replacing an earlier one of the same name.
  void Set(std::string_view name, std::string_view value);
};

using Handler = std::function<void(const Request&, Response&)>;
// Looks at a request's head (everything but the body, which is still empty)
// before the body is read. True lets the request go on; false refuses it:
// `res` is answered (after its delay), the body is never read and the
// connection closes. It runs on an I/O thread and must not block.
using HeadCheck = std::function<bool(const Request& head, Response& res)>;
using LogFn = std::function<void(std::string_view line)>;

struct Limits {
  size_t max_header_bytes = 65536;
  uint64_t max_body_bytes = 64ull << 20;
  std::chrono::milliseconds header_timeout = 10s;
  std::chrono::milliseconds request_timeout = 60s;
  std::chrono::milliseconds write_timeout = 30min;
  std::chrono::milliseconds idle_timeout = 120s;
  // At most this many open connections (0: no cap); a connection beyond it
  // is closed as soon as it is accepted. The cap never goes past what the
  // descriptor limit leaves: at Start, the soft RLIMIT_NOFILE less the
  // descriptors open then, less a quarter of the rest (kept for the rest of
  // the program).
  size_t max_connections = 512;
  // At most this many open connections from one remote address (an IPv6
  // client counts by its /64); 0: a quarter of the connection cap.
  size_t max_connections_per_address = 0;
  // Handlers running at once, each on a thread of the server's pool (made
  // when needed, ended after a while idle); 0: 512. A thread that has just
  // answered stays with its kept-alive connection for a few milliseconds
  // when the client goes on at once, unless requests wait for a full pool.
  size_t max_handlers = 0;
  // Threads that read and write connections; 0: a quarter of the cores, 1
  // to 4.
  size_t io_threads = 0;
  // Fields added to the answers the server writes itself (431, 400).
  std::vector<Field> answer_fields;
};

// Splits "host:port" ("[v6]:port" for IPv6). The host may be empty; the port
// must be a decimal number from 0 to 65535.
base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr);
// Joins host and port, with brackets around a host holding ':'.
std::string JoinHostPort(std::string_view host, uint16_t port);
// True for hosts that can only be reached from this machine: "localhost",
// 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

class Server {
 public:
  // Binds and listens on `addr` (an empty host: every interface); serves
  // nothing until Start.
  static base::Result<std::unique_ptr<Server>> Listen(std::string_view addr, Handler handler,
                                                      Limits limits = {}, LogFn log = nullptr,
                                                      HeadCheck check = nullptr);
  ~Server();  // Shutdown with no grace when still serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on the server's threads.
  void Start();
  // The bound address ("127.0.0.1:54321", "[::1]:7741").
  std::string Addr() const;
  // See the header comment. Returns true when every connection had ended
  // within the grace. Safe to call more than once.
  bool Shutdown(std::chrono::milliseconds grace);
  // Handlers running right now.
  int RunningHandlers() const;
  // Blocks until no handler is running.
  void WaitHandlers() const;
  // Connections open right now.
  int OpenConnections() const;
  // The connection caps in force (after the descriptor limit), 0 for none;
  // known after Start.
  size_t ConnectionCap() const;
  size_t ConnectionCapPerAddress() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace quarlex::http
