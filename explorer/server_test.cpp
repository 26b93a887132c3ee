/*
 * Starts an explorer web server on loopback and checks what it answers: size and rate limits,
 * routing, response headers, JSON layout, error texts and what reaches the log. Web is the common
 * fixture: one sync pass copies a scripted chain into an index, then the server reads that index
 * and the node while a client sends requests. The clock stands still until a test advances it, so
 * request budgets can be checked exactly. Other tests skip HTTP and call the client key, limiter
 * and error helpers directly.
 */
#include "explorer/server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "explorer/errors.h"
#include "explorer/fakenode_test.h"
#include "internal/http/client.h"

namespace quarlex::explorer {
namespace {

using namespace std::chrono_literals;
using testing::FakeNode;

// Height 9 matches the tip of the fixture chain, whose 10 blocks have heights 0 to 9.
constexpr const char* kChainInfo =
    R"({"chain":"regtest","blocks":9,"headers":9,"bestblockhash":"ab","initialblockdownload":false,"mediantime":1,"lastfinal":null})";

// An explorer web server on loopback over a fixture index of 10 blocks, a
// scripted node and a clock the test moves.
struct Web {
  std::filesystem::path dir;
  // Members are destroyed in reverse order, so the client and the HTTP listener go before srv, and
  // srv before the node and the index it points to. Keep the declarations in this order.
  std::unique_ptr<Index> ix;
  FakeNode node;
  Clock::time_point now = Clock::now();
  // Guards logs and also now, which the server's callbacks share with the test. Log and Now both
  // take it and it is not recursive, so neither may be called while it is held.
  std::mutex logMu;
  std::vector<std::string> logs;
  std::unique_ptr<Server> srv;
  std::unique_ptr<http::Server> http;
  std::unique_ptr<http::Client> client;

