// The JSON-RPC server: credentials and cookie, the HTTP handler, requests,
// batches and replies.

#include "node/rpc/server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/hex.h"
#include "internal/http/client.h"
#include "node/rpc/params.h"
#include "node/store/file.h"

namespace quarlex::rpc {

namespace {

// Constant-time equality; texts of different length are unequal.
bool SecureEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

json::Node ErrorNode(const Error& e) {
  json::Node n = json::Node::Record();
  n.Set("code", json::Node::Int(e.Code)).Set("message", json::Node::String(e.Message));
  return n;
}

// Sends the id back as the JSON text it came in, compacted, whatever its type; a request without
// one gets null.
json::Node IdNode(const json::Value* id) {
  if (id == nullptr) return json::Node::Null();
  return json::Node::Raw(json::Compact(id->Raw()));
}

json::Node Reply1(json::Node result, const Error* err, json::Node id) {
  json::Node n = json::Node::Record();
  n.Set("result", err ? json::Node::Null() : std::move(result));
  n.Set("error", err ? ErrorNode(*err) : json::Node::Null());
  n.Set("id", std::move(id));
  return n;
}

json::Node ParseErrorReply() {
  Error e{-32700, "Parse error"};
  return Reply1(json::Node::Null(), &e, json::Node::Null());
}

// Applies to replies in the older form; an error of a decoded 2.0 request is answered with 200.
int StatusFor(int64_t code) {
  if (code == -32601) return 404;
  if (code == -32600) return 400;
  return 500;
}

// Ready-made text, so that reporting a failed write needs no second write.
const char kMarshalFailure[] =
    R"({"result":null,"error":{"code":-32603,"message":"internal error: marshal"},"id":null})";

}  // namespace

std::string Error::String() const { return base::Sprintf("%s (code %d)", Message, Code); }

// ---- method table ----

void MethodTable::Add(std::string_view name, std::string help, Handler fn) {
  // A binary search, so kMethodNames must be sorted.
  if (!std::binary_search(kMethodNames.begin(), kMethodNames.end(), name)) {
    base::Panic(base::Sprintf("rpc: method %q is not one of the server's methods", name));
  }
  AddUnchecked(name, std::move(help), std::move(fn));
}

void MethodTable::AddUnchecked(std::string_view name, std::string help, Handler fn) {
  // Inserting at the lower bound keeps methods_ sorted by name, which the binary search in Find
  // and the order of Names depend on.
  auto it = std::lower_bound(methods_.begin(), methods_.end(), name,
                             [](const auto& m, std::string_view n) { return m.first < n; });
  if (it != methods_.end() && it->first == name) {
    base::Panic(base::Sprintf("rpc: method %q registered twice", name));
  }
  methods_.insert(it, {std::string(name), Method{std::move(help), std::move(fn)}});
}

const Method* MethodTable::Find(std::string_view name) const {
  auto it = std::lower_bound(methods_.begin(), methods_.end(), name,
                             [](const auto& m, std::string_view n) { return m.first < n; });
  if (it == methods_.end() || it->first != name) return nullptr;
  return &it->second;
}

std::vector<std::string> MethodTable::Names() const {
  std::vector<std::string> out;
  out.reserve(methods_.size());
  for (const auto& m : methods_) out.push_back(m.first);
  return out;
}

// ---- server ----

struct Server::TaskCount {
  // mu guards n, the number of shutdown tasks not yet finished. The count is held through a
  // shared_ptr, so a task still running can lower it after the Server is gone.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int n = 0;
};

// Runs the shutdown callback on a detached thread after the delay, so the caller can return first.
// The thread owns copies of the callback and of the count's shared_ptr and does not use the Server
// itself. With no callback set nothing happens.
void Server::ShutdownSoon(std::chrono::milliseconds delay) {
  if (!backend_.Shutdown) return;
  auto fn = backend_.Shutdown;
  auto tc = shutdownTasks_;
  {
    std::lock_guard<std::mutex> l(tc->mu);
    // Counted before the thread exists: if the thread did it, a WaitShutdownTasks called right
    // after could see zero and return too early.
    ++tc->n;
  }
  auto done = [tc] {
    std::lock_guard<std::mutex> l(tc->mu);
    --tc->n;
    tc->cv.notify_all();
  };
  try {
    std::thread([fn, delay, done] {
      std::this_thread::sleep_for(delay);
      fn();
      done();
    }).detach();
  } catch (const std::exception& e) {
    // Starting a thread can throw. The count is then taken back and the callback runs at once on
    // the calling thread, without the delay.
    done();
    log_->Printf("rpc: cannot start the shutdown task: %s", e.what());
    fn();
  }
}

void Server::WaitShutdownTasks() const {
  std::unique_lock<std::mutex> l(shutdownTasks_->mu);
  shutdownTasks_->cv.wait(l, [&] { return shutdownTasks_->n == 0; });
}

base::Result<std::unique_ptr<Server>> Server::New(Config cfg, Backend backend) {
  std::unique_ptr<Server> s(new Server());
  s->shutdownTasks_ = std::make_shared<TaskCount>();
  s->log_ = cfg.Log ? cfg.Log : chain::StandardLogger();
  s->user_ = cfg.User;
  s->password_ = cfg.Password;
  // If either half is empty both are replaced: a configured user without a password is not kept.
  if (cfg.User.empty() || cfg.Password.empty()) {
    if (cfg.CookieFile.empty()) return base::Fail("rpc: no credentials and no cookie file");
    uint8_t raw[32];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until all 32 are there.
    while (got < sizeof raw) {
      ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Sprintf("rpc: write cookie: getrandom: %s", std::strerror(errno)));
      }
      got += static_cast<size_t>(n);
    }
    s->user_ = std::string(kCookieUser);
    s->password_ = base::HexEncode(base::ByteView(raw, sizeof raw));
    // A plain memset of a buffer not read again could be optimised away.
    OPENSSL_cleanse(raw, sizeof raw);
    const std::string cookie = s->user_ + ":" + s->password_;
    if (auto w = store::WriteFileAtomic(
            cfg.CookieFile, base::ByteView(reinterpret_cast<const uint8_t*>(cookie.data()), cookie.size()));
        !w) {
      return base::Fail(base::Errorf("rpc: write cookie: %w", w.error()));
    }
    // Set after a successful write alone, so that after a failed one Stop, run by the destructor,
    // leaves the path as it is.
    s->wroteCookie_ = true;
  }
  s->cfg_ = std::move(cfg);
  s->backend_ = std::move(backend);
  registerAll(s->methods_);
  return s;
}

