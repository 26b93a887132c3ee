/*
 * Checks the wallet server mostly from the outside: a real server runs on a loopback port and raw
 * HTTP requests are compared with exact statuses, headers and error texts. A served test builds
 * the server, runs it on its own thread, trades a launch link for the session token and sends that
 * token with later API calls. Tests of construction need no serving thread, because the port is
 * bound before serving starts. The last tests call the error and body helpers directly, without a
 * socket. The expected strings are compared whole, so rewording a message in the server means
 * changing it here too.
 */
#include "walletui/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/format.h"
#include "internal/testproc/testproc.h"
#include "walletui/testutil.h"

namespace quarlex::walletui {
namespace {

using namespace std::chrono_literals;
using testutil::RawExchange;
using testutil::Req;

// Collects log lines for later checks. The mutex is needed because the server logs from its own
// threads while the test thread reads.
struct LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function holds a pointer to this sink, so the sink must keep its address for as
  // long as a server can still log through it.
  LogFn fn() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  // Matches a whole line, not a part of one.
  bool Has(const std::string& s) {
    std::lock_guard lk(mu);
    for (auto& l : lines)
      if (l == s) return true;
    return false;
  }
};

// A served wallet server whose node client points at a closed port.
struct Served {
  std::unique_ptr<Server> srv;
  std::thread th;
  LogSink log;
  // Listen, the idle settings and LaunchTTL stay as the caller set them, while Network and Log are
  // overwritten. An RPC client is filled in only when the caller gave none, since New refuses to
  // work without one.
  explicit Served(Config cfg = {}) {
    if (!cfg.RPC)
      cfg.RPC = std::make_shared<RPCClient>("http://127.0.0.1:" + std::to_string(testproc::FreePort()) + "/", "u",
                                            "p", "");
    cfg.Network = "regtest";
    cfg.Log = log.fn();
    auto s = Server::New(std::move(cfg));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    srv = std::move(*s);
    // Serve blocks until Close, so it gets a thread of its own and the test thread stays free to
    // send requests.
    th = std::thread([this] { (void)srv->Serve(); });
  }
  ~Served() {
    (void)srv->Close();
    // Serve returns only once Close has been called, so the join has to come second. It can't be
    // dropped either: destroying a thread that is still joinable ends the process.
    th.join();
  }
  int port() const { return srv->Port(); }
  std::string origin() const { return "Origin: http://127.0.0.1:" + std::to_string(port()) + "\r\n"; }
  // Exchanges a launch token for the session token.
  std::string Session(const std::string& link) {
    // Skips the three characters of "?k=" and takes the rest of the link, so pass a link without a
    // fragment; "#receive" would become part of the token.
    std::string tok = link.substr(link.find("?k=") + 3);
    auto r = RawExchange(port(), Req("POST", "/api/session", port(), origin() + "Content-Type: application/json\r\n",
                                     "{\"launch\":\"" + tok + "\"}"));
    auto d = json::Parse(r.body);
    // A refusal and an unreadable answer both give an empty string, which callers tell from
    // success by the 64 characters of a real token.
    if (r.status != 200 || !d) return "";
    return d->Root().Find("session")->Text();
  }
};

TEST(Server, NewChecksTheListenAddress) {
  auto rpc = std::make_shared<RPCClient>("http://127.0.0.1:1/", "", "", "");
  struct Case {
    std::string listen;
    std::string err;  // empty: accepted
  } cases[] = {
      {"0.0.0.0:8080", "walletui: refusing to listen on 0.0.0.0:8080: only a loopback address is allowed"},
      {"localhost:0", "walletui: refusing to listen on localhost:0: only a loopback address is allowed"},
      {"192.168.1.1:0", "walletui: refusing to listen on 192.168.1.1:0: only a loopback address is allowed"},
      {"127.0.0.2:0", ""},
      {"127.0.0.1:0", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.RPC = rpc;
    cfg.Listen = c.listen;
    auto s = Server::New(cfg);
    if (c.err.empty()) {
      ASSERT_TRUE(s.has_value()) << c.listen << ": " << s.error().Message();
      // Port 0 asks the system for a free port. A positive number here, with Serve not yet called,
      // shows that New itself does the binding.
      EXPECT_GT((*s)->Port(), 0);
    } else {
      ASSERT_FALSE(s.has_value()) << c.listen;
      EXPECT_EQ(s.error().Message(), c.err);
    }
  }
  Config noPort;
  noPort.RPC = rpc;
  noPort.Listen = "127.0.0.1";
  EXPECT_FALSE(Server::New(noPort).has_value());
  // Everything else is left at its default, so the absent client is the one thing New can complain
  // about.
  Config noRPC;
  auto s = Server::New(noRPC);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "walletui: no RPC client");
}

TEST(Server, IPv6Loopback) {
  Config cfg;
  cfg.RPC = std::make_shared<RPCClient>("http://127.0.0.1:1/", "", "", "");
  cfg.Listen = "[::1]:0";
  auto s = Server::New(cfg);
  // Machines without IPv6 can't bind ::1, so an error from New skips the test instead of failing
  // it.
  if (!s) GTEST_SKIP() << "no IPv6 loopback here: " << s.error().Message();
  EXPECT_EQ((*s)->Origin(), "http://[::1]:" + std::to_string((*s)->Port()));
  EXPECT_TRUE((*s)->LaunchURL().starts_with("http://[::1]:"));
}

TEST(Server, OriginAndLinksNameTheBoundAddress) {
  Config cfg;
  cfg.Listen = "127.0.0.2:0";
  Served s(cfg);
  const std::string origin = "http://127.0.0.2:" + std::to_string(s.port());
  EXPECT_EQ(s.srv->Origin(), origin);
  std::string link = s.srv->LaunchURL("receive");
  ASSERT_TRUE(link.starts_with(origin + "/?k=")) << link;
  EXPECT_TRUE(link.ends_with("#receive"));
  // After the origin come 4 characters of "/?k=", 64 of the token and 8 of "#receive". With a
  // five-digit port the origin has 22 characters, which makes 98 in total.
  EXPECT_EQ(link.size(), origin.size() + 4 + 64 + 8);
  EXPECT_EQ(s.srv->LaunchURL("").find('#'), std::string::npos);
}

// The guard is probed through the unknown path /api/nope: a 404 "not_found" means the request got
// past all checks, whereas a refusal names the check that stopped it. No wallet route runs, so no
// node is needed.
TEST(Server, GuardTable) {
  Served s;
  const int port = s.port();
  const std::string P = std::to_string(port);
  const std::string session = s.Session(s.srv->LaunchURL());
  // Fatal on failure, because the rows that should get past the session check would otherwise fail
  // for the wrong reason.
  ASSERT_EQ(session.size(), 64u);
  const std::string sess = "X-Quarlex-Session: " + session + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string origin = s.origin();

  // Rows also pin the order of the checks. PUT on the API carries no Origin yet gets 405, so the
  // method is judged before a missing Origin; GET on the session route gets 405 rather than 401.
  // "same-site" is refused like "cross-site" because another port on the same host still counts as
  // the same site. The short session is the real token less its last character, so a matching
  // prefix is not enough.
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {"no port in Host", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 403, "bad_host",
       "unexpected Host header"},
      {"other name", "GET / HTTP/1.1\r\nHost: example.com:" + P + "\r\nConnection: close\r\n\r\n", 403, "bad_host",
       "unexpected Host header"},
      {"no Host", Req("GET", "/", port, "", "", false), 403, "bad_host", "unexpected Host header"},
      {"cross-site session", Req("POST", "/api/session", port, "Sec-Fetch-Site: cross-site\r\n" + origin + json, "{}"),
       403, "cross_site", "cross-site request refused"},
      {"same-site fetch", Req("GET", "/", port, "Sec-Fetch-Site: same-site\r\n"), 403, "cross_site",
       "cross-site request refused"},
      {"foreign origin on GET", Req("GET", "/api/nope", port, sess + "Origin: http://127.0.0.1:1\r\n"), 403,
       "bad_origin", "cross-origin request refused"},
      {"https origin", Req("GET", "/", port, "Origin: https://127.0.0.1:" + P + "\r\n"), 403, "bad_origin",
       "cross-origin request refused"},
      {"POST without Origin", Req("POST", "/api/nope", port, sess + json, "{}"), 403, "bad_origin",
       "missing or foreign Origin header"},
      {"POST text/plain", Req("POST", "/api/nope", port, sess + origin + "Content-Type: text/plain\r\n", "{}"), 415,
       "content_type", "JSON body required"},
      {"PUT on the API", Req("PUT", "/api/nope", port, sess), 405, "method", "method not allowed"},
      {"GET session", Req("GET", "/api/session", port), 405, "method", "POST required"},
      {"empty session body", Req("POST", "/api/session", port, origin + json, ""), 400, "bad_request",
       "launch token required"},
      {"empty token", Req("POST", "/api/session", port, origin + json, "{\"launch\":\"\"}"), 400, "bad_request",
       "launch token required"},
      {"no session header", Req("GET", "/api/nope", port), 401, "auth", "missing or invalid session token"},
      {"wrong session", Req("GET", "/api/nope", port, "X-Quarlex-Session: " + std::string(64, 'a') + "\r\n"), 401,
       "auth", "missing or invalid session token"},
      {"short session", Req("GET", "/api/nope", port, "X-Quarlex-Session: " + session.substr(0, 63) + "\r\n"), 401,
       "auth", "missing or invalid session token"},
      {"passes: unknown API path", Req("GET", "/api/nope", port, sess), 404, "not_found", "unknown API endpoint"},
      {"passes: localhost origin",
       Req("GET", "/api/nope", port, sess + "Origin: http://localhost:" + P + "\r\n"), 404, "not_found",
       "unknown API endpoint"},
      {"passes: json with charset",
       Req("POST", "/api/nope", port, sess + origin + "Content-Type: application/json; charset=utf-8\r\n", "{}"), 404,
       "not_found", "unknown API endpoint"},
      {"passes: localhost host", "GET /api/nope HTTP/1.1\r\nHost: localhost:" + P + "\r\n" + sess +
       "Connection: close\r\n\r\n", 404, "not_found", "unknown API endpoint"},
      {"PUT on a page", Req("PUT", "/", port), 405, "method", "method not allowed"},
      {"POST on a page", Req("POST", "/index.html", port, origin + json, "{}"), 405, "method", "method not allowed"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into the failure output, as the checks below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    auto r = RawExchange(port, c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.ErrorCode(), c.code);
    EXPECT_EQ(r.ErrorMessage(), c.message);
    // The security headers come with every answer, refusals included.
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.Header("cross-origin-opener-policy"), "same-origin");
    EXPECT_EQ(r.Header("cross-origin-resource-policy"), "same-origin");
    EXPECT_EQ(r.Header("permissions-policy"), "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
    // The policy is compared as one string, so a changed or reordered directive fails here.
    EXPECT_EQ(r.Header("content-security-policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
              "font-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    if (r.status != 404 || c.code == "not_found") {
      if (!c.code.empty()) {
        EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
      }
    }
  }
  // A body over 64 KiB on the API never gets 413.
  std::string big = "{\"launch\":\"" + std::string(70000, 'a') + "\"}";
  // The body is 70013 bytes against a limit of 65536. Origin and content type are right, so the
  // 400 comes from reading the body and not from the guard.
  auto r = RawExchange(port, Req("POST", "/api/session", port, origin + json, big));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.ErrorCode(), "bad_request");
}

// None of these requests carries a session header: the page has to load before it can trade its
// launch token for a session.
TEST(Server, StaticFiles) {
  Served s;
  const int port = s.port();
  auto index = RawExchange(port, Req("GET", "/", port));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.Header("cache-control"), "no-store");
  // Looks only for some markup, so the page can change without breaking the test.
  EXPECT_NE(index.body.find("<"), std::string::npos);
  auto head = RawExchange(port, Req("HEAD", "/", port));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("cache-control"), "no-store");
  EXPECT_TRUE(head.body.empty());
  auto js = RawExchange(port, Req("GET", "/static/app.js", port));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.Header("cache-control"), "no-cache");
  // Directory names and paths that climb out of the root, plain or percent-encoded, get the same
  // 404 as a file that doesn't exist.
  for (const char* p : {"/missing.js", "/static/", "/static", "/../CMakeLists.txt", "/%2e%2e/server.cpp"}) {
    auto r = RawExchange(port, Req("GET", p, port));
    EXPECT_EQ(r.status, 404) << p;
  }
}

