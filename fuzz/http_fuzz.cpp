// The HTTP request reader of the one server all programs share: a real server
// on a loopback port reads each input from a client socket (the input, then
// the client's end of sending). Whatever the bytes, the server answers with
// well-formed responses only, hands the handler at most one request per
// answer, and lets the connection go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/http/http.h"

namespace {

using quarlex::fuzztest::Check;
using namespace quarlex;

std::atomic<int> handled{0};

struct Fixture {
  std::unique_ptr<http::Server> srv;
  int port = 0;
  Fixture() {
    http::Limits l;
    // Small limits, so that inputs reach them.
    l.max_header_bytes = 2048;
    l.max_body_bytes = 4096;
    l.header_timeout = std::chrono::seconds(2);
    l.request_timeout = std::chrono::seconds(2);
    l.write_timeout = std::chrono::seconds(2);
    l.idle_timeout = std::chrono::seconds(2);
    l.max_connections = 8;
    auto s = http::Server::Listen(
        "127.0.0.1:0",
        [](const http::Request& rq, http::Response& rs) {
          handled.fetch_add(1);
          if (rq.body_too_large) Check(rq.body.empty(), "body kept past the limit");
          Check(rq.body.size() <= 4096, "body over the limit");
          Check(rq.path.size() <= rq.target.size(), "path longer than target");
          rs.status = rq.path == "/close" ? 201 : 200;
          rs.body = rq.method + " " + rq.path;
          for (const auto& f : rq.fields) rs.body += "\n" + f.name + ":" + f.value;
          if (auto v = rq.Get("X-Close")) rs.close = true;
          // The answer to HEAD carries no body (its length may still be
          // declared); an empty one keeps the answers countable.
          if (rq.method == "HEAD") rs.body.clear();
        },
        l, [](std::string_view) {});
    Check(s.has_value(), "listen");
    srv = std::move(*s);
    srv->Start();
    auto hp = http::SplitHostPort(srv->Addr());
    Check(hp.has_value(), "address");
    port = hp->second;
  }
};

// Counts the responses in what the server wrote; each must start with a
// status line.
int Responses(std::string_view out) {
  int n = 0;
  size_t p = 0;
  while (p < out.size()) {
    Check(out.substr(p, 9) == "HTTP/1.1 " || out.substr(p, 9) == "HTTP/1.0 ", "status line");
    size_t end = out.find("\r\n\r\n", p);
    Check(end != std::string_view::npos, "header end");
    std::string_view head = out.substr(p, end - p);
    // "100 Continue" is an interim answer, not one of the request.
    if (head.substr(9, 3) != "100") ++n;
    size_t len = 0;
    size_t cl = head.find("\r\nContent-Length: ");
    if (cl != std::string_view::npos) len = std::strtoul(std::string(head.substr(cl + 18, 20)).c_str(), nullptr, 10);
    p = end + 4 + len;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  Check(fd >= 0, "socket");
  // Far beyond the server's own limits (2 s for a header, 2 s for a request).
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(fx.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (rc != 0 && (errno == EINTR || errno == EALREADY));
  Check(rc == 0 || errno == EISCONN, "connect");
  const int before = handled.load();
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early (a refused request)
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // libFuzzer's own timer interrupts a blocking call now and then.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    Check(n > 0 || errno == ECONNRESET, "the server kept the connection open");
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const int answered = Responses(out);
  const int calls = handled.load() - before;
  // Every handler call is answered; the server's own answers (400, 431)
  // come at most once, last.
  Check(answered == calls || answered == calls + 1, "answers and handler calls differ");
  return 0;
}
