// The HTTP server: a few I/O threads, each running an io_context of its own,
// read and write every connection asynchronously;
// handlers run on a pool of threads made on demand up to a bound. A
// connection that waits costs its descriptor and a few hundred bytes: no
// thread, no read buffer.
//
// A connection's steps all run on its strand, except while a pool thread has
// it (`busy`): the handler runs, and the answer is written straight from that
// thread as far as the socket takes it without blocking; the rest, and what
// follows, goes back to the strand. While a connection is busy nothing on the
// strand touches its socket but a shutdown(2) (Abort), which only makes the
// pool thread's write fail.

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/http/http.h"

namespace quarlex::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

// Every I/O thread runs an io_context of its own, so a connection's steps
// (all on its context) are serialised without a strand.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Executor>;

// A refused accept (out of descriptors, memory) waits this long before the next.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A pool thread with nothing to do for this long ends.
constexpr auto kWorkerIdle = std::chrono::seconds(30);
constexpr size_t kDefaultMaxHandlers = 512;
// Lingering close: how long and how much of a client's unread request is
// read and dropped after the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 1u << 20;
constexpr size_t kLingerChunk = 4096;
// How long a pool thread waits on a kept-alive connection for its next
// request before giving it back to the I/O threads (unless other requests
// wait for a thread and the pool is full).
constexpr auto kStayWithClient = std::chrono::milliseconds(10);

inline std::string S(boost::beast::string_view v) { return std::string(v.data(), v.size()); }
inline boost::beast::string_view B(std::string_view v) { return {v.data(), v.size()}; }

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

// The key of the per-address cap: the address itself, an IPv4-mapped IPv6
// address as IPv4, any other IPv6 address by its /64 (the block one
// subscriber usually holds).
std::string AddressKey(const net::ip::address& a) {
  if (a.is_v6()) {
    net::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
    auto b = v6.to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    return net::ip::address_v6(b).to_string() + "/64";
  }
  return a.to_string();
}

// The connections this process can still open (0: no limit): the soft
// descriptor limit less what is open, less a quarter of the rest for every
// other part of the program.
size_t DescriptorBudget() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  size_t open = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++open;
    }
    ::closedir(d);
    if (open > 0) --open;  // the directory's own descriptor
  }
  size_t limit = static_cast<size_t>(rl.rlim_cur);
  if (limit <= open + 1) return 1;
  size_t rest = limit - open;
  return std::max<size_t>(1, rest - rest / 4);
}

// A malformed request, as opposed to a closed or timed-out connection.
bool IsParseError(const ErrorCode& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

void SetInternalError(Response& res) {
  res = Response{};
  res.status = 500;
  res.body = "500 Internal Server Error";
}

// At most one line a second; the lines left out are counted in the next.
struct RateLimitedLog {
  Clock::time_point last{};
  uint64_t skipped = 0;
  template <class Make>
  void Note(const LogFn& log, Make&& make) {
    if (!log) return;
    auto now = Clock::now();
    if (last != Clock::time_point{} && now - last < std::chrono::seconds(1)) {
      ++skipped;
      return;
    }
    std::string line = make();
    if (skipped) line += base::Sprintf(" (and %d more since the last report)", skipped);
    last = now;
    skipped = 0;
    log(line);
  }
};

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
  ErrorCode ec;
  auto a = net::ip::make_address(std::string(host), ec);
  return !ec && a.is_loopback();
}

struct Conn;

struct Server::State : std::enable_shared_from_this<Server::State> {
  Handler handler;
  HeadCheck headCheck;
  Limits limits;
  LogFn log;

  // One context per I/O thread; the listener lives on the first.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::optional<Acceptor> acceptor;
  std::optional<Timer> acceptPause;
  size_t nextIoc = 0;
  size_t ioRunning = 0;  // contexts with a thread
  std::vector<net::executor_work_guard<Executor>> work;
  std::string addr;
  std::vector<std::thread> ioThreads;
  RateLimitedLog acceptLog, refuseLog;  // accept strand only