TEST(Server, LaunchLinkIsUsedOnce) {
  Served s;
  const std::string link = s.srv->LaunchURL();
  EXPECT_EQ(s.Session(link).size(), 64u);
  // Started after the first, successful exchange, so the time covers only the refused one. The
  // steady clock keeps changes of the system time out of the measurement.
  auto start = std::chrono::steady_clock::now();
  std::string tok = link.substr(link.find("?k=") + 3);
  // The extra key "other" must be skipped; if it were refused, the answer would be 400 instead of
  // 401.
  auto r = RawExchange(s.port(), Req("POST", "/api/session", s.port(), s.origin() + "Content-Type: application/json\r\n",
                                     "{\"launch\":\"" + tok + "\",\"other\":1}"));
  // A spent token is answered only after a delay of at least 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.ErrorCode(), "launch_used");
  EXPECT_EQ(r.ErrorMessage(), "this launch link was already used or has expired: start Quarlex Wallet again");
  // Two links of one process give the same session.
  EXPECT_EQ(s.Session(s.srv->LaunchURL()), s.Session(s.srv->LaunchURL()));
}

TEST(Server, ExpiredLaunchLink) {
  Config cfg;
  cfg.LaunchTTL = 50ms;
  Served s(cfg);
  const std::string link = s.srv->LaunchURL();
  // Twice the 50 ms lifetime, so the token has expired before its first use.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.Session(link), "");
}