  // An apiBurst of 0 leaves the server's default, which RateLimits shows to be 20 requests.
  explicit Web(bool trustProxy = false, int apiBurst = 0) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/explorer-web-XXXXXX";
    dir = mkdtemp(tmpl);
    ix = std::move(*OpenIndex((dir / "ix").string()));
    node.setChain(testing::makeBlocks("a", 0, 10, ""));
    node.answers["getblockchaininfo"] = kChainInfo;
    Syncer sync(node, *ix, nullptr, 1s, 0);
    // This checks that the pass did not fail, not the value it carries: all 10 blocks fit into the
    // default batch of 200, so the result holds false, nothing more to fetch. The syncer ends with
    // the constructor, so the index stays at height 9 whatever the node is told later.
    EXPECT_TRUE(sync.Step(Context::Background()));
    Config cfg;
    cfg.RPC = &node;
    cfg.Index = ix.get();
    cfg.Log = [this](std::string_view l) {
      std::lock_guard lock(logMu);
      logs.emplace_back(l);
    };
    cfg.RPCTimeout = 2s;
    cfg.TrustProxy = trustProxy;
    cfg.APIBurst = apiBurst;
    cfg.Now = [this] {
      std::lock_guard lock(logMu);
      return now;
    };
    srv = std::move(*NewServer(cfg));
    Server* h = srv.get();
    // Port 0 lets the system pick a free port, and the client below takes the real one from Addr.
    // The handler holds a plain pointer, which stays valid because srv outlives http.
    http = std::move(*http::Server::Listen("127.0.0.1:0", [h](const http::Request& r, http::Response& w) { h->ServeHTTP(r, w); }));
    http->Start();
    client = std::make_unique<http::Client>("127.0.0.1", http::SplitHostPort(http->Addr())->second);
  }
  ~Web() {
    // The listener is shut down before the directory goes and before the members behind the
    // handler are destroyed.
    http->Shutdown(0ms);
    std::filesystem::remove_all(dir);
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(logMu);
    now += d;
  }
  // A transport failure is recorded and gives an empty response, so the caller's own checks go on
  // without reading a missing value.
  http::ClientResponse get(const std::string& target, std::vector<http::Field> fields = {},
                           const std::string& method = "GET") {
    auto r = client->Do(method, target, fields, "");
    EXPECT_TRUE(r) << target;
    return r ? *r : http::ClientResponse{};
  }
  // True when some line holds part anywhere in it. The lock keeps a handler from adding a line
  // during the search.
  bool logged(std::string_view part) {
    std::lock_guard lock(logMu);
    for (auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Checks the same header set on the 404, 414, 429, 500 and 502 answers. A missing header reads as
// an empty string and so fails the comparison; what names the case in the failure text.
void expectSecurityHeaders(const http::ClientResponse& r, const std::string& what) {
  EXPECT_EQ(r.Get("Content-Security-Policy").value_or(""),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
            "base-uri 'none'; form-action 'self'; frame-ancestors 'none'")
      << what;
  EXPECT_EQ(r.Get("X-Content-Type-Options").value_or(""), "nosniff") << what;
  EXPECT_EQ(r.Get("X-Frame-Options").value_or(""), "DENY") << what;
  EXPECT_EQ(r.Get("Referrer-Policy").value_or(""), "no-referrer") << what;
  EXPECT_EQ(r.Get("Cross-Origin-Opener-Policy").value_or(""), "same-origin") << what;
}

TEST(WebServer, RequestSizeLimits) {
  Web w;
  struct Case {
    std::string target;
    int status;
  };
  // Query and path have separate limits. The text limit=3&x= is 10 characters, so the first two
  // queries are 512 and 513 long; the leading slash makes the two paths 256 and 257 long. In each
  // pair the first just fits: 200 for the query, an ordinary 404 for the path.
  const Case cases[] = {
      {"/api/blocks?limit=3&x=" + std::string(512 - 10, 'a'), 200},
      {"/api/blocks?limit=3&x=" + std::string(513 - 10, 'a'), 414},
      {"/" + std::string(255, 'p'), 404},
      {"/" + std::string(256, 'p'), 414},
  };
  for (const auto& c : cases) {
    auto r = w.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target.size();
    if (c.status == 414) {
      EXPECT_EQ(r.body, "request too long\n");
      EXPECT_EQ(r.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
      expectSecurityHeaders(r, "414");
    }
  }
}

TEST(WebServer, RateLimits) {
  Web w;
  // Nothing refills while the clock stands still, so these requests spend the burst of 20 exactly
  // and the next one is refused.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(w.get("/api/supply").status, 200) << i;
  auto r = w.get("/api/supply");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Get("Retry-After").value_or(""), "1");
  EXPECT_EQ(r.body, "{\n  \"error\": \"rate limit exceeded\"\n}\n");
  EXPECT_EQ(r.Get("Access-Control-Allow-Origin").value_or(""), "*");
  expectSecurityHeaders(r, "429 api");
  // 200 ms bring back one token but not two, as a refill of 5 per second does: the next request
  // passes and the one after it is refused.
  w.advance(200ms);
  EXPECT_EQ(w.get("/api/supply").status, 200);
  EXPECT_EQ(w.get("/api/supply").status, 429);
  // Pages keep their own budget; static files and the health check have none.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(w.get("/api-docs").status, 200) << i;
  auto p = w.get("/api-docs");
  EXPECT_EQ(p.status, 429);
  // Pages advise a longer wait than the API's 1 second and answer in plain text instead of JSON.
  EXPECT_EQ(p.Get("Retry-After").value_or(""), "2");
  EXPECT_EQ(p.body, "too many requests\n");
  expectSecurityHeaders(p, "429 page");
  // 50 rounds exceed both bursts, 20 and 40, so drawing on either budget would show here as a 429.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(w.get("/static/app.css").status, 200);
    EXPECT_EQ(w.get("/healthz").status, 200);
  }
  // Idle for more than 300 s: the next sweep forgets the bucket, which then
  // starts full.
  w.advance(301s);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(w.get("/api/supply").status, 200) << i;
}

TEST(WebServer, ClientKeys) {
  // Both servers serve only clientIP, which is called directly with made-up requests. The first
  // ignores the forwarding header, the second reads it.
  Web plain(false), proxied(true);
  http::Request r;
  r.remote = "10.0.0.1:5555";
  r.fields = {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8"}};
  // The port is cut off, so connections from one host share a key.
  EXPECT_EQ(plain.srv->clientIP(r), "10.0.0.1");
  EXPECT_EQ(proxied.srv->clientIP(r), "5.6.7.8");  // the entry the proxy appended
  // An entry that is no address falls back to the peer address instead of becoming a key.
  r.fields = {{"X-Forwarded-For", "not-an-ip"}};
  EXPECT_EQ(proxied.srv->clientIP(r), "10.0.0.1");
  r.fields = {};
  // IPv6 clients are keyed by their /64 network. The first two addresses share the groups
  // 2001:db8:1:2 and differ only after them; the last one differs in the fourth group and gets
  // another key.
  r.remote = "[2001:db8:1:2:aaaa::1]:443";
  std::string a = plain.srv->clientIP(r);
  r.remote = "[2001:db8:1:2:bbbb::7]:443";
  EXPECT_EQ(plain.srv->clientIP(r), a);
  EXPECT_EQ(a, "2001:db8:1:2::/64");
  r.remote = "[2001:db8:1:3::1]:443";
  EXPECT_NE(plain.srv->clientIP(r), a);
}

TEST(WebServer, LimiterKeyCap) {
  auto now = Clock::now();
  // At 0.0001 tokens per second a spent bucket needs 10,000 seconds to earn one token. With a
  // burst of 1, a refusal below therefore means that the old bucket is still there, and a pass
  // means a fresh one.
  limiter l(0.0001, 1, [&] { return now; });
  for (size_t i = 0; i < limiter::kMaxKeys; ++i) {
    ASSERT_TRUE(l.allow(std::string("k").append(std::to_string(i))));
    // A millisecond between keys gives each a different last use, which fixes the order of
    // eviction.
    now += 1ms;
  }
  EXPECT_EQ(l.size(), limiter::kMaxKeys);
  // "k0" is seen again: it is now the latest, "k1" the longest idle.
  EXPECT_FALSE(l.allow("k0"));
  // Each newcomer gets a bucket of its own in place of the longest-idle key.
  EXPECT_TRUE(l.allow("new-1"));
  // This takes the place of "k2", as "new-1" took that of "k1"; "k3" is then the longest idle.
  EXPECT_TRUE(l.allow("new-2"));
  EXPECT_FALSE(l.allow("new-2"));
  EXPECT_EQ(l.size(), limiter::kMaxKeys);
  // "k0" and "k3" kept their (spent) buckets; "k1" was evicted and comes
  // back with a full one, in place of "k4".
  EXPECT_FALSE(l.allow("k0"));
  // A refused request still counts as use: "k3" becomes recent again, which leaves "k4" as the
  // next to go.
  EXPECT_FALSE(l.allow("k3"));
  EXPECT_TRUE(l.allow("k1"));
  EXPECT_EQ(l.size(), limiter::kMaxKeys);
  // Once the old buckets are idle long enough they are swept.
  now += 301s;
  EXPECT_TRUE(l.allow("new-3"));
  // "new-3" alone remains, so the sweep took all the idle keys and not just one to make room.
  EXPECT_EQ(l.size(), 1u);
}

TEST(WebServer, Routing) {
  Web w;
  // A known path with another method is answered like an unknown page, with 404 and not 405.
  auto post = w.get("/", {}, "POST");
  EXPECT_EQ(post.status, 404);
  EXPECT_NE(post.body.find("page not found"), std::string::npos);
  EXPECT_EQ(post.Get("Content-Type").value_or(""), "text/html; charset=utf-8");
  expectSecurityHeaders(post, "404");
  // The trailing slash makes a different path, and even under /api/ this unmatched path gets the
  // HTML page instead of JSON.
  auto slash = w.get("/api/status/");
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.Get("Content-Type").value_or(""), "text/html; charset=utf-8");
  auto api = w.get("/api");
  EXPECT_EQ(api.status, 301);
  EXPECT_EQ(api.Get("Location").value_or(""), "/api/");
  EXPECT_EQ(w.get("/static").Get("Location").value_or(""), "/static/");
  // HEAD carries the fields and the length of the GET answer, without its body.
  for (const char* target : {"/", "/api/supply", "/api/supply/max", "/static/app.css", "/healthz", "/nosuch"}) {
    auto got = w.get(target);
    auto head = w.get(target, {}, "HEAD");
    EXPECT_EQ(head.status, got.status) << target;
    EXPECT_EQ(head.body, "") << target;
    // With an empty GET body the empty HEAD body above would prove nothing.
    EXPECT_GT(got.body.size(), 0u) << target;
    EXPECT_EQ(head.Get("Content-Length").value_or(""), std::to_string(got.body.size())) << target;
    EXPECT_EQ(head.Get("Content-Type"), got.Get("Content-Type")) << target;
  }
  EXPECT_EQ(w.get("/healthz").body, "ok\n");  // the connection is still in step
  EXPECT_EQ(w.get("/block/").status, 404);  // a wildcard needs a segment
  // Below /static/ a miss is answered in plain text, not with the HTML page.
  EXPECT_EQ(w.get("/static/nosuch.css").body, "404 page not found\n");
  auto css = w.get("/static/app.css");
  EXPECT_EQ(css.Get("Cache-Control").value_or(""), "public, max-age=3600");
  EXPECT_EQ(css.Get("Content-Type").value_or(""), "text/css; charset=utf-8");
  EXPECT_EQ(w.get("/healthz").body, "ok\n");
}

TEST(WebServer, JSONForm) {
  Web w;
  auto idx = w.get("/api/");
  EXPECT_EQ(idx.status, 200);
  EXPECT_EQ(idx.Get("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(idx.Get("Cache-Control").value_or(""), "public, max-age=5");
  // Ampersands and angle brackets are written as unicode escapes in the JSON text. The doubled
  // backslashes here stand for single ones in the body.
  EXPECT_NE(idx.body.find("/api/blocks?limit=20\\u0026from=\\u003cheight\\u003e"), std::string::npos);
  EXPECT_EQ(idx.body.back(), '\n');
  EXPECT_NE(idx.body.find("\n  \"name\": \"Quarlex explorer API\""), std::string::npos);
  auto max = w.get("/api/supply/max");
  EXPECT_EQ(max.body, "21024000.00000000");
  EXPECT_EQ(max.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(max.Get("Cache-Control").value_or(""), "public, max-age=30");
  // The genesis block adds nothing to the supply and blocks 1 to 9 add 10 coins each, which makes
  // 90.
  EXPECT_EQ(w.get("/api/supply/circulating").body, "90.00000000");
  auto supply = w.get("/api/supply");
  EXPECT_NE(supply.body.find("\"total\": \"90.00000000\""), std::string::npos);
  EXPECT_NE(supply.body.find("\"circulating\": \"90.00000000\""), std::string::npos);

  // Rows of /api/network are records: their keys in field order.
  w.node.answers["getrawmempool"] = R"({"ab":{"size":250,"fee":0.0002,"time":7}})";
  auto net = w.get("/api/network");
  EXPECT_EQ(net.status, 200);
  // Sorted keys would put fee before size, so this text proves the field order. The indentation is
  // part of the match.
  EXPECT_NE(net.body.find("{\n        \"txid\": \"ab\",\n        \"size\": 250,\n        \"fee\": 0.0002,\n"
                          "        \"time\": 7\n      }"),
            std::string::npos)
      << net.body;
  // One address holds all 90 coins, which is 9,000,000,000 units at 8 decimals and 100 percent of
  // the supply.
  EXPECT_NE(net.body.find("{\n      \"rank\": 1,\n      \"address\": \"addr-a\",\n      \"balancesat\": 9000000000,\n"
                          "      \"balance\": \"90.00000000\",\n      \"supply_pct\": 100\n    }"),
            std::string::npos)
      << net.body;
}

TEST(WebServer, EndpointRows) {
  // The test sends 23 API requests while the clock stands still, more than the default burst of
  // 20, so the burst is raised.
  Web w(false, 1000);
  struct Case {
    std::string target;
    int status;
    std::string want;  // a part of the body
  };
  // Lists run downwards: from=5 with a limit of 3 gives 5, 4 and 3, and 999999 starts at the tip,
  // 9. A number of 13 digits is refused as no height at all, while 99999 is a valid height without
  // a block; 0003 is read as 3. In searches, plus signs and %20 decode to spaces, which are
  // trimmed, so +12+ looks up height 12, above the tip.
  const Case cases[] = {
      {"/api/blocks?from=-1", 400, "\"error\": \"from must be a height\""},
      {"/api/blocks?from=abc", 400, "from must be a height"},
      {"/api/blocks?from=5&limit=3", 200, "\"height\": 3"},
      {"/api/blocks?from=1", 200, "\"height\": 0"},
      {"/api/blocks?from=999999", 200, "\"height\": 9"},
      {"/api/block/abc", 400, "a block is identified by its height or its 64-hex hash"},
      {"/api/block/1234567890123", 400, "a block is identified"},
      {"/api/block/99999", 404, "no block at this height"},
      {"/api/block/" + std::string(64, 'f'), 404, "block not found"},
      {"/api/block/0", 200, "\"height\": 0"},
      {"/api/block/0003", 200, "\"height\": 3"},
      {"/api/tx/xyz", 400, "a transaction id is 64 hex characters"},
      {"/api/address/notanaddress", 400, "invalid Quarlex address"},
      {"/api/search", 400, "enter a block height, a block hash, a transaction id or an address"},
      {"/api/search?q=+12+", 404, "no block at this height"},
      {"/api/search?q=%205%20", 200, "\"url\": \"/block/5\""},
      {"/api/search?q=zzz", 404, "nothing matches this search"},
      {"/api/parents", 200, "\"chains\": []"},
      {"/qr/notanaddress", 400, "invalid address"},
  };
  for (const auto& c : cases) {
    auto r = w.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.target << "\n" << r.body.substr(0, 400);
    // API errors carry no Cache-Control, unlike the good answers in JSONForm with their short
    // max-age, so the server states no lifetime for a failure.
    if (r.status >= 400 && c.target.starts_with("/api/")) {
      EXPECT_FALSE(r.Get("Cache-Control")) << c.target;
    }
  }
  auto blocks = w.get("/api/blocks?from=5&limit=3").body;
  EXPECT_LT(blocks.find("\"height\": 5"), blocks.find("\"height\": 4"));
  // These limits are not answered with an error. Block 0 is the last of ten rows counted down from
  // the tip, so finding it shows that the list was not cut short.
  for (const char* l : {"0", "101", "x"}) {
    auto b = w.get(std::string("/api/blocks?limit=") + l).body;
    EXPECT_NE(b.find("\"height\": 0"), std::string::npos) << l;  // 10 blocks < 20
  }
  // The node's code -5 means not found and turns into a 404 with the explorer's own text, while
  // the code -1 in the next test gives a 502.
  w.node.failures.insert_or_assign("getrawtransaction", MakeRPCError({-5, "No such mempool or blockchain transaction"}));
  auto tx = w.get("/api/tx/" + std::string(64, 'e'));
  EXPECT_EQ(tx.status, 404);
  EXPECT_NE(tx.body.find("transaction not found"), std::string::npos);
}

TEST(WebServer, NodeFailuresAndHostileMessages) {
  Web w;
  // The text of a node error is shown to the user, so it has to be escaped for the format it lands
  // in: unicode escapes in JSON, entities in HTML.
  w.node.failures.insert_or_assign("getrawtransaction", MakeRPCError({-1, "</title><b>x"}));
  auto api = w.get("/api/tx/" + std::string(64, 'e'));
  EXPECT_EQ(api.status, 502);
  EXPECT_NE(api.body.find("\"error\": \"node unavailable: \\u003c/title\\u003e\\u003cb\\u003ex\""), std::string::npos) << api.body;
  auto page = w.get("/tx/" + std::string(64, 'e'));
  EXPECT_EQ(page.status, 502);
  EXPECT_NE(page.body.find("node unavailable: &lt;/title&gt;&lt;b&gt;x"), std::string::npos);
  // The whole page is searched, so a second, unescaped use of the message would be found too.
  EXPECT_EQ(page.body.find("</title><b>"), std::string::npos);
  expectSecurityHeaders(page, "502");
  EXPECT_TRUE(w.logged("GET /tx/"));
  // A failure that is no node error shows nothing of itself.
  w.node.failures.insert_or_assign("getrawtransaction", base::Error::New("dial tcp 10.1.2.3:7741: secret path"));
  auto hidden = w.get("/api/tx/" + std::string(64, 'e'));
  EXPECT_NE(hidden.body.find("node unavailable: connection error"), std::string::npos);
  EXPECT_EQ(hidden.body.find("secret"), std::string::npos);
  EXPECT_TRUE(w.logged("secret path"));
}

TEST(WebServer, FailuresInsideHandlersAreCaught) {
  Web w;
  // The hook throws instead of returning a status, so the exception passes through the node call
  // into the handler. Escaping from a thread it would end the process, so the server has to turn
  // it into a plain 500.
  w.node.hook = [](std::string_view m, std::string_view) -> std::optional<base::Status> {
    if (m == "getrawtransaction") throw std::runtime_error("boom");
    return std::nullopt;
  };
  auto r = w.get("/api/tx/" + std::string(64, 'e'));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error\n");
  expectSecurityHeaders(r, "500");
  EXPECT_TRUE(w.logged("panic serving /api/tx/"));
  // The exception's text is in the log but not in the answer, whose body is compared in full
  // above.
  EXPECT_TRUE(w.logged("boom"));
  EXPECT_EQ(w.get("/healthz").status, 200);  // the server goes on
}

TEST(WebErrors, CodesAndSanitizing) {
  EXPECT_EQ(errCode(errBadRequest("bad")), (std::pair<int, std::string>(400, "bad")));
  // A wrapped error keeps its code and its own message; the prefix added by the wrapping is
  // dropped.
  EXPECT_EQ(errCode(base::Errorf("view: %w", errNotFound("gone"))), (std::pair<int, std::string>(404, "gone")));
  // An error without a code of its own becomes a 500 with a fixed text that tells nothing of the
  // cause.
  EXPECT_EQ(errCode(base::Error::New("disk on fire")), (std::pair<int, std::string>(500, "internal error")));
  EXPECT_EQ(sanitizeErr(MakeRPCError({-5, "Block not found"})), "Block not found");
  // The deadline is recognised through the wrapping, not by comparing texts.
  EXPECT_EQ(sanitizeErr(base::Errorf("rpc: %w", context::ErrDeadlineExceeded)), "timeout");
  EXPECT_EQ(sanitizeErr(base::Error::New("rpc: http: connect 1.2.3.4:1: refused")), "connection error");
  // errNode gives 502 and puts its prefix before the node's message, without the numeric code -1.
  EXPECT_EQ(errCode(errNode(MakeRPCError({-1, "x"}))), (std::pair<int, std::string>(502, "node unavailable: x")));
}

}  // namespace
}  // namespace quarlex::explorer