  // The handler pool.
  std::mutex poolMu;
  std::condition_variable poolCv;    // tasks or the end
  std::condition_variable poolDone;  // a pool thread ended
  std::deque<std::move_only_function<void()>> tasks;
  std::atomic<size_t> queued{0};  // tasks.size(), read without the lock
  std::atomic<size_t> workers{0};  // changed under poolMu
  size_t idleWorkers = 0, maxWorkers = kDefaultMaxHandlers;
  bool poolQuit = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  std::unordered_map<std::string, size_t> perAddress;
  size_t cap = 0, capPerAddress = 0;
  std::atomic<bool> stopping{false};
  bool started = false;
  bool shutDown = false;
  int running = 0;

  void Log(std::string_view line) const noexcept {
    if (!log) return;
    try {
      log(line);
    } catch (...) {
    }
  }

  void RunIo(size_t i) noexcept;
  void DoAccept();
  void OnAccept(const ErrorCode& ec, Socket s);
  void RetryAccept();
  void PauseAccept() noexcept;
  void Admit(Socket s);
  void Forget(const std::shared_ptr<Conn>& c) noexcept;
  // Queues a task for the pool; false when the pool takes no more.
  bool Enqueue(std::move_only_function<void()> task);
  void WorkerLoop() noexcept;
  void SpawnWorker();  // poolMu held
  void Release();
};