TEST(Server, IdleQuit) {
  Config cfg;
  cfg.IdleTimeout = 200ms;
  cfg.IdleTick = 50ms;
  Served s(cfg);
  // No window yet: never quits by itself.
  EXPECT_FALSE(s.srv->Done().Wait(500ms));
  ASSERT_EQ(s.Session(s.srv->LaunchURL()).size(), 64u);
  // The quit is due about 200 ms after the last request, noticed at the next 50 ms tick; the 3 s
  // are slack for a slow machine.
  EXPECT_TRUE(s.srv->Done().Wait(3s));
  // Read straight after the wait, so the line has to be logged by the time Done reports the quit.
  EXPECT_TRUE(s.log.Has("quit: no window has been open for 200ms"));
  // The signal has already fired, and only the first caller's reason is logged.
  s.srv->requestQuit("again");
  EXPECT_FALSE(s.log.Has("quit: again"));
}

TEST(Server, FailAndWriteJSON) {
  struct Case {
    base::Error err;
    int status;
    std::string body;
  } cases[] = {
      {invalid("label_too_long", "labels are limited to 64 characters"), 400,
       R"({"error":{"code":"label_too_long","message":"labels are limited to 64 characters"}})"},
      {base::Errorf("%w: %s", ErrNodeUnreachable, "connect refused"), 503,
       R"({"error":{"code":"node_down","message":"quarlexd does not answer"}})"},
      {ErrNodeRefused, 502, R"({"error":{"code":"node_auth","message":"node refused the RPC credentials"}})"},
      {MakeRPCError(-32601, "Method not found"), 501,
       R"({"error":{"code":"not_available","message":"Method not found","rpccode":-32601}})"},
      {MakeRPCError(-6, "Insufficient funds"), 400,
       R"({"error":{"code":"insufficient_funds","message":"Insufficient funds","rpccode":-6}})"},
      {MakeRPCError(-99, "odd"), 400, R"({"error":{"code":"rpc","message":"odd","rpccode":-99}})"},
      {base::Errorf("call: %w", context::ErrDeadlineExceeded), 504,
       R"({"error":{"code":"timeout","message":"the node took too long to answer"}})"},
      {base::Error::New("disk <full> & more"), 500,
       R"({"error":{"code":"internal","message":"disk \u003cfull\u003e \u0026 more"}})"},
  };
  for (const auto& c : cases) {
    http::Response w;
    fail(w, c.err);
    EXPECT_EQ(w.status, c.status) << c.body;
    // The JSON writer ends the body with a newline.
    EXPECT_EQ(w.body, c.body + "\n");
  }
  EXPECT_EQ(rpcErrName(-25), "rejected");
  EXPECT_EQ(rpcErrName(-26), "rejected");
  EXPECT_EQ(rpcErrName(-15), "wrong_enc_state");
  EXPECT_EQ(rpcErrName(-14), "wrong_passphrase");
  EXPECT_EQ(rpcErrName(-13), "wallet_locked");
  EXPECT_EQ(rpcErrName(-12), "keypool_empty");
  EXPECT_EQ(rpcErrName(-8), "invalid_parameter");
  EXPECT_EQ(rpcErrName(-5), "invalid_address");
  EXPECT_EQ(rpcErrName(-4), "wallet_error");
  // The message contains a colon of its own, so code and message must come from the wrapped error
  // and can't be recovered by splitting the text at ": ".
  auto r = AsRPCError(base::Errorf("x: %w", MakeRPCError(-14, "wrong: passphrase")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Code, -14);
  EXPECT_EQ(r->Message, "wrong: passphrase");
}

TEST(Server, DecodeBody) {
  auto body = [](std::string b, bool tooLarge = false) {
    http::Request r;
    r.body = std::move(b);
    // Set by hand, since no HTTP server reads this request and notices the size.
    r.body_too_large = tooLarge;
    return r;
  };
  // The array behind a list declared this way lives as long as the variable, so it can be reused
  // in all the calls below.
  std::initializer_list<BodyField> f = {{"address", FieldKind::String}, {"timeout", FieldKind::Int},
                                        {"flag", FieldKind::Bool}};
  EXPECT_TRUE(decodeBody(body("{}"), f).has_value());
  // Only the first JSON value is read, so the text after it does no harm.
  EXPECT_TRUE(decodeBody(body(R"({"address":"x","timeout":10,"flag":true} trailing)"), f).has_value());
  EXPECT_TRUE(decodeBody(body(R"({"address":null})"), f).has_value());
  // An Int is judged by its spelling: 10.0 and 1e1 are whole numbers in value and still refused.
  // "Address" fails because keys are case-sensitive, and null, an array or a string fail because
  // the body must be an object.
  for (const char* bad : {"", "null", "[]", "\"x\"", "{", R"({"Address":"x"})", R"({"other":1})",
                          R"({"timeout":10.0})", R"({"timeout":1e1})", R"({"timeout":"10"})", R"({"address":5})",
                          R"({"flag":1})"}) {
    auto d = decodeBody(body(bad), f);
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_EQ(validationCode(d.error()).value_or(""), "bad_request");
    EXPECT_EQ(d.error().Message(), "malformed JSON body");
  }
  // The same "{}" was accepted above, so the size flag alone causes the failure.
  EXPECT_FALSE(decodeBody(body("{}", true), f).has_value());
  EXPECT_TRUE(decodeBody(body(R"({"launch":"x","more":1})"), {{"launch", FieldKind::String}}, true).has_value());
}

}  // namespace
}  // namespace quarlex::walletui