Server::~Server() { Stop(); }

base::Status Server::Start() {
  // A stopped server cannot be started again either; a new one has to be made.
  if (http_ || stopped_) return base::Fail("rpc: server already started");
  auto hp = http::SplitHostPort(cfg_.Listen);
  if (!hp) return base::Fail(hp.error());
  if (!http::IsLoopbackHost(hp->first)) {
    if (!cfg_.AllowRemote) {
      return base::Fail(base::Sprintf(
          "refusing to listen on %s: not a loopback address (credentials would cross the network in "
          "clear text; set -rpcallowremote to allow it)",
          cfg_.Listen));
    }
    log_->Printf("rpc: WARNING: listening on %s, which is not a loopback address: passwords, the cookie and "
                 "wallet passphrases cross the network in clear text",
                 cfg_.Listen);
  }
  auto log = log_;
  // Credentials are checked on the head, so that no body of a caller
  // without them is ever read.
  auto check = [this](const http::Request& rq, http::Response& rs) {
    if (authOK(rq)) return true;
    refuse(rs);
    rs.delay = cfg_.AuthDelay;
    return false;
  };
  // The request handler and the head check both hold this, so the Server must stay alive while
  // http_ is running.
  auto srv = http::Server::Listen(
      cfg_.Listen, [this](const http::Request& rq, http::Response& rs) { ServeHTTP(rq, rs); }, cfg_.Limits,
      [log](std::string_view line) { log->Print(line); }, check);
  if (!srv) return base::Fail(srv.error());
  http_ = std::move(*srv);
  http_->Start();
  log_->Printf("rpc: listening on %s", http_->Addr());
  return base::Ok();
}

