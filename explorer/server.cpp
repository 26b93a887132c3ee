/*
 * Answers the explorer's HTTP requests from a route table, embedded files and a few fixed paths.
 * ServeHTTP puts the security headers on, checks sizes and hands the decoded path to route, which
 * picks static files, the health check, a redirect, or a page or API handler. Those two kinds of
 * handler run behind a token-bucket limiter keyed by clientIP and under the RPC timeout, and their
 * errors become an HTML page or a JSON object. NewServer must finish before requests arrive, as it
 * builds the limiters, caches and routes that requests share.
 */
#include "explorer/server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cstring>
#include <exception>
#include <sstream>

#include "explorer/errors.h"
#include "explorer/format.h"
#include "explorer/pages.h"
#include "internal/base/format.h"

namespace quarlex::explorer {

namespace {

// Counted on the raw query string, whereas kMaxPath is counted on the path after percent-decoding.
constexpr size_t kMaxQuery = 512;
constexpr size_t kMaxPath = 256;

void securityHeaders(http::Response& w) {
  for (const http::Field& f : SecurityHeaders()) w.Set(f.name, f.value);
}

// Needs no template and no node data, so it can still answer when rendering itself has failed.
void plainError(http::Response& w, int status, std::string_view msg) {
  w.status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Set("X-Content-Type-Options", "nosniff");
  w.body = std::string(msg) + "\n";
}

// Starts at 1 to skip the leading slash. The loop runs while i <= size, so a trailing slash yields
// an empty last segment: "/a/b" gives a, b; "/a/" gives a and an empty string; "/" gives one empty
// string. Paths with and without a trailing slash therefore match different routes.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Suffixes are compared case-sensitively. With nosniff set on every answer a browser will not
// guess a type, so a new kind of script or style file needs its own line here.
std::string contentType(std::string_view name) {
  auto ends = [&](std::string_view e) { return name.ends_with(e); };
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Returns -1 for a character that is not a hex digit, which queryUnescape uses to tell a real
// escape from a stray percent sign.
int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Built once on first use and shared by reference. The content policy starts from 'none' and
// allows scripts and styles only from the explorer's own origin, so inline script or style in a
// page is blocked by the browser.
const std::vector<http::Field>& SecurityHeaders() {
  static const std::vector<http::Field> k = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
  };
  return k;
}

// Never fails: a malformed or cut-off escape such as "%zz" or a final "%4" is kept as it stands.
std::string queryUnescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(hexv(s[i + 1]) * 16 + hexv(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Names are decoded before they are compared, and the first match wins: in "a=1&b=2&b=3" the name
// b gives "2". A parameter without "=" gives the same empty string as an absent one, so callers
// cannot tell the two apart.
std::string queryValue(std::string_view q, std::string_view name) {
  size_t i = 0;
  while (i <= q.size()) {
    size_t j = q.find_first_of("&", i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view kv = q.substr(i, j - i);
    size_t eq = kv.find('=');
    std::string k = queryUnescape(kv.substr(0, eq));
    if (k == name) return eq == std::string_view::npos ? "" : queryUnescape(kv.substr(eq + 1));
    i = j + 1;
  }
  return "";
}

// ---- limiter ----

limiter::limiter(double rate, double burst, std::function<Clock::time_point()> now)
    : rate_(rate), burst_(burst), now_(std::move(now)), sweep_(now_()) {}

// The caller must hold mu_. The walk stops at the first bucket used within 300 seconds, since all
// behind it are younger. At NewServer's default rates a bucket refills within 4 seconds, so
// forgetting one idle this long gives its client nothing extra.
void limiter::sweepIdle(Clock::time_point now) {
  // idle_ runs from the oldest last use on: the idle buckets are its head.
  while (!idle_.empty()) {
    auto it = m_.find(*idle_.front());
    if (now - it->second.last <= std::chrono::seconds(300)) break;
    idle_.pop_front();
    m_.erase(it);
  }
  sweep_ = now;
}

// Takes one token from the key's bucket, or refuses. With rate 5 and burst 20, a new client gets
// 20 calls at once, the next is refused, and one more passes after each 0.2 seconds. A refused
// call takes no token but still counts as use for the idle order.
bool limiter::allow(const std::string& key) {
  std::lock_guard lock(mu_);
  auto now = now_();
  if (now - sweep_ > std::chrono::seconds(60) || m_.size() > kMaxKeys) sweepIdle(now);
  bucket* b;
  if (auto it = m_.find(key); it != m_.end()) {
    b = &it->second;
    // Moves the existing list node to the tail without copying it, so b->pos stays valid and idle_
    // stays sorted by last use.
    idle_.splice(idle_.end(), idle_, b->pos);
  } else {
    if (m_.size() >= kMaxKeys) {
      // Full even after the sweep: the longest-idle key gives way.
      auto oldest = m_.find(*idle_.front());
      idle_.pop_front();
      m_.erase(oldest);
    }
    // A new bucket starts full, with its last use set to now, so the refill below adds nothing to
    // it.
    auto [jt, _] = m_.emplace(key, bucket{burst_, now, {}});
    b = &jt->second;
    // The list points at the key inside the map. An unordered_map keeps its elements in place when
    // it rehashes, so the pointer holds until that entry is erased; list and map entries must go
    // together.
    b->pos = idle_.insert(idle_.end(), &jt->first);
  }
  double secs = std::chrono::duration<double>(now - b->last).count();
  // Refill is worked out on demand from the time passed, so no timer is needed. Fractions are
  // kept, and the cap at burst_ stops a long pause from saving up more calls.
  if (secs > 0) b->tokens = std::min(burst_, b->tokens + secs * rate_);
  b->last = now;
  if (b->tokens < 1) return false;
  b->tokens -= 1;
  return true;
}

// Takes the lock because allow may be changing the map on another thread.
size_t limiter::size() {
  std::lock_guard lock(mu_);
  return m_.size();
}

// ---- Server ----

const embed::FS& ExplorerWeb();

// RPC, Index and Syncer are borrowed pointers and must outlive the server. The first two are
// required; Syncer may be null.
base::Result<std::unique_ptr<Server>> NewServer(Config cfg) {
  if (cfg.RPC == nullptr || cfg.Index == nullptr) return base::Fail("server: no node client or index");
  if (cfg.RPCTimeout.count() <= 0) cfg.RPCTimeout = std::chrono::seconds(8);
  // Written as a negation so that NaN falls to the default along with zero and negative rates.
  if (!(cfg.APIRate > 0)) cfg.APIRate = 5;
  if (cfg.APIBurst <= 0) cfg.APIBurst = 20;
  if (!(cfg.PageRate > 0)) cfg.PageRate = 10;
  if (cfg.PageBurst <= 0) cfg.PageBurst = 40;
  if (!cfg.Now) cfg.Now = [] { return Clock::now(); };
  std::unique_ptr<Server> s(new Server());
  s->cfg_ = cfg;
  s->apiLim_ = std::make_unique<limiter>(cfg.APIRate, cfg.APIBurst, cfg.Now);
  s->pageLim_ = std::make_unique<limiter>(cfg.PageRate, cfg.PageBurst, cfg.Now);
  s->live_ = std::make_unique<LiveCache>(*cfg.RPC, std::chrono::seconds(4), cfg.RPCTimeout);
  s->shared_ = std::make_unique<SharedAnswers>(std::chrono::seconds(4));
  // Holds plain pointers to the live cache and the shared answers, so both must exist before this
  // line.
  s->env_ = ViewEnv{cfg.RPC, cfg.Index, s->live_.get(), cfg.Syncer, s->shared_.get()};
  s->static_ = &ExplorerWeb();
  // A missing stylesheet fails the start, rather than leaving every page unstyled later.
  if (!s->static_->Find("static/app.css")) return base::Fail("server: static files missing");
  s->addPages();
  s->addAPI();
  return s;
}

// The address is parsed and printed again, so different spellings of one address share a bucket.
// X-Forwarded-For is read only with TrustProxy set; if its last entry is not an address, the
// connection's own peer address is used.
std::string Server::clientIP(const http::Request& req) const {
  auto keyOf = [](const std::string& host) -> std::optional<std::string> {
    in6_addr a6{};
    in_addr a4{};
    char buf[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
      inet_ntop(AF_INET, &a4, buf, sizeof buf);
      return std::string(buf);
    }
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      // An IPv4-mapped address is its IPv4 address; any other IPv6 client
      // is keyed by its /64, the block one subscriber usually holds.
      if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        std::memcpy(&a4, a6.s6_addr + 12, 4);
        inet_ntop(AF_INET, &a4, buf, sizeof buf);
        return std::string(buf);
      }
      // Clears the lower 64 bits: 2001:db8:1:2:a:b:c:d becomes 2001:db8:1:2::/64.
      std::memset(a6.s6_addr + 8, 0, 8);
      inet_ntop(AF_INET6, &a6, buf, sizeof buf);
      return std::string(buf) + "/64";
    }
    return std::nullopt;
  };
  if (cfg_.TrustProxy) {
    if (auto xff = req.Get("X-Forwarded-For"); xff && !xff->empty()) {
      // The right-most entry is the one the trusted proxy appended; the
      // entries before it are whatever the client sent.
      std::string_view v = *xff;
      size_t comma = v.rfind(',');
      std::string last(comma == std::string_view::npos ? v : v.substr(comma + 1));
      size_t b = last.find_first_not_of(" \t"), e = last.find_last_not_of(" \t");
      if (b != std::string::npos) {
        last = last.substr(b, e - b + 1);
        if (auto k = keyOf(last)) return *k;
      }
    }
  }
  auto hp = http::SplitHostPort(req.remote);
  if (!hp) return req.remote;
  if (auto k = keyOf(hp->first)) return *k;
  return hp->first;
}

// A value that cannot be serialised is sent as null, and text that cannot be indented is sent
// compact, so the caller always gets a body.
std::string Server::jsonText(const json::Node& v) {
  auto compact = v.ToJSON();
  std::string c = compact ? *compact : "null";
  std::string esc;
  esc.reserve(c.size() + 16);
  // These bytes occur only inside strings in JSON text.
  for (char ch : c) {
    if (ch == '<') esc += "\\u003c";
    else if (ch == '>') esc += "\\u003e";
    else if (ch == '&') esc += "\\u0026";
    else esc.push_back(ch);
  }
  auto ind = json::Indent(esc);
  return (ind ? *ind : esc) + "\n";
}

void Server::writeJSON(http::Response& w, int status, const json::Node& v) {
  w.Set("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body = jsonText(v);
}

void Server::ServeHTTP(const http::Request& req, http::Response& w) {
  securityHeaders(w);
  try {
    // A plus sign in a path stays a plus. Decoding comes before routing, so "%2F" separates
    // segments just as a plain slash does.
    std::string path = queryUnescape(req.path, false);
    if (req.query.size() > kMaxQuery || path.size() > kMaxPath) {
      plainError(w, 414, "request too long");
      return;
    }
    // A HEAD answer is the GET answer; the HTTP server sends its fields and
    // length without the body.
    route(req, w, path);
  } catch (const std::exception& e) {
    std::ostringstream st;
    st << boost::stacktrace::stacktrace();
    log(base::Sprintf("panic serving %s: %v\n%s", req.path, e.what(), st.str()));
    // The handler may have filled in part of the answer before it threw. Everything is dropped,
    // which also removes the security headers, so they are set again.
    w.fields.clear();
    w.body.clear();
    securityHeaders(w);
    plainError(w, 500, "internal error");
  } catch (...) {
    std::ostringstream st;
    st << boost::stacktrace::stacktrace();
    log(base::Sprintf("panic serving %s: %v\n%s", req.path, "unknown exception", st.str()));
    w.fields.clear();
    w.body.clear();
    securityHeaders(w);
    plainError(w, 500, "internal error");
  }
}

// The fixed paths are tried before the table, and neither they nor static files pass a limiter. In
// the table the first route that fits wins, so the order of registration matters where a wildcard
// and a literal could both match.
void Server::route(const http::Request& req, http::Response& w, const std::string& path) {
  bool get = req.method == "GET" || req.method == "HEAD";
  if (get && (path == "/static/" || path.starts_with("/static/"))) {
    serveStatic(path.substr(8), w);
    return;
  }
  if (get && path == "/healthz") {
    w.status = 200;
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.body = "ok\n";
    return;
  }
  if (get && (path == "/api" || path == "/static")) {
    w.status = 301;
    w.Set("Location", path + "/" + (req.query.empty() ? "" : "?" + req.query));
    w.Set("Content-Type", "text/html; charset=utf-8");
    w.body = "<a href=\"" + path + "/\">Moved Permanently</a>.\n\n";
    return;
  }
  if (get && !path.empty() && path[0] == '/') {
    auto parts = split(path);
    for (const Route& r : routes_) {
      if (r.parts.size() != parts.size()) continue;
      std::vector<std::string> args;
      bool ok = true;
      for (size_t i = 0; i < parts.size() && ok; ++i) {
        if (r.parts[i] == "{}") {
          // A wildcard needs a non-empty segment, so a path that ends in a slash does not reach a
          // handler with an empty argument.
          ok = !parts[i].empty();
          args.push_back(parts[i]);
        } else {
          ok = r.parts[i] == parts[i];
        }
      }
      if (!ok) continue;
      if (r.page) page(r.page, req, w, args);
      else api(r.api, req, w, args);
      return;
    }
  }
  // Unknown paths and methods other than GET and HEAD end here. Going through page gives them the
  // normal error layout and charges them to the page limiter.
  page([](const http::Request&, http::Response&, const Context&, const std::vector<std::string>&)
           -> base::Status { return base::Fail(errNotFound("page not found")); },
       req, w, {});
}

// An empty name lists the embedded files; any other name is looked up among them and never on
// disk.
void Server::serveStatic(const std::string& name, http::Response& w) {
  w.Set("Cache-Control", "public, max-age=3600");
  if (name.empty()) {
    w.status = 200;
    w.Set("Content-Type", "text/html; charset=utf-8");
    std::string body = "<pre>\n";
    for (const auto& f : static_->Files())
      if (f.path.starts_with("static/")) {
        std::string n(f.path.substr(7));
        body += "<a href=\"" + href(n).str() + "\">" + text(n).str() + "</a>\n";
      }
    w.body = body + "</pre>\n";
    return;
  }
  const embed::File* f = static_->Find("static/" + name);
  if (f == nullptr) {
    plainError(w, 404, "404 page not found");
    return;
  }
  w.status = 200;
  w.Set("Content-Type", contentType(name));
  w.body = std::string(f->data);
}

// On success the handler has already written the answer. On failure only codes of 500 and above
// are logged, and the client gets errCode's message rather than the log text. The error page runs
// under the same context, with whatever is left of its deadline.
void Server::page(const PageHandler& h, const http::Request& req, http::Response& w,
                  const std::vector<std::string>& args) {
  if (!pageLim_->allow(clientIP(req))) {
    w.Set("Retry-After", "2");
    plainError(w, 429, "too many requests");
    return;
  }
  Context ctx = Context::Background().WithTimeout(cfg_.RPCTimeout);
  auto s = h(req, w, ctx, args);
  if (s) return;
  auto [code, msg] = errCode(s.error());
  if (code >= 500) log(base::Sprintf("%s %s: %s", req.method, req.path, logText(s.error())));
  renderCode(w, ctx, code, "error", "Error", [&, code = code, msg = msg] { return renderError(code, msg); });
}

void Server::api(const APIHandler& h, const http::Request& req, http::Response& w,
                 const std::vector<std::string>& args) {
  // Set before the limiter, so scripts on other origins can read the 429 answer and the errors
  // too.
  w.Set("Access-Control-Allow-Origin", "*");
  if (!apiLim_->allow(clientIP(req))) {
    w.Set("Retry-After", "1");
    writeJSON(w, 429, json::Node::Map().Set("error", json::Node::String("rate limit exceeded")));
    return;
  }
  Context ctx = Context::Background().WithTimeout(cfg_.RPCTimeout);
  auto r = h(req, ctx, args);
  if (!r) {
    auto [code, msg] = errCode(r.error());
    if (code >= 500) log(base::Sprintf("%s %s: %s", req.method, req.path, logText(r.error())));
    writeJSON(w, code, json::Node::Map().Set("error", json::Node::String(msg)));
    return;
  }
  if (auto* t = std::get_if<plainText>(&*r)) {
    w.status = 200;
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.Set("Cache-Control", "public, max-age=30");
    w.body = t->text;
    return;
  }
  w.Set("Cache-Control", "public, max-age=5");
  writeJSON(w, 200, std::get<json::Node>(*r));
}

// The frame data and the content are rendered in full before the status and body are set, so an
// exception on the way cannot leave half a page.
void Server::renderCode(http::Response& w, const Context& ctx, int status, std::string_view page,
                        std::string title, const std::function<Html()>& content) {
  try {
    auto live = live_->Get(ctx);
    pageData p;
    p.Title = std::move(title);
    p.Chain = live->Chain;
    p.Nav = std::string(page);
    p.Tip = cfg_.Index->Height();
    p.DeepAlerts = live->DeepAlerts();
    // Without a syncer the page reports itself as not synced.
    p.Synced = cfg_.Syncer ? cfg_.Syncer->Status().Synced : false;
    Html body = renderLayout(p, content());
    w.status = status;
    w.Set("Content-Type", "text/html; charset=utf-8");
    w.Set("Cache-Control", "no-cache");
    w.body = body.take();
  } catch (const std::exception& e) {
    log(base::Sprintf("template %s: %v", page, e.what()));
    w.body.clear();
    plainError(w, 500, "internal error");
  }
}

}  // namespace quarlex::explorer