// One connection. All of it runs on its strand but for the busy phase (see
// the file comment).
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Server::State> s, Socket so) : st(std::move(s)), sock(std::move(so)), timer(sock.get_executor()) {}

  std::shared_ptr<Server::State> st;
  Socket sock;
  Timer timer;
  uint64_t timerGen = 0;
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  Request req;
  std::optional<bhttp::response<bhttp::empty_body>> cont;
  std::optional<bhttp::response<bhttp::string_body>> out;
  std::optional<bhttp::response_serializer<bhttp::string_body>> sr;
  std::unique_ptr<char[]> sink;
  size_t drained = 0;
  std::string remote, key;
  Clock::time_point accepted = Clock::now(), begin;
  bool first = true;
  bool idle = true;    // waiting for the first byte of a request
  // Taken where a pool thread hands the connection back and where Abort
  // looks at it from the strand.
  std::mutex handoff;
  bool busy = false;   // a pool thread has the connection
  std::atomic<bool> aborted{false};  // set by Abort or a pool thread
  std::atomic<bool> waiting{false};  // a pool thread waits for the next request
  bool ended = false;
  bool keep = false;         // keep the connection after this answer
  bool lingerAfter = false;  // the client may still be sending
  std::chrono::milliseconds outDelay{0};  // before the answer goes out
  size_t headSoFar = 0;  // head bytes a pool thread read

  const Limits& lim() const { return st->limits; }

  // Runs one step; a failure (an allocation, say) ends the connection
  // rather than the thread.
  template <class F>
  void Safe(F&& f) noexcept {
    try {
      f();
    } catch (const std::exception& e) {
      st->Log(base::Sprintf("http: connection from %s: %s", remote, e.what()));
      End();
    } catch (...) {
      End();
    }
  }

  // The connection's one deadline: when it passes, the connection ends.
  void Arm(Clock::time_point at) {
    uint64_t gen = ++timerGen;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), gen](const ErrorCode& ec) {
      if (ec || gen != self->timerGen || self->ended) return;
      self->End();
    });
  }
  void Disarm() {
    ++timerGen;
    timer.cancel();
  }

  void WaitRequest() {
    if (ended) return;
    if (st->stopping) return End();
    idle = true;
    if (buf.size() > 0) return ReadHead();
    buf.shrink_to_fit();
    Arm(first ? accepted + lim().header_timeout : Clock::now() + lim().idle_timeout);
    sock.async_wait(Socket::wait_read, [self = shared_from_this()](const ErrorCode& ec) {
      self->Safe([&] {
        if (self->ended) return;
        if (ec) return self->End();
        self->ReadHead();
      });
    });
  }

  void ReadHead() {
    idle = false;
    if (st->stopping) return End();
    begin = Clock::now();
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(std::min<size_t>(lim().max_header_bytes, UINT32_MAX)));
    parser->body_limit(lim().max_body_bytes);
    headSoFar = 0;
    ContinueHead();
  }

  void OnHead(ErrorCode ec, size_t headerBytes) {
    if (ended) return;
    Disarm();
    // The parser's own limit leaves the request line out; the limit here
    // counts every byte up to and including the blank line.
    if (!ec && headerBytes > lim().max_header_bytes) ec = bhttp::error::header_limit;
    // A declared Content-Length beyond the body limit fails at the header.
    bool tooLarge = ec == bhttp::error::body_limit;
    if (tooLarge) ec = {};
    if (ec == bhttp::error::header_limit) return SendSimple(431, "431 Request Header Fields Too Large");
    if (ec) {
      if (IsParseError(ec)) return SendSimple(400, "400 Bad Request");
      return End();
    }
    FillHead();
    if (st->headCheck) {
      Response res;
      bool go = true;
      try {
        go = st->headCheck(req, res);
      } catch (const std::exception& e) {
        st->Log(base::Sprintf("http: head check for %s failed: %s", req.target, e.what()));
        SetInternalError(res);
        go = false;
      }
      if (!go) {
        // Refused on its head: the body is never read.
        lingerAfter = !parser->is_done();
        Prepare(std::move(res), false);
        return SendAfter(outDelay);
      }
    }
    if (tooLarge) {
      req.body_too_large = true;
      return Dispatch();
    }
    if (auto e = req.Get("Expect"); e && base::EqualFold(*e, "100-continue") && !parser->is_done()) {
      cont.emplace(bhttp::status::continue_, 11);
      Arm(Clock::now() + lim().write_timeout);
      bhttp::async_write(sock, *cont, [self = shared_from_this()](ErrorCode wec, size_t) {
        self->Safe([&] {
          if (self->ended) return;
          self->Disarm();
          self->cont.reset();
          if (wec) return self->End();
          self->ReadBody();
        });
      });
      return;
    }
    ReadBody();
  }

  void FillHead() {
    req = Request{};
    const auto& h = parser->get();
    req.method = S(h.method_string());
    req.target = S(h.target());
    req.version = h.version() == 10 ? 10 : 11;
    for (const auto& f : h) req.fields.push_back(Field{S(f.name_string()), S(f.value())});
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.remote = remote;
  }

  // Goes on with a head that a pool thread began to read.
  void ContinueHead() {
    Arm(first ? accepted + lim().header_timeout : begin + lim().header_timeout);
    bhttp::async_read_header(sock, buf, *parser, [self = shared_from_this()](ErrorCode ec, size_t n) {
      self->Safe([&] { self->OnHead(ec, self->headSoFar + n); });
    });
  }

  void ReadBody() {
    Arm(begin + lim().request_timeout);
    bhttp::async_read(sock, buf, *parser, [self = shared_from_this()](ErrorCode ec, size_t) {
      self->Safe([&] { self->OnBody(ec); });
    });
  }

  void OnBody(ErrorCode ec) {
    if (ended) return;
    Disarm();
    if (ec == bhttp::error::body_limit) {
      req.body_too_large = true;
    } else if (ec) {
      if (IsParseError(ec)) return SendSimple(400, "400 Bad Request");
      return End();
    } else {
      req.body = std::move(parser->get().body());
    }
    Dispatch();
  }

  // Hands the request to the pool.
  void Dispatch() {
    if (st->stopping) return End();
    busy = true;
    auto task = [self = shared_from_this(), work = net::make_work_guard(sock.get_executor())]() mutable noexcept {
      self->RunHandler();
    };
    if (!st->Enqueue(std::move(task))) {
      busy = false;
      End();
    }
  }

  // What the strand does once a pool thread gives the connection back.
  enum class Next { End, Wait, SendDelayed, SendRest, Written, ContinueHead, Head, Body, BodyRead };

  // On a pool thread: runs the handler and writes its answer. While the
  // client keeps its connection and sends its next request at once, and no
  // other request waits for a full pool, that request is read and served here
  // too, without a trip through the I/O threads; anything that would have
  // to wait (a partial head or body, an answer the socket cannot take) goes
  // back to the strand, which never blocks.
  void RunHandler() noexcept {
    Next next = Next::End;
    ErrorCode ec;
    size_t headBytes = 0;
    try {
      next = Serve(ec, headBytes);
      if (next == Next::Wait && GiveBack()) return;
    } catch (...) {
      next = Next::End;
    }
    net::post(sock.get_executor(), [self = shared_from_this(), next, ec, headBytes] {
      self->Safe([&] {
        self->busy = false;
        if (self->ended) return;
        if (self->aborted) return self->End();
        switch (next) {
          case Next::End: return self->End();
          case Next::Wait: return self->WaitRequest();
          case Next::SendDelayed: return self->SendAfter(self->outDelay);
          case Next::SendRest: return self->Send();
          case Next::Written: return self->Written();
          case Next::ContinueHead: return self->ContinueHead();
          case Next::Head: return self->OnHead(ec, headBytes);
          case Next::Body: return self->ReadBody();
          case Next::BodyRead: return self->OnBody(ec);
        }
      });
    });
  }

  // Waits for the next request right from the pool thread, sparing the I/O
  // thread a wake-up; false leaves it to the strand.
  bool GiveBack() {
    std::lock_guard<std::mutex> l(handoff);
    if (aborted || st->stopping || buf.size() > 0) return false;
    busy = false;
    idle = true;
    buf.shrink_to_fit();
    Arm(Clock::now() + lim().idle_timeout);
    sock.async_wait(Socket::wait_read, [self = shared_from_this()](const ErrorCode& wec) {
      self->Safe([&] {
        if (self->ended) return;
        if (wec) return self->End();
        self->ReadHead();
      });
    });
    return true;
  }

  Next Serve(ErrorCode& ec, size_t& headBytes) {
    for (;;) {
      if (!Call()) return Next::End;
      if (outDelay.count() > 0) return Next::SendDelayed;
      while (!sr->is_done()) {
        bhttp::write_some(sock, *sr, ec);
        if (ec) break;
      }
      if (ec == net::error::would_block || ec == net::error::try_again) {
        ec = {};
        return Next::SendRest;
      }
      if (ec) return Next::End;
      if (!keep || aborted) return Next::Written;
      sr.reset();
      out.reset();
      first = false;
      parser.reset();
      req = Request{};
      // The next request, when it comes at once and no request waits for
      // a thread that the pool may not make.
      if (st->queued.load() > 0 && st->workers.load() >= st->maxWorkers) return Next::Wait;
      if (buf.size() == 0) {
        pollfd p{sock.native_handle(), POLLIN, 0};
        waiting = true;
        if (st->stopping || aborted) return Next::End;
        int got = ::poll(&p, 1, static_cast<int>(kStayWithClient.count()));
        waiting = false;
        if (got != 1) return Next::Wait;
      }
      if (st->stopping || aborted) return Next::End;
      begin = Clock::now();
      parser.emplace();
      parser->header_limit(static_cast<uint32_t>(std::min<size_t>(lim().max_header_bytes, UINT32_MAX)));
      parser->body_limit(lim().max_body_bytes);
      headSoFar = bhttp::read_header(sock, buf, *parser, ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        ec = {};
        return Next::ContinueHead;
      }
      headBytes = headSoFar;
      // Anything but a plain request is the strand's to sort out.
      if (ec || headBytes > lim().max_header_bytes || parser->get().count(bhttp::field::expect)) return Next::Head;
      FillHead();
      if (st->headCheck) {
        Response res;
        bool go = false;
        try {
          go = st->headCheck(req, res);
        } catch (...) {
        }
        if (!go) return Next::Head;  // refused there once more, and answered
      }
      if (!parser->is_done()) {
        bhttp::read(sock, buf, *parser, ec);
        if (ec == net::error::would_block || ec == net::error::try_again) {
          ec = {};
          return Next::Body;
        }
        if (ec) return Next::BodyRead;
      }
      req.body = std::move(parser->get().body());
    }
  }

  // Runs the handler and prepares its answer; false when Shutdown has begun.
  bool Call() {
    {
      // Once Shutdown has begun no handler starts any more, so an owner
      // that saw RunningHandlers reach 0 after Shutdown sees no new one.
      std::lock_guard<std::mutex> l(st->mu);
      if (st->stopping) return false;
      ++st->running;
    }
    Response res;
    try {
      st->handler(req, res);
    } catch (const std::exception& e) {
      st->Log(base::Sprintf("http: handler for %s failed: %s", req.target, e.what()));
      SetInternalError(res);
    } catch (...) {
      st->Log(base::Sprintf("http: handler for %s failed", req.target));
      SetInternalError(res);
    }
    {
      std::lock_guard<std::mutex> l(st->mu);
      --st->running;
      st->cv.notify_all();
    }
    bool keepAlive = !res.close && !req.body_too_large && !st->stopping && parser->is_done() &&
                     parser->get().keep_alive();
    lingerAfter = !parser->is_done();
    Prepare(std::move(res), keepAlive);
    return true;
  }

  void Prepare(Response res, bool keepAlive) {
    outDelay = res.delay;
    sr.reset();
    out.emplace(static_cast<bhttp::status>(res.status), req.version);
    for (const Field& f : res.fields) out->set(B(f.name), B(f.value));
    out->body() = std::move(res.body);
    out->keep_alive(keepAlive);
    out->prepare_payload();
    // The answer to HEAD: the fields of the GET answer, its length
    // included, and no body.
    if (req.method == "HEAD") out->body().clear();
    sr.emplace(*out);
    keep = keepAlive;
  }

  // The server's own answers (431, 400): always closing, always over HTTP/1.1.
  void SendSimple(int status, std::string_view text) {
    sr.reset();
    out.emplace(static_cast<bhttp::status>(status), 11);
    for (const Field& f : lim().answer_fields) out->set(B(f.name), B(f.value));
    out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    out->set(bhttp::field::connection, "close");
    out->body() = std::string(text);
    out->prepare_payload();
    sr.emplace(*out);
    keep = false;
    lingerAfter = true;
    Send();
  }

  void SendAfter(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return Send();
    uint64_t gen = ++timerGen;
    timer.expires_after(delay);
    timer.async_wait([self = shared_from_this(), gen](const ErrorCode& ec) {
      if (ec || gen != self->timerGen || self->ended) return;
      self->Safe([&] { self->Send(); });
    });
  }

  void Send() {
    Arm(Clock::now() + lim().write_timeout);
    bhttp::async_write(sock, *sr, [self = shared_from_this()](ErrorCode ec, size_t) {
      self->Safe([&] {
        if (self->ended) return;
        self->Disarm();
        if (ec) return self->End();
        self->Written();
      });
    });
  }

  void Written() {
    sr.reset();
    out.reset();
    if (!keep) return lingerAfter ? Linger() : End();
    first = false;
    parser.reset();
    req = Request{};
    WaitRequest();
  }

  // Closes after an answer while the client may still be sending (an
  // over-long header or body, a refused request): stop sending, then read
  // and drop what still comes for a short while, so that the peer's stack
  // does not reset the connection and discard the answer before the client
  // has read it.
  void Linger() {
    ErrorCode ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    Arm(Clock::now() + kLingerTime);
    if (!sink) sink.reset(new char[kLingerChunk]);
    drained = 0;
    Drain();
  }
  void Drain() {
    sock.async_read_some(net::buffer(sink.get(), kLingerChunk), [self = shared_from_this()](ErrorCode ec, size_t n) {
      self->Safe([&] {
        if (self->ended) return;
        self->drained += n;
        if (ec || self->drained >= kLingerBytes) return self->End();
        self->Drain();
      });
    });
  }

  void End() noexcept {
    if (ended) return;
    ended = true;
    ++timerGen;
    ErrorCode ec;
    timer.cancel(ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    st->Forget(shared_from_this());
  }

  // From Shutdown: ends the connection (only when idle, with onlyIdle). A
  // busy connection is shut down under its pool thread, which ends it (only
  // while that thread waits for a next request, with onlyIdle).
  void Abort(bool onlyIdle) noexcept {
    std::lock_guard<std::mutex> l(handoff);
    if (ended) return;
    if (busy) {
      if (onlyIdle && !waiting) return;
      aborted = true;
      ErrorCode ec;
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    if (onlyIdle && !idle) return;
    End();
  }
};

void Server::State::RunIo(size_t i) noexcept {
  for (;;) {
    try {
      iocs[i]->run();
      return;
    } catch (const std::exception& e) {
      Log(base::Sprintf("http: %s", e.what()));
    } catch (...) {
      Log("http: unknown failure on an I/O thread");
    }
  }
}

void Server::State::DoAccept() {
  // Connections go to the I/O threads in turn.
  auto& target = *iocs[nextIoc++ % std::max<size_t>(ioRunning, 1)];
  acceptor->async_accept(target.get_executor(), [self = shared_from_this()](const ErrorCode& ec, Socket s) {
    try {
      self->OnAccept(ec, std::move(s));
    } catch (...) {
      // No memory, say: the socket went with it; go on after a pause.
      if (!self->stopping) self->PauseAccept();
    }
  });
}

void Server::State::OnAccept(const ErrorCode& ec, Socket s) {
  if (ec) {
    if (ec == net::error::operation_aborted || stopping || !acceptor->is_open()) return;
    // Out of descriptors and the like: say so once a second at most and
    // pause, leaving the connections in the backlog, instead of spinning.
    acceptLog.Note(log, [&] { return base::Sprintf("http: accept: %s", ec.message()); });
    return PauseAccept();
  }
  try {
    Admit(std::move(s));
  } catch (...) {
  }
  if (!stopping) DoAccept();
}

void Server::State::PauseAccept() noexcept {
  try {
    acceptPause->expires_after(kAcceptPause);
    acceptPause->async_wait([self = shared_from_this()](const ErrorCode& wec) {
      if (wec || self->stopping) return;
      try {
        self->RetryAccept();
      } catch (const std::exception& e) {
        self->acceptLog.Note(self->log, [&] { return base::Sprintf("http: accept: %s", e.what()); });
        self->PauseAccept();
      } catch (...) {
        self->PauseAccept();
      }
    });
  } catch (...) {
    // Nothing left to wait with; the next connection restarts accepting
    // through the pending operation, if any.
  }
}

// After a pause: the connections that waited meanwhile are already
// pending, and the listener may not signal them again, so the first one is
// taken by a direct (non-blocking) accept.
void Server::State::RetryAccept() {
  ErrorCode ec;
  Socket s(iocs[nextIoc++ % std::max<size_t>(ioRunning, 1)]->get_executor());
  acceptor->accept(s, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) return DoAccept();
  OnAccept(ec, std::move(s));
}

void Server::State::Admit(Socket s) {
  ErrorCode ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return;  // gone already; the socket closes with s
  std::string key = AddressKey(ep.address());
  s.set_option(tcp::no_delay(true), ec);
  // Pool threads write answers without blocking (see the file comment).
  s.non_blocking(true, ec);
  if (ec) return;
  std::shared_ptr<Conn> c;
  size_t open = 0, fromKey = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    if (stopping) return;
    auto it = perAddress.find(key);
    open = conns.size();
    fromKey = it == perAddress.end() ? 0 : it->second;
    if ((cap == 0 || open < cap) && (capPerAddress == 0 || fromKey < capPerAddress)) {
      c = std::make_shared<Conn>(shared_from_this(), std::move(s));
      c->remote = EndpointText(ep);
      c->key = key;
      conns.insert(c);
      ++perAddress[key];
    }
  }
  if (!c) {
    // Over a cap: closed at once (with s), without reading anything.
    refuseLog.Note(log, [&] {
      return base::Sprintf("http: refused a connection from %s: %d open, %d from that address", EndpointText(ep),
                           open, fromKey);
    });
    return;
  }
  net::post(c->sock.get_executor(), [c] { c->Safe([&] { c->WaitRequest(); }); });
}

