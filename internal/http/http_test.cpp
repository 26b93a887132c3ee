/*
 * Drives the HTTP server, its client and the address and credential helpers over loopback,
 * checking limits and timeouts from the outside. EchoServer turns what its handler received into a
 * body that tests compare; they reach it through Client for ordinary use and through RawConn where
 * exact bytes, half-sent requests or the moment of closing matter. CannedServer takes the server's
 * place to feed the client broken answers. Handlers run on other threads than the test body, so
 * the counters they share are atomic. A server listens first and is started afterwards, and the
 * port is read back from its address because most tests ask for port 0.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/http/client.h"
#include "internal/http/http.h"
#include "internal/http/test_socket.h"

namespace quarlex::http {
namespace {

using testing::RawConn;
using Clock = std::chrono::steady_clock;

// Tests listen on port 0, so the real port is known only from the bound address. The split result
// is dereferenced unchecked, so the address must parse.
int PortOf(const Server& s) { return SplitHostPort(s.Addr())->second; }

// Echoes what it saw; "/sleep" holds the handler for a while.
struct EchoServer {
  // Counted on entry to the handler, before any sleep, so a zero proves that a request was turned
  // away without reaching it.
  std::atomic<int> calls{0};
  // Read anew for each "/sleep" request, so a test may change it while the server is already
  // running.
  std::atomic<int> sleepMs{2000};
  // Declared last and so destroyed first, while the counters its handler uses still exist.
  std::unique_ptr<Server> srv;
  explicit EchoServer(Limits lim = {}) {
    // The handler keeps a pointer to this object. The atomic members make the struct neither
    // copyable nor movable, so that pointer holds for the object's lifetime.
    auto s = Server::Listen("127.0.0.1:0", [this](const Request& r, Response& w) {
      ++calls;
      if (r.path == "/sleep") std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs.load()));
      w.Set("Content-Type", "text/plain");
      // Empty parts keep their separating spaces: a POST to "/" with no query and body "2" gives
      // "POST /  2", with two spaces. The expected strings below depend on this.
      w.body = r.method + " " + r.path + " " + r.query + " " + (r.body_too_large ? "big" : r.body);
      if (auto v = r.Get("x-test")) w.Set("X-Seen", *v);
    }, lim);
    // EXPECT is used because the ASSERT macros return from the enclosing function in a way a
    // constructor does not allow.
    EXPECT_TRUE(s) << s.error().Message();
    srv = std::move(*s);
    srv->Start();
  }
  int port() const { return PortOf(*srv); }
};

TEST(HttpServer, RoundTripAndKeepAlive) {
  EchoServer es;
  Client c("127.0.0.1", static_cast<uint16_t>(es.port()));
  for (int i = 0; i < 3; ++i) {
    auto r = c.Post("/a/b?x=1", {{"X-Test", "yes"}}, "hello");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "POST /a/b x=1 hello");
    EXPECT_EQ(r->Get("x-seen").value_or(""), "yes");
  }
  // The three calls shared one connection.
  EXPECT_EQ(es.srv->OpenConnections(), 1);
  // An unknown method goes through to the handler unchanged. With no query and no body, the echo
  // ends in the two separating spaces.
  auto g = c.Do("BREW", "/", {}, "");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "BREW /  ");
}

TEST(HttpServer, HeaderLimit) {
  EchoServer es;
  // Builds a head of exactly total bytes, closing blank line included, by padding X-Pad. The fixed
  // text is 33 bytes in front and 23 behind, so 65536 needs 65480 pad bytes. A total under 56
  // would wrap the unsigned subtraction.
  auto send = [&](size_t total) {
    RawConn rc(es.port());
    std::string head = "POST / HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    std::string tail = "\r\nContent-Length: 0\r\n\r\n";
    head.append(total - head.size() - tail.size(), 'a');
    head += tail;
    EXPECT_EQ(head.size(), total);
    rc.Send(head);
    return rc.ReadUntil("\r\n\r\n");
  };
  // The default limit is inclusive: 65536 bytes are served and one byte more gets 431. The request
  // line and the blank line count towards it.
  std::string fits = send(65536);
  EXPECT_NE(fits.find("HTTP/1.1 200"), std::string::npos) << fits;
  EXPECT_NE(send(65537).find("HTTP/1.1 431"), std::string::npos);
}

TEST(HttpServer, SlowHeaderIsCutAtTheDeadline) {
  Limits lim;
  lim.header_timeout = std::chrono::milliseconds(300);
  EchoServer es(lim);
  RawConn rc(es.port());
  auto t0 = Clock::now();
  // Stops in the middle of a header name, so the server has some bytes but never a complete head.
  rc.Send("POST / HTTP/1.1\r\nHo");
  bool closed = false;
  std::string got = rc.ReadAll(&closed);
  EXPECT_TRUE(closed);
  // The cut comes without any answer, not even an error status.
  EXPECT_TRUE(got.empty());
  // Three seconds is ten times the 300 ms deadline, which leaves room for a slow machine and still
  // catches a server that ignores the setting.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(es.calls, 0);
  // A connection that never sends anything is cut the same way.
  RawConn quiet(es.port());
  quiet.ReadAll(&closed);
  EXPECT_TRUE(closed);
}

TEST(HttpServer, OverLimitBodyRunsNothingAndCloses) {
  Limits lim;
  lim.max_body_bytes = 1000;
  EchoServer es(lim);
  RawConn rc(es.port());
  std::string body(5000, 'x');
  // The whole body is sent with a second request right behind it. A server that kept the
  // connection after refusing the body could take those bytes for a new request, so "/second" must
  // not show up in the answer.
  rc.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + body +
          "POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  bool closed = false;
  std::string got = rc.ReadAll(&closed);
  EXPECT_TRUE(closed);
  // The handler does run once for the oversized request, with body_too_large set, and the echo
  // then writes "big" in place of the body.
  EXPECT_NE(got.find("POST /  big"), std::string::npos);
  EXPECT_EQ(got.find("/second"), std::string::npos);
  EXPECT_EQ(es.calls, 1);
}

TEST(HttpServer, MalformedRequestsGet400) {
  EchoServer es;
  // In turn: a chunk size that is not hexadecimal, a header line without a colon, and a request
  // line without a target and version.
  const char* bad[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nBad Header Line\r\n\r\n",
      "GARBAGE\r\n\r\n",
  };
  for (const char* b : bad) {
    RawConn rc(es.port());
    rc.Send(b);
    bool closed = false;
    std::string got = rc.ReadAll(&closed);
    EXPECT_NE(got.find("HTTP/1.1 400"), std::string::npos) << b;
    EXPECT_TRUE(closed);
  }
  // This covers the bad chunk too: its head is valid, so the body must be decoded before the
  // handler is called.
  EXPECT_EQ(es.calls, 0);
  // Good chunking reaches the handler.
  RawConn rc(es.port());
  // Chunks of 3 and 2 bytes join to "abcde". "Connection: close" makes the server end the stream,
  // so reading to the end does not have to wait for an idle timeout.
  rc.Send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
          "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_NE(rc.ReadAll().find("POST /c  abcde"), std::string::npos);
}

TEST(HttpServer, IdleKeepAliveConnectionsDoNotBlockOthers) {
  EchoServer es;
  // Holding the clients here keeps their connections open; destroying one would free its place and
  // weaken the test.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<Client>("127.0.0.1", static_cast<uint16_t>(es.port())));
    ASSERT_TRUE(idle.back()->Post("/", {}, "x"));
  }
  // The short timeout turns a server whose workers are all tied up by idle connections into a
  // failure after two seconds instead of a long wait.
  Client c17("127.0.0.1", static_cast<uint16_t>(es.port()), ClientOptions{std::chrono::seconds(2)});
  auto r = c17.Post("/17", {}, "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "POST /17  ");
  // The 16 idle connections plus this one, so none was dropped to make room.
  EXPECT_EQ(es.srv->OpenConnections(), 17);
}

TEST(HttpServer, IdleTimeoutClosesKeptAliveConnection) {
  Limits lim;
  lim.idle_timeout = std::chrono::milliseconds(200);
  EchoServer es(lim);
  RawConn rc(es.port());
  // HTTP/1.1 keeps a connection open unless told otherwise, and nothing here asks for closing, so
  // the end of the stream must come from the 200 ms idle timeout.
  rc.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string got = rc.ReadAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
}

TEST(HttpServer, ShutdownKeepsToItsGrace) {
  EchoServer es;
  es.sleepMs = 1500;
  // Leaves an idle kept-alive connection open beside the busy one, so shutdown has to deal with
  // both kinds.
  Client idleClient("127.0.0.1", static_cast<uint16_t>(es.port()));
  ASSERT_TRUE(idleClient.Post("/", {}, ""));
  // Needs its own thread because the call blocks while the handler sleeps. The result is dropped,
  // as shutdown may cut the connection before an answer arrives.
  std::thread busy([&] {
    Client c("127.0.0.1", static_cast<uint16_t>(es.port()));
    (void)c.Post("/sleep", {}, "");
  });
  while (es.srv->RunningHandlers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = Clock::now();
  // False means that a handler was still running when the grace ran out: it sleeps 1500 ms and the
  // grace is 300 ms.
  EXPECT_FALSE(es.srv->Shutdown(std::chrono::milliseconds(300)));
  auto took = Clock::now() - t0;
  // The lower bound shows that the grace was really waited for, with 50 ms of slack; the upper one
  // shows that the handler's full sleep was not.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // Shutdown gives up waiting but does not end the handler. WaitHandlers then blocks until it
  // returns, so the count must be zero afterwards.
  EXPECT_EQ(es.srv->RunningHandlers(), 1);
  es.srv->WaitHandlers();
  EXPECT_EQ(es.srv->RunningHandlers(), 0);
  busy.join();
  // Nothing listens any more.
  Client late("127.0.0.1", static_cast<uint16_t>(es.port()), ClientOptions{std::chrono::seconds(1)});
  EXPECT_FALSE(late.Post("/", {}, ""));
}

TEST(HttpServer, ShutdownOfIdleServerIsImmediate) {
  EchoServer es;
  Client c("127.0.0.1", static_cast<uint16_t>(es.port()));
  ASSERT_TRUE(c.Post("/", {}, ""));
  auto t0 = Clock::now();
  // True because no handler is running. The open idle connection of c must not use up the
  // five-second grace.
  EXPECT_TRUE(es.srv->Shutdown(std::chrono::seconds(5)));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
}

// A server that listened but never started gives its port back and frees
// all it made (leak checkers see the state go).
TEST(HttpServer, ShutdownOfServerThatNeverStarted) {
  // Empty on the first pass, which lets the system pick a port. The second pass and the final
  // Listen ask for that same port, so each fails if the server before it still holds it.
  std::string addr;
  for (int i = 0; i < 2; ++i) {
    auto s = Server::Listen(addr.empty() ? "127.0.0.1:0" : addr, [](const Request&, Response&) {});
    ASSERT_TRUE(s) << s.error().Message();
    addr = (*s)->Addr();
    EXPECT_TRUE((*s)->Shutdown(std::chrono::seconds(1)));
  }
  // Destroyed without Shutdown.
  auto s = Server::Listen(addr, [](const Request&, Response&) {});
  ASSERT_TRUE(s) << s.error().Message();
}

TEST(HttpServer, PortIsNotShared) {
  EchoServer es;
  // The second Listen must fail while the first server is alive; otherwise two servers could split
  // the incoming connections between them.
  auto second = Server::Listen(es.srv->Addr(), [](const Request&, Response&) {});
  EXPECT_FALSE(second);
}

TEST(HttpServer, ListensOnIPv6Loopback) {
  auto s = Server::Listen("[::1]:0", [](const Request&, Response& w) { w.body = "six"; });
  // A machine without IPv6 is no failure of the server, so the test is skipped there.
  if (!s) GTEST_SKIP() << "no IPv6 loopback: " << s.error().Message();
  (*s)->Start();
  EXPECT_EQ((*s)->Addr().rfind("[::1]:", 0), 0u);
  // The client takes the IPv6 host in brackets, whereas SplitHostPort hands it back without them.
  Client c("[::1]", SplitHostPort((*s)->Addr())->second);
  auto r = c.Post("/", {}, "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "six");
}

// A one-shot server that answers with a canned byte string.
struct CannedServer {
  int listenFd = -1;
  int port = 0;
  std::thread th;
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns. A zero hold closes right after the reply; any other hold delays the
  // close by that long, whatever closeAfter says.
  CannedServer(std::string reply, bool closeAfter, std::chrono::milliseconds hold = {}) {
    listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd, 4);
    socklen_t len = sizeof a;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    // Bound with port 0, so the number the system chose is read back with getsockname.
    port = ntohs(a.sin_port);
    th = std::thread([this, reply, closeAfter, hold] {
      int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      std::string req;
      // Reads until the end of the request head, which may arrive in several pieces, and stops
      // early if the client closes or an error occurs. A body is not waited for.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (!closeAfter || hold.count()) std::this_thread::sleep_for(hold);
      ::close(fd);
    });
  }
  // Shutting the listening socket down wakes a thread still blocked in accept. The join is
  // required before the thread object is destroyed, and it waits out any remaining hold.
  ~CannedServer() {
    ::shutdown(listenFd, SHUT_RDWR);
    ::close(listenFd);
    th.join();
  }
};

TEST(HttpClient, BrokenAnswers) {
  {
    // Ten bytes arrive where 100 were announced. The client must report a read error instead of
    // returning the short body.
    CannedServer s("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..", true);
    Client c("127.0.0.1", static_cast<uint16_t>(s.port));
    auto r = c.Post("/", {}, "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("http: read"), std::string::npos) << r.error().Message();
  }
  {
    CannedServer s("", false, std::chrono::milliseconds(1500));
    Client c("127.0.0.1", static_cast<uint16_t>(s.port), ClientOptions{std::chrono::milliseconds(300)});
    auto t0 = Clock::now();
    auto r = c.Post("/", {}, "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("timeout"), std::string::npos) << r.error().Message();
    // The server stays silent for 1500 ms, so finishing under 1200 ms shows that the client's own
    // 300 ms timeout ended the call, not the server's close.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1200));
  }
  {
    CannedServer s("HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<html\r\n0\r\n\r\n", true);
    Client c("127.0.0.1", static_cast<uint16_t>(s.port));
    auto r = c.Post("/", {}, "");
    ASSERT_TRUE(r) << r.error().Message();
    // An error status is still a complete answer, so the call succeeds and the caller has to look
    // at status. The single chunk of 5 bytes is "<html".
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, "<html");
  }
  Client refused("127.0.0.1", static_cast<uint16_t>(testing::FreePort()));
  auto r = refused.Post("/", {}, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("connect"), std::string::npos);
}

TEST(HttpClient, ReconnectsWhenTheServerDroppedAnIdleConnection) {
  Limits lim;
  lim.idle_timeout = std::chrono::milliseconds(100);
  EchoServer es(lim);
  Client c("127.0.0.1", static_cast<uint16_t>(es.port()));
  ASSERT_TRUE(c.Post("/", {}, "1"));
  // Three times the idle timeout, so the server has closed its end while the client still holds
  // the old socket. The next call must recover without the caller noticing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto r = c.Post("/", {}, "2");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "POST /  2");
}

TEST(HttpAddr, SplitJoinAndChecks) {
  EXPECT_EQ(*SplitHostPort("127.0.0.1:80"), std::make_pair(std::string("127.0.0.1"), uint16_t{80}));
  EXPECT_EQ(*SplitHostPort("[::1]:7741"), std::make_pair(std::string("::1"), uint16_t{7741}));
  EXPECT_EQ(*SplitHostPort(":0"), std::make_pair(std::string(""), uint16_t{0}));
  // An IPv6 host needs brackets, since "::1:80" does not show where the address ends. The port
  // must be present, all digits and at most 65535.
  for (const char* bad : {"127.0.0.1", "::1:80", "[::1]", "[::1]80", "h:65536", "h:-1", "h:", "h:8x"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
  EXPECT_EQ(JoinHostPort("::1", 7741), "[::1]:7741");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 1), "127.0.0.1:1");
  for (const char* h : {"localhost", "127.0.0.1", "127.5.6.7", "::1", "[::1]"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"0.0.0.0", "", "10.0.0.1", "::", "example.org"}) EXPECT_FALSE(IsLoopbackHost(h)) << h;

  // Stricter than SplitHostPort: port 0 and an empty host, which are fine for listening, are
  // refused here, and an IPv6 host must carry its brackets.
  EXPECT_TRUE(CheckHostPort("127.0.0.1", 1));
  EXPECT_TRUE(CheckHostPort("[::1]", 65535));
  EXPECT_TRUE(CheckHostPort("node.example", 7741));
  struct Bad {
    const char* host;
    // Wider than a port, so -1 and 65536 reach the check as they are instead of wrapping into the
    // valid range.
    int64_t port;
  } bad[] = {{"", 80}, {"a/b", 80}, {"u@h", 80}, {"a b", 80}, {"::1", 80}, {"[]", 80},
             {"h", 0}, {"h", -1}, {"h", 65536}, {"h\n", 80}};
  for (const auto& b : bad) EXPECT_FALSE(CheckHostPort(b.host, b.port)) << b.host << " " << b.port;
}

TEST(HttpAuth, CookieContent) {
  struct Case {
    std::string content;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Surrounding whitespace is trimmed and the text is split at the first colon, so "u:pa:ss" gives
  // "u" and "pa:ss". A lone colon is a valid pair of empty strings, while text without a colon
  // gives no value.
  const std::vector<Case> cases = {
      {"__cookie__:abc\n", std::pair<std::string, std::string>("__cookie__", "abc")},
      {" \t u:pa:ss \r\n", std::pair<std::string, std::string>("u", "pa:ss")},
      {":", std::pair<std::string, std::string>("", "")},
      {"user", std::nullopt},
      {"  \n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCookie(c.content), c.want) << c.content;
}

TEST(HttpAuth, BasicValues) {
  EXPECT_EQ(BasicAuthValue("", ""), "Basic Og==");
  EXPECT_EQ(BasicAuthValue("user", "pa:ss"), "Basic dXNlcjpwYTpzcw==");
  // The scheme name is matched without regard to case, and the password keeps its own colon.
  auto p = ParseBasicAuth("basic dXNlcjpwYTpzcw==");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, "user");
  EXPECT_EQ(p->second, "pa:ss");
  for (const char* bad : {"", "Basic", "Basic ", "Bearer dXNlcjpwYTpzcw==", "Basic dXNlcg==", "Basic !!!!",
                          "Basic dXNlcjpwYTpzcw", "Basic dXNl=jpw"}) {
    EXPECT_FALSE(ParseBasicAuth(bad)) << bad;
  }
  // Lengths 0 to 4 go through every padding form. The explicit length 3 keeps the leading zero
  // byte, which a plain C string would end at.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value_or("?"), s);
  }
}

}  // namespace
}  // namespace quarlex::http

namespace quarlex::http {
namespace {

TEST(HttpServer, ConnectionCapAndFieldsOnOwnAnswers) {
  Limits lim;
  lim.max_connections = 2;
  lim.max_connections_per_address = 2;
  lim.max_header_bytes = 1024;
  lim.answer_fields = {{"X-Frame-Options", "DENY"}};
  EchoServer es(lim);
  RawConn a(es.port()), b(es.port());
  // An unfinished head keeps the connection open and its place under the cap taken, without
  // running the handler.
  ASSERT_TRUE(a.Send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(b.Send("GET / HTTP/1.1\r\n"));
  // Accepting happens on the server's side, so the count is polled for up to about a second (200
  // times 5 ms) before c tries to get in.
  for (int i = 0; i < 200 && es.srv->OpenConnections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(es.srv->OpenConnections(), 2);
  RawConn c(es.port(), std::chrono::seconds(2));
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Closed (or reset) at once, without an answer.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(es.calls.load(), 0);
  // The server's own 431 carries the configured fields.
  ASSERT_TRUE(a.Send("Host: x\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n"));
  // The 2000 pad bytes exceed the 1024-byte head limit, so the server answers by itself and the
  // handler has no chance to add the field.
  std::string out = a.ReadUntil("\r\n\r\n");
  EXPECT_NE(out.find("431"), std::string::npos);
  EXPECT_NE(out.find("X-Frame-Options: DENY"), std::string::npos);
}

}  // namespace
}  // namespace quarlex::http

namespace quarlex::http {
namespace {

// A head check sees the head before any body byte is read: a refused
// request is answered (after its delay) although its body never comes, its
// handler never runs and the connection closes; an accepted one reads its
// body as usual.
TEST(HttpServer, HeadCheckRefusesBeforeTheBody) {
  std::atomic<int> calls{0};
  auto s = Server::Listen(
      "127.0.0.1:0",
      [&](const Request& r, Response& w) {
        ++calls;
        w.body = "got " + r.body;
      },
      {}, nullptr,
      [](const Request& head, Response& res) {
        EXPECT_TRUE(head.body.empty());
        if (head.Get("X-Key").value_or("") == "k") return true;
        // Returning false sends this response in place of the handler's, held back by its delay.
        res.status = 403;
        res.body = "no";
        res.delay = std::chrono::milliseconds(200);
        return false;
      });
  ASSERT_TRUE(s) << s.error().Message();
  (*s)->Start();
  int port = PortOf(**s);
  // Run with and without the Expect header: a client that waits for permission must get the 403
  // directly, with no "100 Continue" in front of it.
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    RawConn rc(port);
    auto t0 = Clock::now();
    // Announces 60 million bytes and sends none, so a server that waited for the body could not
    // answer.
    rc.Send(std::string("POST / HTTP/1.1\r\nHost: x\r\n") + expect + "Content-Length: 60000000\r\n\r\n");
    bool closed = false;
    std::string got = rc.ReadAll(&closed);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(190));
    EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\nno"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(calls, 0);
  Client c("127.0.0.1", static_cast<uint16_t>(port));
  auto r = c.Post("/", {{"X-Key", "k"}}, std::string(100000, 'b'));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got " + std::string(100000, 'b'));
  EXPECT_EQ(calls, 1);
}

// One address gets its share of the cap and no more: the connections over
// it are closed at once, while another address is still served.
TEST(HttpServer, ShareOfOneAddress) {
  Limits lim;
  lim.max_connections = 16;
  lim.max_connections_per_address = 3;
  EchoServer es(lim);
  std::vector<std::unique_ptr<RawConn>> held;
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::make_unique<RawConn>(es.port(), std::chrono::milliseconds(300), "127.0.0.2"));
    ASSERT_TRUE(held.back()->ok());
    if (held.back()->ClosedEmpty()) ++refused;
  }
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(es.srv->OpenConnections(), 3);
  Client c("127.0.0.1", static_cast<uint16_t>(es.port()));
  auto r = c.Post("/other", {}, "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "POST /other  ");
  // A quarter of the cap when not set.
  Limits dflt;
  // The limit per address is left at its default, so it is derived from this cap: 40 / 4 = 10.
  dflt.max_connections = 40;
  EchoServer quarter(dflt);
  EXPECT_EQ(quarter.srv->ConnectionCapPerAddress(), 10u);
}

// Out of descriptors: accept fails, the failure is logged (not once per
// try), nothing ends, and connections are taken again once descriptors are
// free. Run in a child process, whose descriptor limit may be lowered.
[[noreturn]] void OutOfDescriptorsChild() {
        std::atomic<int> acceptLines{0};
        Limits lim;
        lim.max_connections = 0;  // only the descriptor limit
        auto s = Server::Listen(
            "127.0.0.1:0", [](const Request&, Response& w) { w.body = "up"; }, lim,
            [&](std::string_view line) {
              if (line.find("http: accept: ") != std::string_view::npos) ++acceptLines;
            });
        if (!s) std::_Exit(10);
        (*s)->Start();
        int port = SplitHostPort((*s)->Addr())->second;
        // Client sockets made first; then the limit leaves no room for the
        // server's side of them.
        std::vector<int> fds;
        for (int i = 0; i < 40; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
        int spare = ::dup(0);  // the slot freed later for one accept
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        // The limit is one above the highest usable number. New sockets take the lowest free
        // number, so if the largest is 50, a limit of 51 allows 0 to 50, which are already taken,
        // and accept fails.
        rl.rlim_cur = static_cast<rlim_t>(*std::max_element(fds.begin(), fds.end()) + 1);
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) std::_Exit(11);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes connections in the listen queue, so a client can be connected
        // before the server has accepted it.
        for (int fd : fds) ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // At least one line shows that accept really failed; at most three in 1.5 seconds shows
        // that retries are not logged one by one.
        if (acceptLines < 1 || acceptLines > 3) std::_Exit(12);
        // Free descriptors: the waiting connections are taken and served.
        ::close(spare);
        // Keeps fds[0], the first to connect, and frees the others' numbers for the server's side.
        for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
        const char req[] = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ::send(fds[0], req, sizeof req - 1, MSG_NOSIGNAL);
        // Bounds the wait for data, so a server that never resumes ends in exit code 13 and not in
        // a hang.
        timeval tv{5, 0};
        ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fds[0], buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
        if (got.find("\r\n\r\nup") == std::string::npos) std::_Exit(13);
        std::_Exit(0);
      
}

TEST(HttpServer, OutOfDescriptorsPausesAccepting) {
  // The exit code names the step that failed: 10 for listening, 11 for lowering the limit, 12 for
  // the number of log lines, 13 for the missing answer. Only 0 passes.
  EXPECT_EXIT(OutOfDescriptorsChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarlex::http
