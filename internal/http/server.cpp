// The HTTP server: an accept thread and one thread per connection, each
// driving its own io_context so that every read and write runs under the
// tcp_stream's deadline while the code stays sequential.

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/http/http.h"

namespace quarlex::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

inline std::string S(boost::beast::string_view v) { return std::string(v.data(), v.size()); }
inline boost::beast::string_view B(std::string_view v) { return {v.data(), v.size()}; }

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

// A malformed request, as opposed to a closed or timed-out connection.
bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

std::optional<std::string_view> FindField(const std::vector<Field>& fields, std::string_view name) {
  for (const Field& f : fields) {
    if (base::EqualFold(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

void Response::Set(std::string_view name, std::string_view value) {
  for (Field& f : fields) {
    if (base::EqualFold(f.name, name)) {
      f.value = std::string(value);
      return;
    }
  }
  fields.push_back(Field{std::string(name), std::string(value)});
}

base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr) {
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return base::Fail(base::Sprintf("address %q: missing port or bracket", addr));
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return base::Fail(base::Sprintf("address %q: missing port", addr));
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return base::Fail(base::Sprintf("address %q: too many colons", addr));
    }
  }
  unsigned v = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || v > 65535) {
    return base::Fail(base::Sprintf("address %q: invalid port", addr));
  }
  return std::pair<std::string, uint16_t>(std::string(host), static_cast<uint16_t>(v));
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (base::EqualFold(host, "localhost")) return true;
  boost::system::error_code ec;
  auto a = net::ip::make_address(std::string(host), ec);
  return !ec && a.is_loopback();
}

// One connection: its own io_context, its stream and whether it sits idle
// between requests (so that Shutdown may close it at once).
struct Conn {
  net::io_context ioc{1};
  beast::tcp_stream stream{ioc};
  std::atomic<bool> idle{true};
  std::string remote;
  Clock::time_point accepted = Clock::now();
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  Handler handler;
  Limits limits;
  LogFn log;
  net::io_context acceptIoc{1};
  tcp::acceptor acceptor{acceptIoc};
  std::string addr;
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  std::atomic<bool> stopping{false};
  bool started = false;
  bool shutDown = false;
  int running = 0;

  void Log(std::string_view line) const {
    if (log) log(line);
  }

  void AcceptLoop();
  void Serve(const std::shared_ptr<Conn>& c);
  void Forget(const std::shared_ptr<Conn>& c) {
    std::lock_guard<std::mutex> l(mu);
    conns.erase(c);
    cv.notify_all();
  }
  // Closes the connection on its own thread. Only that thread runs the
  // connection's context and it holds the connection while it does, so the
  // handler takes a plain pointer: one holding the connection would keep it
  // alive from inside its own context when the thread ends before running it.
  static void CloseSoon(const std::shared_ptr<Conn>& c) {
    Conn* raw = c.get();
    net::post(c->ioc, [raw] {
      boost::system::error_code ec;
      raw->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      raw->stream.socket().close(ec);
    });
  }
};

namespace {

// Runs one asynchronous operation on the connection's own context to its end.
template <class Initiate>
boost::system::error_code RunOp(Conn& c, Initiate&& initiate, size_t* bytes = nullptr) {
  boost::system::error_code result = net::error::operation_aborted;
  size_t n = 0;
  initiate([&](boost::system::error_code ec, size_t got) {
    result = ec;
    n = got;
  });
  c.ioc.restart();
  c.ioc.run();
  if (bytes) *bytes = n;
  return result;
}

void WriteSimple(Conn& c, int status, std::string_view text, std::chrono::milliseconds timeout,
                 const std::vector<Field>& extra = {}) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
  for (const Field& f : extra) res.set(B(f.name), B(f.value));
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  c.stream.expires_after(timeout);
  RunOp(c, [&](auto h) { bhttp::async_write(c.stream, res, h); });
}

// Closes after an answer while the client may still be sending (an over-long
// header or body): stop sending, then read and drop what still comes for a
// short while, so that the peer's stack does not reset the connection and
// discard the answer before the client has read it.
void LingeringClose(Conn& c) {
  boost::system::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.expires_after(std::chrono::milliseconds(500));
  static thread_local char sink[16384];
  for (size_t total = 0; total < (1u << 20);) {
    size_t n = 0;
    if (RunOp(c, [&](auto h) { c.stream.async_read_some(net::buffer(sink), h); }, &n)) break;
    total += n;
  }
}

}  // namespace

