#pragma once
// HTTP/1.1 client over Boost.Beast for the programs that talk to the node
// (command-line client, explorer, desktop wallet).
//
// A `Client` is bound to one host and port and keeps one connection alive
// between calls (calls on one client are serialised by its lock). Each call has
// one deadline covering connect, write and read. When a kept-alive connection
// turns out to be closed by the server before any byte of the answer arrived,
// the call is sent once more on a fresh connection. Answers may be chunked;
// `max_body` (0: no limit) caps the body read.
//
// Failures are plain errors with messages such as
//   "http: connect 127.0.0.1:7741: Connection refused"
//   "http: timeout after 600000 ms"
//   "http: read: end of stream" (closed before or during the answer)

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/http/http.h"

namespace quarlex::http {

struct ClientResponse {
  int status = 0;
  std::vector<Field> fields;
  std::string body;
  std::optional<std::string_view> Get(std::string_view name) const { return FindField(fields, name); }
};

// "Basic " and the base64 of user, ':' and password.
std::string BasicAuthValue(std::string_view user, std::string_view password);
// The user and password of a Basic "Authorization" value ("Basic" matched
// without regard to case, strict base64, split at the first ':'); nothing when
// the value is missing or malformed.
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view value);
// The user and password in a node's cookie file: "user:password", split at
// the first ':', with white space around the whole ignored; nothing when
// there is no ':'.
std::optional<std::pair<std::string, std::string>> ParseCookie(std::string_view content);
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

// Checks a host and port before connecting: the host must not be empty or hold
// '/', '@', white space, or a ':' outside brackets; the port must lie in
// 1..65535.
base::Status CheckHostPort(std::string_view host, int64_t port);

// The answer's body exceeded `max_body`; the layer carrying it has the
// answer's status as its code (Error::Code).
inline const base::Error ErrBodyTooLarge = base::Error::Fixed("http: answer body too large");
// A call ended by Abort.
inline const base::Error ErrAborted = base::Error::Fixed("http: call aborted");

struct ClientOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
  uint64_t max_body = 0;  // 0: no limit
  bool keep_alive = true;
};

class Client {
 public:
  // `host` as in a URL (IPv6 in brackets), e.g. "127.0.0.1" or "[::1]".
  Client(std::string host, uint16_t port, ClientOptions opt = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request; `fields` are added as given (Host, User-Agent,
  // Content-Length and Connection are set by the client).
  base::Result<ClientResponse> Do(std::string_view method, std::string_view target,
                                  const std::vector<Field>& fields, std::string_view body);
  // The same with this call's own overall limit in place of the client's.
  base::Result<ClientResponse> Do(std::string_view method, std::string_view target,
                                  const std::vector<Field>& fields, std::string_view body,
                                  std::chrono::milliseconds timeout);
  base::Result<ClientResponse> Post(std::string_view target, const std::vector<Field>& fields,
                                    std::string_view body) {
    return Do("POST", target, fields, body);
  }
  // Do with a deadline of its own in place of the client's timeout.
  base::Result<ClientResponse> DoUntil(std::chrono::steady_clock::time_point deadline,
                                       std::string_view method, std::string_view target,
                                       const std::vector<Field>& fields, std::string_view body);
  // Ends the call in progress (or the next one) with ErrAborted, from any
  // thread and without waiting for it; the connection is dropped. ResetAbort
  // makes the client usable again.
  void Abort();
  void ResetAbort();
  // Closes the kept-alive connection, if any.
  void Close();

  struct Impl;

 private:
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarlex::http
