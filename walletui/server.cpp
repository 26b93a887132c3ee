/*
 * Serves the wallet's web interface and its JSON API from a loopback address. Each request goes
 * through guard(), which sets the security headers, checks Host, Origin and session, and passes it
 * on to the session exchange, the API or the embedded files. LaunchURL makes a one-time token, and
 * a POST to /api/session trades it for the session token that the other API paths demand. New
 * binds the port, Serve starts the work and blocks until Close. API requests stamp lastSeen_, from
 * which idleWatch decides when to ask for a quit; that request only signals and logs, it does not
 * close the server.
 */
#include "walletui/server.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
#include <exception>

#include "internal/base/format.h"
#include "internal/base/hex.h"
#include "internal/embed/embed.h"

namespace quarlex::embed {
const FS& walletui_web();
}

namespace quarlex::walletui {
namespace {

// Marks the bottom of the error chains built by invalid(); validationCode and validationMessage
// recognise an input error by finding it.
const base::Error kValidation = base::Error::Fixed("walletui: invalid request");

// Used twice: as the listener's body limit and again in decodeBody, which also covers requests
// that arrive through Handler().
constexpr size_t kMaxBody = 65536;
// What is not listed falls back to 'none'. Inline scripts and styles are not allowed either, so
// the pages must load both from files of this origin.
constexpr std::string_view kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The time taken does not tell where the first difference lies. The sizes must be compared first,
// because CRYPTO_memcmp reads a.size() bytes from both sides.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The end of the first JSON object of the text (one past its closing
// brace), or npos when the text does not begin with a complete object.
size_t firstObjectEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i >= s.size() || s[i] != '{') return std::string_view::npos;
  // One counter serves braces and brackets, without checking that they match: "{]" counts as
  // complete, and the parser in decodeBody has to refuse it. Brackets inside strings do not count,
  // so {"a":"}"} ends at 9, not at 7.
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// True for a plain integer that fits int64_t: "-3" passes, while "1.0", "1e3" and
// 9223372036854775808 (one above the maximum) do not.
bool isIntegerLiteral(std::string_view t) {
  if (t.find_first_of(".eE") != std::string_view::npos) return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size();
}

bool loopbackLiteral(const std::string& host) {
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Goes by the text from the last dot: "app.min.js" gives ".js", and a path without a dot gets the
// general binary type. Because guard() sends nosniff, browsers refuse a script or style with the
// wrong type, so a new kind of file needs its own entry here.
std::string_view contentType(std::string_view path) {
  auto ext = path.substr(path.rfind('.') == std::string_view::npos ? path.size() : path.rfind('.'));
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Plain integers let lastSeen_ be an atomic; there 0 stands for "no request yet".
int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- helpers ----

base::Error invalid(std::string_view code, std::string_view message) {
  // The code rides in front of the message on a hidden inner layer; the
  // error's own text is the message.
  base::Error inner = base::Error::Wrap(std::string(code), kValidation);
  // invalid("bad_request", "malformed JSON body") gives a chain of three: the message, then
  // "bad_request", then kValidation.
  return base::Error::Wrap(std::string(message), inner);
}

// Returns the text of the layer directly above kValidation. The walk down the chain finds it even
// when callers have wrapped the error further.
std::optional<std::string> validationCode(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Unwrap()) {
    const base::Error* cause = e->Unwrap();
    if (cause != nullptr && *cause == kValidation) return e->Message();
  }
  return std::nullopt;
}

// The message of the outermost input-error layer.
static std::string validationMessage(const base::Error& err) {
  // Looks two layers ahead, since the message sits one layer above the code. Text wrapped around
  // it later is left out of the answer.
  for (const base::Error* e = &err; e != nullptr; e = e->Unwrap()) {
    const base::Error* cause = e->Unwrap();
    if (cause != nullptr && cause->Unwrap() != nullptr && *cause->Unwrap() == kValidation) return e->Message();
  }
  return err.Message();
}

// Several codes may share a name, and unknown ones become "rpc"; fail() sends the number as well,
// so nothing is lost.
std::string rpcErrName(int64_t code) {
  switch (code) {
    case -32601: return "not_available";
    case -26: case -25: return "rejected";
    case -15: return "wrong_enc_state";
    case -14: return "wrong_passphrase";
    case -13: return "wallet_locked";
    case -12: return "keypool_empty";
    case -8: return "invalid_parameter";
    case -6: return "insufficient_funds";
    case -5: return "invalid_address";
    case -4: return "wallet_error";
    default: return "rpc";
  }
}

void writeJSON(http::Response& w, int status, const json::Node& v) {
  json::Writer jw(256);
  v.Write(jw);
  std::string body;
  const std::string& s = jw.Str();
  body.reserve(s.size() + 1);
  // "<", ">" and "&" only occur inside strings in compact JSON, so they can
  // be escaped wherever they stand.
  for (char c : s) {
    if (c == '<') body += "\\u003c";
    else if (c == '>') body += "\\u003e";
    else if (c == '&') body += "\\u0026";
    else body += c;
  }
  body += '\n';
  w.status = status;
  w.Set("Content-Type", "application/json; charset=utf-8");
  w.body = std::move(body);
}

static void errBody(http::Response& w, int status, std::string_view code, std::string_view message,
                    int64_t rpccode) {
  json::Node e = json::Node::Record();
  e.Set("code", json::Node::String(std::string(code)));
  e.Set("message", json::Node::String(std::string(message)));
  // Zero stands for "no node error", so the member appears only when the node itself answered with
  // a code.
  if (rpccode != 0) e.Set("rpccode", json::Node::Int(rpccode));
  json::Node root = json::Node::Record();
  root.Set("error", std::move(e));
  writeJSON(w, status, root);
}

void jsonErr(http::Response& w, int status, std::string_view code, std::string_view message) {
  errBody(w, status, code, message, 0);
}

// The first match decides, with input errors ahead of node errors. A node error -13, for instance,
// becomes status 400 with code "wallet_locked" and rpccode -13, while -32601 becomes 501. What
// matches nothing ends as 500.
void fail(http::Response& w, const base::Error& err) {
  if (auto code = validationCode(err)) return errBody(w, 400, *code, validationMessage(err), 0);
  if (err.Is(ErrNodeUnreachable)) return errBody(w, 503, "node_down", "quarlexd does not answer", 0);
  if (err.Is(ErrNodeRefused)) return errBody(w, 502, "node_auth", err.Message(), 0);
  if (auto r = AsRPCError(err)) return errBody(w, r->Code == -32601 ? 501 : 400, rpcErrName(r->Code), r->Message, r->Code);
  if (err.Is(context::ErrDeadlineExceeded) || err.Is(context::ErrCanceled))
    return errBody(w, 504, "timeout", "the node took too long to answer", 0);
  errBody(w, 500, "internal", err.Message(), 0);
}

// Checks the body against the listed fields; every kind of failure gives the same bad_request
// error. Listed fields are not required to be present, so callers must test for each one they
// need.
base::Result<json::Document> decodeBody(const http::Request& r, std::initializer_list<BodyField> fields,
                                        bool ignoreUnknown) {
  static const base::Error kBad = invalid("bad_request", "malformed JSON body");
  if (r.body_too_large || r.body.size() > kMaxBody) return base::Fail(kBad);
  // Only the first object is parsed, and text after it is ignored.
  size_t end = firstObjectEnd(r.body);
  if (end == std::string_view::npos) return base::Fail(kBad);
  auto doc = json::Parse(std::string_view(r.body).substr(0, end));
  if (!doc || !doc->Root().IsObject()) return base::Fail(kBad);
  for (const auto& m : doc->Root().Members()) {
    const BodyField* f = nullptr;
    for (const auto& bf : fields)
      if (bf.name == m.key) f = &bf;
    if (f == nullptr) {
      if (ignoreUnknown) continue;
      return base::Fail(kBad);
    }
    const json::Value& v = m.value;
    // A null passes for every kind, so a caller must also check the type of a member it finds.
    if (v.IsNull()) continue;
    bool ok = true;
    switch (f->kind) {
      case FieldKind::String: ok = v.IsString(); break;
      case FieldKind::Bool: ok = v.IsBool(); break;
      case FieldKind::Int: ok = v.IsNumber() && isIntegerLiteral(v.Text()); break;
      case FieldKind::Number: ok = v.IsNumber(); break;
      case FieldKind::Any: break;
    }
    if (!ok) return base::Fail(kBad);
  }
  return doc;
}

std::string randToken() {
  uint8_t b[32];
  // There is no weaker fallback: without secure random bytes the program stops. The 32 bytes
  // become 64 hex digits, which need no escaping in a URL.
  if (RAND_bytes(b, sizeof b) != 1) base::Panic("walletui: secure random source failed");
  return base::HexEncode(base::ByteView(b, sizeof b));
}

// ---- server ----

base::Result<std::unique_ptr<Server>> Server::New(Config cfg) {
  if (cfg.Network.empty()) cfg.Network = "mainnet";
  if (!cfg.RPC) return base::Fail("walletui: no RPC client");
  if (cfg.Listen.empty()) cfg.Listen = "127.0.0.1:0";
  // Unset or negative durations get defaults here, so idleWatch never spins on a zero tick.
  // IdleTimeout gets none: zero or less leaves the idle watch off.
  if (cfg.LaunchTTL < std::chrono::nanoseconds(1)) cfg.LaunchTTL = std::chrono::minutes(10);
  if (cfg.IdleTick <= std::chrono::nanoseconds(0)) cfg.IdleTick = std::chrono::seconds(15);
  if (cfg.RPCTimeout <= std::chrono::nanoseconds(0)) cfg.RPCTimeout = std::chrono::seconds(20);
  if (!cfg.Shell) cfg.Shell = platform::NewShell();

  auto hp = http::SplitHostPort(cfg.Listen);
  if (!hp) return base::Fail(hp.error());
  // Checked before a socket is opened, so a refused address is never bound.
  if (!loopbackLiteral(hp->first))
    return base::Fail(base::Sprintf("walletui: refusing to listen on %s: only a loopback address is allowed", cfg.Listen));

  std::unique_ptr<Server> s(new Server());
  s->cfg_ = std::move(cfg);
  auto [ctx, cancel] = Context::Background().WithCancel();
  s->ctx_ = ctx;
  s->cancelCtx_ = cancel;
  // One token for the whole life of the server, shared by all windows. It is set before the
  // listener exists because guard() compares against it.
  s->session_ = randToken();
  s->sh_->runNodePref = s->cfg_.RunNodePref;
  s->quit_->log = s->cfg_.Log;

  http::Limits lim;
  lim.max_header_bytes = 65536;
  lim.max_body_bytes = kMaxBody;
  lim.header_timeout = std::chrono::seconds(10);
  lim.request_timeout = std::chrono::seconds(30);
  lim.idle_timeout = std::chrono::seconds(120);
  // A year amounts to no write limit, while the time for reading a request stays bounded.
  lim.write_timeout = std::chrono::hours(24 * 365);
  // The handler keeps this raw pointer. It stays valid because the object lives on the heap, where
  // moving the unique_ptr does not move it, and because the destructor shuts the listener down
  // first.
  Server* self = s.get();
  auto srv = http::Server::Listen(s->cfg_.Listen, [self](const http::Request& r, http::Response& w) { self->guard(r, w); },
                                  lim);
  if (!srv) return base::Fail(srv.error());
  s->srv_ = std::move(*srv);
  // Read back from the socket, because port 0 lets the system choose. Origin() and hostOK() need
  // the real number.
  auto bound = http::SplitHostPort(s->srv_->Addr());
  if (!bound) return base::Fail(bound.error());
  s->port_ = bound->second;
  // A URL and a Host header write an IPv6 address in brackets: "::1" becomes "[::1]".
  s->boundHost_ = bound->first.find(':') != std::string::npos ? "[" + bound->first + "]" : bound->first;
  return s;
}

Server::~Server() {
  (void)Close();
  // Close has cancelled ctx_, which ends the wait in idleWatch, so the join returns. Destroying a
  // thread that is still joinable would terminate the process.
  if (idle_.joinable()) idle_.join();
}

std::string Server::Origin() const { return "http://" + boundHost_ + ":" + std::to_string(port_); }

// Launch expiry and idle time both use this clock, so a clock given in the configuration governs
// them together.
std::chrono::system_clock::time_point Server::now() const {
  return cfg_.Now ? cfg_.Now() : std::chrono::system_clock::now();
}

void Server::logf(std::string_view line) const {
  if (cfg_.Log) cfg_.Log(line);
}

// Each call makes a new token, and several may be outstanding at once. The fragment is appended as
// it is, so the caller must pass it already encoded.
std::string Server::LaunchURL(std::string_view fragment) {
  std::string tok = randToken();
  auto t = now();
  {
    std::lock_guard lk(sh_->mu);
    // Expired tokens are cleared out here, so unused links do not pile up. erase returns the next
    // position, since the erased iterator is no longer valid.
    for (auto it = sh_->launch.begin(); it != sh_->launch.end();) {
      if (it->second < t) it = sh_->launch.erase(it);
      else ++it;
    }
    sh_->launch[tok] = t + std::chrono::duration_cast<std::chrono::system_clock::duration>(cfg_.LaunchTTL);
  }
  std::string url = Origin() + "/?k=" + tok;
  if (!fragment.empty()) {
    url += '#';
    url += fragment;
  }
  return url;
}

base::Status Server::Serve() {
  {
    // The check and the start share one lock with Close, so a Close cannot slip in between them
    // and leave a listener running.
    std::lock_guard lk(closeMu_);
    if (closed_.Closed()) return base::Ok();
    serving_ = true;
    if (cfg_.IdleTimeout > std::chrono::nanoseconds(0)) idle_ = std::thread([this] { idleWatch(); });
    srv_->Start();
  }
  // Waits without the lock; holding it would keep Close from ever setting this event.
  closed_.Wait();
  return base::Ok();
}

base::Status Server::Close() {
  std::lock_guard lk(closeMu_);
  if (closed_.Closed()) return base::Ok();
  // Cancelled before the shutdown, so that work waiting on this context can end within the 3 s.
  if (cancelCtx_) cancelCtx_();
  bool clean = srv_ ? srv_->Shutdown(std::chrono::seconds(3)) : true;
  // Set even when requests are still running, or Serve would never return. A later Close then
  // returns Ok, so only the first one reports the failure.
  closed_.Close();
  if (!clean) return base::Fail("walletui: shutdown: requests still running after 3s");
  return base::Ok();
}

void Server::quitWith(const std::shared_ptr<quitState>& q, std::string_view reason) {
  // Close is once-only; only the first call logs.
  static std::mutex quitMu;
  std::lock_guard lk(quitMu);
  if (q->ev.Closed()) return;
  // Logged before the event is set, so whoever waits on it finds the reason already written.
  if (q->log) q->log("quit: " + std::string(reason));
  q->ev.Close();
}

void Server::requestQuit(std::string_view reason) { quitWith(quit_, reason); }

void Server::idleWatch() {
  while (true) {
    if (ctx_.Wait(cfg_.IdleTick)) return;
    if (quit_->ev.Closed()) return;
    int64_t seen = lastSeen_.load();
    // Until a first session or API request the value is 0 and the server does not time out. The
    // gap is looked at once per tick: with a 60 s timeout and a 15 s tick, the quit can come up to
    // about 15 s late.
    if (seen != 0 && unixNanos(now()) - seen > cfg_.IdleTimeout.count()) {
      requestQuit("no window has been open for " + FormatDuration(cfg_.IdleTimeout));
      return;
    }
  }
}

addrBook& Server::book() {
  // Loaded at the first use; threads that arrive meanwhile wait until the load is done.
  std::call_once(bookOnce_, [this] { addrs_ = addrBook::loadAddrBook(cfg_.AddrBook); });
  return *addrs_;
}

// Compares the whole header, port included: on port 5000 "localhost:5000" passes, while
// "localhost" and "example.com:5000" do not. A foreign name that resolves to this machine is
// refused too, since the browser sends that name.
bool Server::hostOK(std::string_view host) const {
  std::string p = ":";
  p += std::to_string(port_);
  return host == "127.0.0.1" + p || host == "localhost" + p || host == "[::1]" + p || host == boundHost_ + p;
}

bool Server::originOK(std::string_view origin) const {
  return origin.starts_with("http://") && hostOK(origin.substr(7));
}

http::Handler Server::Handler() {
  // Captures this, so the handler must not outlive the server.
  return [this](const http::Request& r, http::Response& w) { guard(r, w); };
}

void Server::guard(const http::Request& r, http::Response& w) {
  // Set before the first check, so that refusals carry these headers too.
  w.Set("Content-Security-Policy", kCSP);
  w.Set("X-Content-Type-Options", "nosniff");
  w.Set("X-Frame-Options", "DENY");
  w.Set("Referrer-Policy", "no-referrer");
  w.Set("Cross-Origin-Opener-Policy", "same-origin");
  w.Set("Cross-Origin-Resource-Policy", "same-origin");
  w.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()");

  auto host = r.Get("Host");
  if (!host || !hostOK(*host)) return jsonErr(w, 403, "bad_host", "unexpected Host header");
  auto site = r.Get("Sec-Fetch-Site");
  // Clients that do not send the header pass. "none" is what a browser sends when the user opens
  // an address directly, as with a launch link.
  if (site && !site->empty() && *site != "same-origin" && *site != "none")
    return jsonErr(w, 403, "cross_site", "cross-site request refused");
  auto origin = r.Get("Origin");
  // A missing Origin is accepted here because browsers omit it on ordinary page loads; the POST
  // branch below insists on it.
  if (origin && !origin->empty() && !originOK(*origin))
    return jsonErr(w, 403, "bad_origin", "cross-origin request refused");

  if (r.path.starts_with("/api/")) {
    w.Set("Cache-Control", "no-store");
    if (r.method == "POST") {
      if (!origin || !originOK(*origin)) return jsonErr(w, 403, "bad_origin", "missing or foreign Origin header");
      // A prefix test, so "application/json; charset=utf-8" passes. A plain HTML form cannot send
      // this type.
      auto ct = r.Get("Content-Type");
      if (!ct || !ct->starts_with("application/json")) return jsonErr(w, 415, "content_type", "JSON body required");
    }
    if (r.method != "POST" && r.method != "GET") return jsonErr(w, 405, "method", "method not allowed");
    // Must come before the token check: the caller has no session token yet and gets it here.
    if (r.path == "/api/session") return handleSession(r, w);
    auto tok = r.Get("X-Quarlex-Session");
    if (!tok || !constantTimeEqual(*tok, session_))
      return jsonErr(w, 401, "auth", "missing or invalid session token");
    // Stamped only after the token check, so refused requests and static files do not keep an idle
    // server alive.
    lastSeen_.store(unixNanos(now()));
    // An exception ends only this request: its text goes to the log and the client gets a general
    // message.
    try {
      api(r, w);
    } catch (const std::exception& e) {
      logf("api " + r.path + ": panic: " + e.what());
      return jsonErr(w, 500, "internal", "internal error");
    } catch (...) {
      logf("api " + r.path + ": panic: unknown fault");
      return jsonErr(w, 500, "internal", "internal error");
    }
    return;
  }

  if (r.method != "GET" && r.method != "HEAD") return jsonErr(w, 405, "method", "method not allowed");
  serveStatic(r, w);
}

void Server::handleSession(const http::Request& r, http::Response& w) {
  if (r.method != "POST") return jsonErr(w, 405, "method", "POST required");
  auto doc = decodeBody(r, {{"launch", FieldKind::String}}, true);
  const json::Value* k = doc ? doc->Root().Find("launch") : nullptr;
  // Null is caught by the type test, since decodeBody lets it through for every field.
  if (!doc || k == nullptr || !k->IsString() || k->Text().empty())
    return jsonErr(w, 400, "bad_request", "launch token required");
  const std::string& presented = k->Text();
  bool valid = false;
  auto t = now();
  {
    std::lock_guard lk(sh_->mu);
    // Scans the entries with CRYPTO_memcmp instead of a map lookup, whose ordering comparison
    // stops at the first difference.
    for (auto it = sh_->launch.begin(); it != sh_->launch.end(); ++it) {
      if (it->first.size() != presented.size()) continue;
      if (CRYPTO_memcmp(it->first.data(), presented.data(), presented.size()) != 0) continue;
      // The token is erased whether or not it is still valid, and under the lock, so two requests
      // at the same moment cannot both use it. At the exact expiry time it no longer counts.
      valid = t < it->second;
      sh_->launch.erase(it);
      break;
    }
  }
  if (valid) {
    // Starts the idle clock even if no API request follows.
    lastSeen_.store(unixNanos(t));
    json::Node n = json::Node::Record();
    n.Set("session", json::Node::String(session_));
    return writeJSON(w, 200, n);
  }
  // Slows down repeated failed tries. The lock is already released, so a good launch is not held
  // up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  jsonErr(w, 401, "launch_used", "this launch link was already used or has expired: start Quarlex Wallet again");
}

void Server::serveStatic(const http::Request& r, http::Response& w) {
  // The start page is never stored by the browser. Other files may be stored but must be checked
  // with the server before reuse.
  w.Set("Cache-Control", r.path == "/" || r.path == "/index.html" ? "no-store" : "no-cache");
  // "/" becomes "index.html" and "/app.js" becomes "app.js". The name is looked up in the embedded
  // set, not on disk.
  std::string_view p = r.path == "/" ? "index.html" : std::string_view(r.path).substr(1);
  const embed::File* f = embed::walletui_web().Find(p);
  if (f == nullptr) {
    w.status = 404;
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.body = "404 page not found\n";
    return;
  }
  w.status = 200;
  w.Set("Content-Type", contentType(f->path));
  // HEAD gets the same status and type as GET, without the data.
  if (r.method != "HEAD") w.body.assign(f->data);
}

}  // namespace quarlex::walletui