void Server::State::Forget(const std::shared_ptr<Conn>& c) noexcept {
  std::lock_guard<std::mutex> l(mu);
  if (conns.erase(c) == 0) return;
  auto it = perAddress.find(c->key);
  if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
  cv.notify_all();
}

bool Server::State::Enqueue(std::move_only_function<void()> task) {
  std::lock_guard<std::mutex> l(poolMu);
  if (poolQuit) return false;
  tasks.push_back(std::move(task));
  ++queued;
  if (idleWorkers > 0) {
    poolCv.notify_one();
    return true;
  }
  if (workers < maxWorkers) {
    try {
      SpawnWorker();
    } catch (const std::exception& e) {
      Log(base::Sprintf("http: no thread for a handler: %s", e.what()));
      if (workers == 0) {
        // Nothing would ever run it.
        tasks.pop_back();
        --queued;
        return false;
      }
    }
  }
  return true;
}

void Server::State::SpawnWorker() {
  std::thread([self = shared_from_this()] { self->WorkerLoop(); }).detach();
  ++workers;
}

void Server::State::WorkerLoop() noexcept {
  std::unique_lock<std::mutex> l(poolMu);
  for (;;) {
    if (tasks.empty()) {
      if (poolQuit) break;
      ++idleWorkers;
      bool woke = poolCv.wait_for(l, kWorkerIdle, [&] { return poolQuit || !tasks.empty(); });
      --idleWorkers;
      if (!woke) break;  // idle for long: end
      continue;
    }
    auto task = std::move(tasks.front());
    tasks.pop_front();
    --queued;
    l.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    l.lock();
  }
  --workers;
  poolDone.notify_all();
}