std::optional<std::string> Server::Addr() const {
  if (!http_) return std::nullopt;
  return http_->Addr();
}

void Server::Stop() {
  // exchange lets one call do the work; the destructor's Stop after an explicit one returns here.
  if (stopped_.exchange(true)) return;
  if (http_) http_->Shutdown(cfg_.Grace);
  if (wroteCookie_) ::unlink(cfg_.CookieFile.c_str());
}

int Server::RunningHandlers() const { return http_ ? http_->RunningHandlers() : 0; }

void Server::WaitHandlers() const {
  if (http_) http_->WaitHandlers();
}

bool Server::authOK(const http::Request& req) const {
  auto h = req.Get("Authorization");
  if (!h) return false;
  auto cred = http::ParseBasicAuth(*h);
  if (!cred) return false;
  // Both comparisons always run.
  bool u = SecureEqual(cred->first, user_);
  bool p = SecureEqual(cred->second, password_);
  return u & p;
}

void writeJSON(http::Response& res, int status, const json::Node& value) {
  json::Writer w(value.SizeHint() + 16);
  value.Write(w);
  // The value is written in full before status and body are set, so a failure halfway sends the
  // fixed 500 text and no partial JSON.
  if (w.Failed()) {
    res.status = 500;
    res.body = kMarshalFailure;
  } else {
    res.status = status;
    res.body = w.Take();
  }
  res.body.push_back('\n');
}

void Server::refuse(http::Response& res) const {
  res.Set("WWW-Authenticate", "Basic realm=\"jsonrpc\"");
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.status = 401;
  res.body.assign(1, '\n');
}

void Server::ServeHTTP(const http::Request& req, http::Response& res) {
  if (!authOK(req)) {
    // Served by Start's server, such a request never gets here: its head
    // is refused (after the same delay, on a timer) before the body is read.
    std::this_thread::sleep_for(cfg_.AuthDelay);
    refuse(res);
    return;
  }
  if (req.method != "POST") {
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.Set("X-Content-Type-Options", "nosniff");
    res.status = 405;
    res.body = "JSONRPC server handles only POST requests\n";
    return;
  }
  res.Set("Content-Type", "application/json");
  if (req.body_too_large) {
    // The body was not read to its end: nothing of it runs.
    res.close = true;
    writeJSON(res, 500, ParseErrorReply());
    return;
  }
  std::string_view body = base::TrimSpace(req.body);
  if (!body.empty() && body.front() == '[') {
    serveBatch(body, res);
    return;
  }
  auto [reply, status] = handleOne(body);
  writeJSON(res, status, reply);
}

