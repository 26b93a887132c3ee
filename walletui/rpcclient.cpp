/*
 * Sends JSON-RPC calls to the node over HTTP and turns each reply into a parsed result or an
 * error. Call and CallLong differ only in their time limit; both run call(), which gets
 * credentials, borrows a connection, sends the request and judges the reply. A 401 on cookie
 * credentials leads to one more round with the cookie file read again. The cookie cache and the
 * connection pool have separate mutexes, and neither is held during an exchange, so parallel calls
 * do not wait for each other's network traffic.
 */
#include "walletui/rpcclient.h"

#include <charconv>
#include <tuple>

#include "internal/base/format.h"
#include "internal/http/client.h"
#include "internal/platform/platform.h"

namespace quarlex::walletui {
namespace {

// Limits the connections kept for reuse, not those in use: with eight idle, a ninth that comes
// back is dropped.
constexpr size_t kMaxIdle = 8;

}  // namespace

std::string CookieFile(std::string_view dataDir) { return platform::JoinPath(dataDir, ".cookie"); }

RPCClient::RPCClient(std::string url, std::string user, std::string pass, std::string cookiePath)
    : url_(std::move(url)), user_(std::move(user)), pass_(std::move(pass)), cookiePath_(std::move(cookiePath)) {
  // "http://host:port/path"
  std::string_view rest = url_;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  if (slash != std::string_view::npos) target_ = std::string(rest.substr(slash));
  size_t colon = hostport.rfind(':');
  // A ']' after the last colon means that the colon belongs to an IPv6 address: "[::1]" is all
  // host and gets port 80, while "[::1]:9000" is split at its last colon.
  if (colon != std::string_view::npos && hostport.find(']', colon) == std::string_view::npos) {
    host_ = std::string(hostport.substr(0, colon));
    std::string_view p = hostport.substr(colon + 1);
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The whole text must be a number of at most 65535; otherwise port_ stays 0.
    if (ec == std::errc() && ptr == p.data() + p.size() && v <= 65535) port_ = static_cast<uint16_t>(v);
  } else {
    host_ = std::string(hostport);
    port_ = 80;
  }
}

RPCClient::~RPCClient() = default;

std::string RPCClient::requestBody(std::string_view method, const std::vector<json::Node>& params) {
  json::Writer w(128);
  w.StartObject();
  w.Key("id");
  w.String("quarlex-wallet");
  w.Key("jsonrpc");
  w.String("1.0");
  w.Key("method");
  w.String(method);
  w.Key("params");
  w.StartArray();
  for (const auto& p : params) p.Write(w);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::unique_ptr<http::Client> RPCClient::takeConn() {
  {
    std::lock_guard lk(poolMu_);
    if (!idle_.empty()) {
      // The connection returned last is taken first, so it is the one that has been idle for the
      // shortest time.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  http::ClientOptions opt;
  // Only the client's default; call() passes its own timeout with each exchange.
  opt.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit);
  opt.max_body = kMaxReply;
  return std::make_unique<http::Client>(host_, port_, opt);
}

void RPCClient::putConn(std::unique_ptr<http::Client> c) {
  std::lock_guard lk(poolMu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
}

base::Result<RPCClient::credentials> RPCClient::creds(bool force) {
  // These two are not changed after construction, so they need no lock. With a configured user the
  // cookie file is never read.
  if (!user_.empty()) return credentials{user_, pass_};
  // Held across the file read, so that no caller sees the user of one cookie with the password of
  // another.
  std::lock_guard lk(mu_);
  if (!force && !cookieUser_.empty()) return credentials{cookieUser_, cookiePass_};
  auto content = platform::ReadFile(cookiePath_);
  if (!content) {
    // The system's reason without the path.
    std::string why = content.error().Message();
    if (size_t p = why.rfind(": "); p != std::string::npos) why = why.substr(p + 2);
    // Wrapping keeps the fixed error findable with Is, by which fail() in the server picks its
    // answer.
    return base::Fail(base::Errorf("%w (no cookie file: %s)", ErrNodeUnreachable, why));
  }
  auto cookie = http::ParseCookie(*content);
  if (!cookie) return base::Fail(base::Errorf("%w: malformed cookie file", ErrNodeRefused));
  // Replaced only after a good parse: a failed read leaves the cached pair as it was.
  std::tie(cookieUser_, cookiePass_) = std::move(*cookie);
  return credentials{cookieUser_, cookiePass_};
}

base::Status RPCClient::Call(const Context& ctx, std::string_view method, const std::vector<json::Node>& params,
                             json::Document* result) {
  return call(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(kCallLimit), method, params, result);
}

base::Status RPCClient::CallLong(const Context& ctx, std::string_view method,
                                 const std::vector<json::Node>& params, json::Document* result) {
  return call(ctx, std::chrono::duration_cast<std::chrono::milliseconds>(kLongLimit), method, params, result);
}

base::Status RPCClient::call(const Context& ctx, std::chrono::milliseconds limit, std::string_view method,
                             const std::vector<json::Node>& params, json::Document* result) {
  const std::string body = requestBody(method, params);
  bool force = false;
  // Runs at most twice. The limit holds for each round, so a call with a retry can take up to
  // twice the limit when the context has no deadline.
  for (;;) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    auto cr = creds(force);
    if (!cr) return base::Fail(cr.error());

    // The exchange may take the client's limit or what is left of the
    // caller's deadline, whichever is shorter.
    auto timeout = limit;
    const auto dl = ctx.Deadline();
    bool boundByCaller = false;
    if (dl) {
      // Rounded up, so 0.4 ms left becomes 1 ms, not zero. With a limit of 30 s and 2.5 s left,
      // the timeout is 2500 ms and the caller's deadline is the one that binds.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now());
      if (left < timeout) {
        timeout = std::max(left, std::chrono::milliseconds(1));
        boundByCaller = true;
      }
    }
    std::vector<http::Field> fields = {{"Authorization", http::BasicAuthValue(cr->user, cr->pass)},
                                       {"Content-Type", "application/json"}};
    auto conn = takeConn();
    auto resp = conn->Do("POST", target_, fields, body, timeout);
    if (!resp) {
      // A broken connection is not put back. A failure at the caller's
      // deadline is the caller's time-out, whatever the transport says.
      if (auto e = ctx.Err()) return base::Fail(*e);
      // The transport may give up slightly before the context expires. A failure 20 ms before the
      // deadline counts as the caller's time-out; one with 2 s left does not.
      if (boundByCaller && Context::Clock::now() + std::chrono::milliseconds(50) >= *dl)
        return base::Fail(context::ErrDeadlineExceeded);
      if (resp.error().Is(http::ErrBodyTooLarge)) {
        // The transport read the status before it gave up on the body.
        int64_t status = 0;
        // Takes the first nonzero code in the error chain; without one the message says HTTP 0.
        for (const base::Error* e = &resp.error(); e != nullptr && status == 0; e = e->Unwrap())
          if (auto c = e->Code()) status = *c;
        return base::Fail(base::Sprintf("node answered HTTP %d with a non JSON-RPC body", status));
      }
      return base::Fail(base::Errorf("%w: %v", ErrNodeUnreachable, resp.error()));
    }
    // The exchange is complete whatever the reply says, so the connection is reusable even after a
    // 401 or an error answer.
    putConn(std::move(conn));
    // A reply cut at the cap is no JSON-RPC reply (also checked here in case
    // the transport delivered more).
    if (resp->body.size() > kMaxReply)
      return base::Fail(base::Sprintf("node answered HTTP %d with a non JSON-RPC body", resp->status));

    if (resp->status == 401) {
      // Reading the cookie again cannot help a configured pair, and force means that a freshly
      // read cookie was refused too.
      if (!user_.empty() || force) return base::Fail(ErrNodeRefused);
      force = true;
      continue;
    }

    auto doc = json::Parse(resp->body);
    const json::Value* err = nullptr;
    const json::Value* res = nullptr;
    if (doc && doc->Root().IsObject()) {
      err = doc->Root().Find("error");
      res = doc->Root().Find("result");
    }
    // The error member may be absent, null, or an object with a numeric code and an optional text
    // message. The HTTP status is not part of the test, so an error answer sent with status 500
    // still passes.
    bool shaped = doc && doc->Root().IsObject() &&
                  (err == nullptr || err->IsNull() ||
                   (err->IsObject() && err->Find("code") && err->Find("code")->IsNumber() &&
                    (err->Find("message") == nullptr || err->Find("message")->IsString())));
    if (!shaped) return base::Fail(base::Sprintf("node answered HTTP %d with a non JSON-RPC body", resp->status));
    if (err != nullptr && !err->IsNull()) {
      int64_t code = 0;
      const std::string& ct = err->Find("code")->Text();
      auto [p, ec] = std::from_chars(ct.data(), ct.data() + ct.size(), code);
      // The number must be a whole int64 to its last character: "-5" passes, "-5.0" stops at the
      // point and fails.
      if (ec != std::errc() || p != ct.data() + ct.size())
        return base::Fail(base::Sprintf("node answered HTTP %d with a non JSON-RPC body", resp->status));
      const json::Value* msg = err->Find("message");
      return base::Fail(MakeRPCError(code, msg ? msg->Text() : ""));
    }
    if (result == nullptr) return base::Ok();
    // A missing result is an error only for a caller that asked for it.
    if (res == nullptr) return base::Fail("unexpected end of JSON input");
    // Parsed again from its own text, so that the caller gets a separate document while doc ends
    // with this function.
    auto parsed = json::Parse(res->Raw());
    if (!parsed) return base::Fail(parsed.error());
    *result = std::move(*parsed);
    return base::Ok();
  }
}

}  // namespace quarlex::walletui