// After Shutdown, from the destructor: lets the threads end once nothing is
// left for them. When a handler still runs past the grace, they are left to
// end on their own (they hold the state) instead of being waited for.
void Server::State::Release() {
  bool handlerRunning;
  {
    std::lock_guard<std::mutex> l(mu);
    handlerRunning = running > 0;
  }
  {
    std::lock_guard<std::mutex> l(poolMu);
    poolQuit = true;
  }
  poolCv.notify_all();
  if (handlerRunning) {
    work.clear();
    for (auto& t : ioThreads) t.detach();
    ioThreads.clear();
    return;
  }
  {
    // Queued requests are dropped by the pool (no handler starts after
    // Shutdown), which hands their connections back to the I/O threads.
    std::unique_lock<std::mutex> l(poolMu);
    poolDone.wait(l, [&] { return workers == 0; });
  }
  work.clear();
  for (auto& t : ioThreads) t.join();
  ioThreads.clear();
}

base::Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, Handler handler, Limits limits,
                                                     LogFn log, HeadCheck check) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  std::shared_ptr<State> st;
  try {
    st = std::make_shared<State>();
    st->handler = std::move(handler);
    st->headCheck = std::move(check);
    st->limits = std::move(limits);
    st->log = std::move(log);
    st->maxWorkers = st->limits.max_handlers ? st->limits.max_handlers : kDefaultMaxHandlers;
    size_t n = st->limits.io_threads;
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 1, 4);
    for (size_t i = 0; i < n; ++i) {
      st->iocs.push_back(std::make_unique<net::io_context>(1));
      // A context makes its reactor (descriptors of its own) with its first
      // socket: made here, so that no accepted connection needs one later
      // when descriptors may have run out.
      Socket probe(st->iocs.back()->get_executor());
      Timer probeTimer(st->iocs.back()->get_executor());
    }
    st->acceptor.emplace(st->iocs[0]->get_executor());
    st->acceptPause.emplace(st->iocs[0]->get_executor());
    tcp::endpoint ep;
    if (hp->first.empty()) {
      ep = tcp::endpoint(tcp::v4(), hp->second);
    } else {
      ErrorCode ec;
      auto a = net::ip::make_address(hp->first, ec);
      if (ec) {
        tcp::resolver r(*st->iocs[0]);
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
    ErrorCode ec;
    st->acceptor->open(ep.protocol(), ec);
    if (!ec) st->acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) st->acceptor->bind(ep, ec);
    if (!ec) st->acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (!ec) st->acceptor->non_blocking(true, ec);  // for RetryAccept
    if (ec) return base::Fail(base::Sprintf("listen tcp %s: %s", addr, ec.message()));
    st->addr = EndpointText(st->acceptor->local_endpoint());
  } catch (const std::exception& e) {
    return base::Fail(base::Sprintf("listen tcp %s: %s", addr, e.what()));
  }
  return std::unique_ptr<Server>(new Server(std::move(st)));
}