void Server::serveBatch(std::string_view body, http::Response& res) {
  // Element by element: each one is parsed, run and written on its own and
  // its text appended to the reply, so that a batch costs its text, the
  // reply's and one element's work at a time, whatever the number of
  // elements.
  std::string out = "[";
  json::Writer w;
  // Once a reply cannot be written, the remaining elements are not run and the whole batch answers
  // 500; what earlier elements did stays done.
  bool failed = false;
  size_t n = 0;
  auto room = [&](std::string_view el, size_t more) {
    if (out.size() + more <= out.capacity()) return;
    // Reserve for the whole reply as far as it can be told from the part of
    // the request done so far: only the bytes written are ever touched, so
    // a guess on the high side costs address space, not memory, and the
    // reply is seldom copied to a larger buffer.
    size_t done = static_cast<size_t>(el.data() + el.size() - body.data());
    // Scales the size so far by the part of the request done. With a body of 1000 bytes, 100 of
    // them done and 2000 reply bytes needed, the guess is 2000 * 1000 / 100 * 1.125 = 22500. el
    // must be a view into body, as done is a difference of their pointers.
    double guess = static_cast<double>(out.size() + more) * static_cast<double>(body.size()) /
                   static_cast<double>(std::max<size_t>(done, 1)) * 1.125;
    size_t want = out.size() + more + 2;
    // The cap keeps the conversion from double within the range of a 64-bit size_t.
    if (guess > static_cast<double>(want)) want = static_cast<size_t>(std::min(guess, 1e12));
    try {
      out.reserve(want);
    } catch (const std::bad_alloc&) {
      out.reserve(out.size() + more + 2);
    }
  };
  bool ok = forEachBatchElement(body, [&](std::string_view el) {
    if (failed) return;
    json::Node reply;
    if (auto doc = json::Parse(el)) {
      // doc ends with this branch and reply is written after it, so the reply must hold nothing
      // that points into doc. The element's HTTP status is dropped, as the batch has one of its
      // own.
      reply = handleValue(&doc->Root()).first;
    } else {
      reply = ParseErrorReply();
    }
    w.Clear();
    reply.Write(w);
    if (w.Failed()) {
      failed = true;
      return;
    }
    room(el, w.Str().size() + 1);
    if (n++) out.push_back(',');
    out.append(w.Str());
  });
  if (!ok) {
    // A body that cannot be split into elements gets one parse error in place of the replies
    // gathered so far, with status 200 where a single broken request gets 500.
    writeJSON(res, 200, ParseErrorReply());
    return;
  }
  if (failed) {
    res.status = 500;
    res.body = kMarshalFailure;
    res.body.push_back('\n');
    return;
  }
  out.append("]\n");
  res.status = 200;
  res.body = std::move(out);
}

std::pair<json::Node, int> Server::handleOne(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return {ParseErrorReply(), 500};
  return handleValue(&doc->Root());
}

std::pair<json::Node, int> Server::handleValue(const json::Value* v) {
  std::optional<Request> rq = v ? decodeRequest(*v) : std::nullopt;
  if (!rq) return {ParseErrorReply(), 500};
  auto r = call(rq->method, rq->params);
  if (rq->v2) {
    json::Node n = json::Node::Record();
    n.Set("jsonrpc", json::Node::String("2.0"));
    if (r) {
      n.Set("result", std::move(*r));
    } else {
      // Errors without a code go out as -1 with their own message.
      Error e = asRPCError(r.error()).value_or(Error{-1, r.error().Message()});
      n.Set("error", ErrorNode(e));
    }
    n.Set("id", IdNode(rq->id));
    return {std::move(n), 200};
  }
  if (r) return {Reply1(std::move(*r), nullptr, IdNode(rq->id)), 200};
  Error e = asRPCError(r.error()).value_or(Error{-1, r.error().Message()});
  // Here the HTTP status follows the code: 404 for an unknown method or a missing wallet, 400 for
  // a bad request, otherwise 500.
  return {Reply1(json::Node::Null(), &e, IdNode(rq->id)), StatusFor(e.Code)};
}

// Checks the method before the parameters, so an unknown method gets -32601 even when its
// parameters are malformed too.
base::Result<json::Node> Server::call(std::string_view method, std::string_view paramsText) {
  if (method.empty()) return base::Fail(makeError(-32600, "Method must be a string"));
  const Method* m = methods_.Find(method);
  if (m == nullptr) return base::Fail(makeError(-32601, "Method not found"));
  auto list = splitParams(paramsText);
  if (!list) return base::Fail(makeError(-32600, list.error().Message()));
  try {
    return m->Fn(*this, *list);
  } catch (const std::exception& e) {
    // The exception text, for example from param with an index beyond the list, goes to the log;
    // the caller sees the bare -32603.
    log_->Printf("rpc: panic in %s: %s", method, e.what());
  } catch (...) {
    log_->Printf("rpc: panic in %s: %s", method, "unknown exception");
  }
  return base::Fail(makeError(-32603, "internal error"));
}

}  // namespace quarlex::rpc