void Server::State::AcceptLoop() {
  auto self = shared_from_this();
  std::function<void()> next;
  next = [this, self, &next] {
    auto c = std::make_shared<Conn>();
    acceptor.async_accept(c->stream.socket(), [this, self, c, &next](boost::system::error_code ec) {
      if (ec) {
        if (ec == net::error::operation_aborted || stopping) return;
        Log(base::Sprintf("http: accept: %s", ec.message()));
        // Out of descriptors and the like: pause briefly instead of spinning.
        std::this_thread::sleep_for(50ms);
        next();
        return;
      }
      boost::system::error_code rec;
      auto ep = c->stream.socket().remote_endpoint(rec);
      c->remote = rec ? std::string() : EndpointText(ep);
      c->accepted = Clock::now();
      c->stream.socket().set_option(tcp::no_delay(true), rec);
      {
        std::lock_guard<std::mutex> l(mu);
        if (stopping) return;
        if (limits.max_connections != 0 && conns.size() >= limits.max_connections) {
          boost::system::error_code cec;
          c->stream.socket().close(cec);
          next();
          return;
        }
        conns.insert(c);
      }
      try {
        std::thread([self, c] { self->Serve(c); }).detach();
      } catch (const std::exception& e) {
        Log(base::Sprintf("http: no thread for the connection from %s: %s", c->remote, e.what()));
        boost::system::error_code cec;
        c->stream.socket().close(cec);
        Forget(c);
      }
      next();
    });
  };
  next();
  acceptIoc.run();
}

void Server::State::Serve(const std::shared_ptr<Conn>& c) {
  beast::flat_buffer buf;
  bool first = true;
  try {
    for (;;) {
      c->idle = true;
      if (stopping) break;
      // Wait for the first byte of the next request.
      if (buf.size() == 0) {
        if (first) {
          c->stream.expires_at(c->accepted + limits.header_timeout);
        } else {
          c->stream.expires_after(limits.idle_timeout);
        }
        size_t n = 0;
        auto ec = RunOp(*c, [&](auto h) { c->stream.async_read_some(buf.prepare(4096), h); }, &n);
        if (ec) break;
        buf.commit(n);
      }
      c->idle = false;
      if (stopping) break;
      Clock::time_point begin = Clock::now();
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<uint32_t>(std::min<size_t>(limits.max_header_bytes, UINT32_MAX)));
      parser.body_limit(limits.max_body_bytes);
      if (first) {
        c->stream.expires_at(c->accepted + limits.header_timeout);
      } else {
        c->stream.expires_at(begin + limits.header_timeout);
      }
      size_t headerBytes = 0;
      auto ec = RunOp(*c, [&](auto h) { bhttp::async_read_header(c->stream, buf, parser, h); }, &headerBytes);
      // The parser's own limit leaves the request line out; the limit here
      // counts every byte up to and including the blank line.
      if (!ec && headerBytes > limits.max_header_bytes) ec = bhttp::error::header_limit;
      // A declared Content-Length beyond the body limit fails at the header.
      bool tooLarge = ec == bhttp::error::body_limit;
      if (tooLarge) ec = {};
      if (ec == bhttp::error::header_limit) {
        WriteSimple(*c, 431, "431 Request Header Fields Too Large", limits.write_timeout, limits.answer_fields);
        LingeringClose(*c);
        break;
      }
      if (ec) {
        if (IsParseError(ec)) {
          WriteSimple(*c, 400, "400 Bad Request", limits.write_timeout, limits.answer_fields);
          LingeringClose(*c);
        }
        break;
      }
      Request req;
      {
        const auto& h = parser.get();
        req.method = S(h.method_string());
        req.target = S(h.target());
        req.version = h.version() == 10 ? 10 : 11;
        for (const auto& f : h) {
          req.fields.push_back(Field{S(f.name_string()), S(f.value())});
        }
      }
      if (tooLarge) {
        req.body_too_large = true;
      } else if (auto e = req.Get("Expect"); e && base::EqualFold(*e, "100-continue") && !parser.is_done()) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
        c->stream.expires_after(limits.write_timeout);
        if (RunOp(*c, [&](auto h) { bhttp::async_write(c->stream, cont, h); })) break;
      }
      c->stream.expires_at(begin + limits.request_timeout);
      if (!tooLarge) ec = RunOp(*c, [&](auto h) { bhttp::async_read(c->stream, buf, parser, h); });
      if (tooLarge || ec == bhttp::error::body_limit) {
        req.body_too_large = true;
      } else if (ec) {
        if (IsParseError(ec)) {
          WriteSimple(*c, 400, "400 Bad Request", limits.write_timeout, limits.answer_fields);
          LingeringClose(*c);
        }
        break;
      } else {
        req.body = std::move(parser.get().body());
      }
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      req.remote = c->remote;

      Response res;
      {
        // Once Shutdown has begun no handler starts any more, so an owner
        // that saw RunningHandlers reach 0 after Shutdown sees no new one.
        std::lock_guard<std::mutex> l(mu);
        if (stopping) break;
        ++running;
      }
      try {
        handler(req, res);
      } catch (const std::exception& e) {
        Log(base::Sprintf("http: handler for %s failed: %s", req.target, e.what()));
        res = Response{};
        res.status = 500;
        res.body = "500 Internal Server Error";
      } catch (...) {
        Log(base::Sprintf("http: handler for %s failed", req.target));
        res = Response{};
        res.status = 500;
        res.body = "500 Internal Server Error";
      }
      {
        std::lock_guard<std::mutex> l(mu);
        --running;
        cv.notify_all();
      }
      bool keep = !res.close && !req.body_too_large && !stopping && parser.is_done() && parser.get().keep_alive();
      bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), req.version};
      for (const Field& f : res.fields) out.set(B(f.name), B(f.value));
      out.body() = std::move(res.body);
      out.keep_alive(keep);
      out.prepare_payload();
      c->stream.expires_after(limits.write_timeout);
      if (req.method == "HEAD") {
        // The fields of the GET answer, its length included, and no body.
        bhttp::response<bhttp::empty_body> head;
        head.base() = out.base();
        if (RunOp(*c, [&](auto h) { bhttp::async_write(c->stream, head, h); })) break;
      } else if (RunOp(*c, [&](auto h) { bhttp::async_write(c->stream, out, h); })) {
        break;
      }
      if (!keep) {
        if (!parser.is_done()) LingeringClose(*c);
        break;
      }
      first = false;
    }
  } catch (const std::exception& e) {
    Log(base::Sprintf("http: connection from %s: %s", c->remote, e.what()));
  }
  boost::system::error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  c->stream.socket().close(ec);
  Forget(c);
}