Server::~Server() {
  Shutdown(0ms);
  st_->Release();
}

void Server::Start() {
  std::lock_guard<std::mutex> l(st_->mu);
  if (st_->started || st_->shutDown) return;
  st_->started = true;
  const Limits& lim = st_->limits;
  size_t budget = DescriptorBudget();
  size_t cap = lim.max_connections;
  if (budget != 0 && (cap == 0 || budget < cap)) cap = budget;
  st_->cap = cap;
  size_t per = lim.max_connections_per_address;
  if (per == 0 && cap != 0) per = std::max<size_t>(1, cap / 4);
  st_->capPerAddress = per;
  for (auto& ioc : st_->iocs) st_->work.push_back(net::make_work_guard(*ioc));
  for (size_t i = 0; i < st_->iocs.size(); ++i) {
    try {
      auto st = st_;
      st_->ioThreads.emplace_back([st, i] { st->RunIo(i); });
      st_->ioRunning = i + 1;
    } catch (const std::exception& e) {
      st_->Log(base::Sprintf("http: no I/O thread: %s", e.what()));
      break;
    }
  }
  auto st = st_;
  net::post(*st_->iocs[0], [st] {
    try {
      st->DoAccept();
    } catch (const std::exception& e) {
      st->Log(base::Sprintf("http: accept: %s", e.what()));
    }
  });
}

std::string Server::Addr() const { return st_->addr; }

bool Server::Shutdown(std::chrono::milliseconds grace) {
  bool threads;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    if (st_->shutDown) return st_->conns.empty();
    st_->shutDown = true;
    st_->stopping = true;
    threads = !st_->ioThreads.empty();
  }
  if (threads) {
    // Closed on the accept strand; waited for, so that nothing is accepted
    // once Shutdown has returned.
    std::promise<void> closed;
    auto done = closed.get_future();
    State* raw = st_.get();
    net::post(*st_->iocs[0], [raw, &closed] {
      ErrorCode ec;
      raw->acceptor->close(ec);
      raw->acceptPause->cancel(ec);
      closed.set_value();
    });
    done.wait();
  } else {
    ErrorCode ec;
    st_->acceptor->close(ec);
  }
  std::unique_lock<std::mutex> l(st_->mu);
  for (const auto& c : st_->conns) {
    net::post(c->sock.get_executor(), [c] { c->Abort(true); });
  }
  bool done = st_->cv.wait_for(l, grace, [&] { return st_->conns.empty(); });
  if (!done) {
    for (const auto& c : st_->conns) {
      net::post(c->sock.get_executor(), [c] { c->Abort(false); });
    }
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

size_t Server::ConnectionCap() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->cap;
}

size_t Server::ConnectionCapPerAddress() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->capPerAddress;
}

}  // namespace quarlex::http