base::Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, Handler handler, Limits limits,
                                                     LogFn log) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  auto st = std::make_shared<State>();
  st->handler = std::move(handler);
  st->limits = limits;
  st->log = std::move(log);
  try {
    tcp::endpoint ep;
    if (hp->first.empty()) {
      ep = tcp::endpoint(tcp::v4(), hp->second);
    } else {
      boost::system::error_code ec;
      auto a = net::ip::make_address(hp->first, ec);
      if (ec) {
        tcp::resolver r(st->acceptIoc);
        auto res = r.resolve(hp->first, std::to_string(hp->second), ec);
        if (ec || res.empty()) {
          return base::Fail(base::Sprintf("listen tcp %s: lookup %s: %s", addr, hp->first,
                                          ec ? ec.message() : "no address"));
        }
        ep = res.begin()->endpoint();
      } else {
        ep = tcp::endpoint(a, hp->second);
      }
    }
    boost::system::error_code ec;
    st->acceptor.open(ep.protocol(), ec);
    if (!ec) st->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) st->acceptor.bind(ep, ec);
    if (!ec) st->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(base::Sprintf("listen tcp %s: %s", addr, ec.message()));
    st->addr = EndpointText(st->acceptor.local_endpoint());
  } catch (const std::exception& e) {
    return base::Fail(base::Sprintf("listen tcp %s: %s", addr, e.what()));
  }
  return std::unique_ptr<Server>(new Server(std::move(st)));
}

Server::~Server() { Shutdown(0ms); }

void Server::Start() {
  std::lock_guard<std::mutex> l(st_->mu);
  if (st_->started || st_->shutDown) return;
  st_->started = true;
  auto st = st_;
  st_->acceptThread = std::thread([st] { st->AcceptLoop(); });
}

std::string Server::Addr() const { return st_->addr; }

bool Server::Shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    if (st_->shutDown) return st_->conns.empty();
    st_->shutDown = true;
    st_->stopping = true;
  }
  if (st_->acceptThread.joinable()) {
    // The accept thread holds the state while it runs the context; a server
    // that never started has no thread and closes the listener here.
    State* raw = st_.get();
    net::post(st_->acceptIoc, [raw] {
      boost::system::error_code ec;
      raw->acceptor.close(ec);
    });
    st_->acceptThread.join();
  } else {
    boost::system::error_code ec;
    st_->acceptor.close(ec);
  }
  std::unique_lock<std::mutex> l(st_->mu);
  for (const auto& c : st_->conns) {
    if (c->idle) State::CloseSoon(c);
  }
  bool done = st_->cv.wait_for(l, grace, [&] { return st_->conns.empty(); });
  if (!done) {
    for (const auto& c : st_->conns) State::CloseSoon(c);
  }
  return done;
}

int Server::RunningHandlers() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->running;
}

void Server::WaitHandlers() const {
  std::unique_lock<std::mutex> l(st_->mu);
  st_->cv.wait(l, [&] { return st_->running == 0; });
}

int Server::OpenConnections() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return static_cast<int>(st_->conns.size());
}

}  // namespace quarlex::http
