/*
 * Turns sockets into Conn objects that read and write whole buffers under a deadline. Dial
 * resolves a name, tries its addresses in turn and hands the connected descriptor to a Conn;
 * TcpListener does the same with the descriptors it accepts. Each recv and send is preceded by
 * waitFor, which polls until the socket is ready, the deadline passes or Shutdown has been called.
 * Asio serves to open, bind and connect, while transfers go straight to the system calls.
 */
#include "node/p2p/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/format.h"

namespace quarlex::p2p {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Canonical host text and port of a socket address.
void HostPortOf(const sockaddr_storage& ss, std::string& host, uint16_t& port) {
  // Families other than these two leave host and port as they were; ResolveHost passes an empty
  // host and skips the result if it is still empty.
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    host = IPString({reinterpret_cast<const uint8_t*>(&in->sin_addr), 4});
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    host = IPString({reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16});
    port = ntohs(in6->sin6_port);
  }
}

// Accepts one to five digits up to 65535; 65536 and a leading sign are refused. Zero passes:
// Listen uses it to get a port from the system, and Dial rejects it itself.
std::optional<uint16_t> ParsePort(std::string_view s) {
  unsigned v = 0;
  if (s.empty() || s.size() > 5) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

asio::ip::address AsioAddress(const std::array<uint8_t, 16>& ip16) {
  // IPv4 travels as a mapped 16-byte address; its last four bytes give a real IPv4 endpoint, so an
  // IPv4 socket is opened for it.
  if (IsV4Mapped(ip16)) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), ip16.data() + 12, 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), ip16.data(), 16);
  return asio::ip::address_v6(b);
}

}  // namespace

// ---- Conn ----

Conn::Conn(int fd) : fd_(fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // If the peer is already gone the call fails, and host_ stays empty and port_ 0.
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) HostPortOf(ss, host_, port_);
  sockaddr_storage ls{};
  len = sizeof ls;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ls), &len) == 0) {
    std::string h;
    uint16_t p = 0;
    HostPortOf(ls, h, p);
    local_ = JoinHostPort(h, p);
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  std::lock_guard g(fdMu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Conn::Shutdown() {
  std::lock_guard g(fdMu_);
  // The flag is set before the socket is shut, so a thread woken by it finds shut_ true and
  // returns ErrClosedConn rather than an end of stream.
  shut_.store(true);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

base::Status Conn::waitFor(short events, const std::atomic<int64_t>& deadline) {
  for (;;) {
    if (shut_.load()) return base::Fail(ErrClosedConn);
    int timeoutMs = -1;
    int64_t d = deadline.load();
    // A deadline of 0 means none was set, and poll then waits without limit.
    if (d != 0) {
      auto left = Clock::time_point(Clock::duration(d)) - Clock::now();
      if (left <= Clock::duration::zero()) return base::Fail(ErrTimeout);
      // Rounded up, so a remainder of 0.3 ms waits 1 ms instead of polling in a tight loop with 0,
      // and capped to fit an int. When poll runs out, the loop works out the time left again.
      timeoutMs = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    pollfd pfd{fd_, events, 0};
    int r = ::poll(&pfd, 1, timeoutMs);
    if (r > 0) return base::Ok();
    if (r < 0 && errno != EINTR) return base::Fail(base::Errorf("poll: %s", ErrnoText(errno)));
  }
}

// Fills out completely or fails. The deadline covers the whole call, as waitFor checks it before
// each recv, so a peer that trickles bytes gains no time.
base::Status Conn::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (auto s = waitFor(POLLIN, readDeadline_); !s) return s;
    ssize_t n = ::recv(fd_, out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      if (shut_.load()) return base::Fail(ErrClosedConn);
      // An end before the first byte is a plain EOF; after some bytes it means the data was cut
      // short.
      return base::Fail(got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (shut_.load()) return base::Fail(ErrClosedConn);
    return base::Fail(base::Errorf("read tcp %s: %s", RemoteAddr(), ErrnoText(errno)));
  }
  return base::Ok();
}

base::Status Conn::WriteAll(base::ByteView data) {
  size_t sent = 0;
  while (sent < data.size()) {
    if (auto s = waitFor(POLLOUT, writeDeadline_); !s) return s;
    // Poll only promises room for some bytes. Without MSG_DONTWAIT a large send on a blocking
    // socket could sleep past the deadline; this way it takes what fits and the loop waits again.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (shut_.load()) return base::Fail(ErrClosedConn);
    return base::Fail(base::Errorf("write tcp %s: %s", RemoteAddr(), ErrnoText(errno)));
  }
  return base::Ok();
}

// ---- Listener ----

struct TcpListener::impl {
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io;
  tcp::acceptor acc{io};
};

TcpListener::TcpListener(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

TcpListener::~TcpListener() {
  boost::system::error_code ec;
  impl_->acc.close(ec);
}

base::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& hostPort) {
  std::string host, portText;
  if (!SplitHostPort(hostPort, host, portText)) {
    return base::Fail(base::Errorf("listen tcp %s: missing port in address", hostPort));
  }
  auto port = ParsePort(portText);
  if (!port) return base::Fail(base::Errorf("listen tcp %s: invalid port", hostPort));
  std::array<uint8_t, 16> ip{};
  if (host.empty()) {
    ip = *ParseIP("0.0.0.0");
  } else if (auto p = ParseIP(host)) {
    ip = *p;
  } else {
    auto r = ResolveHost(host, std::chrono::seconds(5));
    if (!r) return base::Fail(base::Errorf("listen tcp %s: %v", hostPort, r.error()));
    if (r->empty()) return base::Fail(base::Errorf("listen tcp %s: no such host", hostPort));
    ip = *ParseIP((*r)[0]);
  }
  auto im = std::make_unique<impl>();
  tcp::endpoint ep(AsioAddress(ip), *port);
  boost::system::error_code ec;
  im->acc.open(ep.protocol(), ec);
  // Address reuse must be set before bind to have an effect on it; ec carries the first failure
  // past the remaining steps.
  if (!ec) im->acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im->acc.bind(ep, ec);
  if (!ec) im->acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail(base::Errorf("listen tcp %s: %s", hostPort, ec.message()));
  std::unique_ptr<TcpListener> l(new TcpListener(std::move(im)));
  // The bound endpoint is read back, because with port 0 the system has just chosen the real one.
  auto local = l->impl_->acc.local_endpoint(ec);
  l->port_ = local.port();
  std::string h = local.address().to_string();
  if (auto c = CanonicalIP(h)) h = *c;
  l->addr_ = JoinHostPort(h, l->port_);
  return l;
}

base::Result<std::unique_ptr<Conn>> TcpListener::Accept() {
  int fd = ::accept4(impl_->acc.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("accept: %s", ErrnoText(errno)));
  return std::make_unique<Conn>(fd);
}

// On Linux this makes a blocked accept4 return with an error. The descriptor stays open until the
// destructor, so its number cannot be reused while Accept may still be using it.
void TcpListener::Close() { ::shutdown(impl_->acc.native_handle(), SHUT_RDWR); }

std::string TcpListener::Addr() const { return addr_; }

// ---- Resolution and dialling ----

base::Result<std::vector<std::string>> ResolveHost(const std::string& host,
                                                   std::chrono::nanoseconds timeout) {
  if (auto c = CanonicalIP(host)) return std::vector<std::string>{*c};
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> out;
  };
  // Shared with the lookup thread, which may finish after the caller timed out and returned; the
  // last owner frees it.
  auto st = std::make_shared<state>();
  std::thread([st, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<std::string> out;
    for (addrinfo* a = res; rc == 0 && a != nullptr; a = a->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof ss));
      std::string h;
      uint16_t p = 0;
      HostPortOf(ss, h, p);
      // Keeps the order getaddrinfo gives and drops repeats, so Dial tries each address once.
      if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
    }
    if (res != nullptr) ::freeaddrinfo(res);
    std::lock_guard g(st->mu);
    st->rc = rc;
    st->out = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock l(st->mu);
  if (!st->cv.wait_for(l, timeout, [&] { return st->done; })) {
    return base::Fail(base::Errorf("lookup %s: i/o timeout", host));
  }
  if (st->rc != 0) return base::Fail(base::Errorf("lookup %s: %s", host, gai_strerror(st->rc)));
  return st->out;
}

base::Result<std::unique_ptr<Conn>> Dial(const std::string& address,
                                         std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string host, portText;
  if (!SplitHostPort(address, host, portText)) {
    return base::Fail(base::Errorf("dial tcp %s: missing port in address", address));
  }
  auto port = ParsePort(portText);
  if (!port || *port == 0) return base::Fail(base::Errorf("dial tcp %s: invalid port", address));
  auto ips = ResolveHost(host, timeout);
  if (!ips) return base::Fail(base::Errorf("dial tcp %s: %v", address, ips.error()));
  if (ips->empty()) return base::Fail(base::Errorf("dial tcp %s: no such host", address));
  base::Error last = base::Error::New("no address");
  for (const auto& ipText : *ips) {
    auto ip = ParseIP(ipText);
    if (!ip) continue;
    asio::io_context io;
    tcp::socket sock(io);
    tcp::endpoint ep(AsioAddress(*ip), *port);
    std::string target = JoinHostPort(ipText, *port);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) sock.non_blocking(true, ec);
    if (ec) {
      last = base::Errorf("dial tcp %s: %s", target, ec.message());
      continue;
    }
    sock.connect(ep, ec);
    if (ec == asio::error::would_block || ec == asio::error::in_progress) {
      auto left = deadline - Clock::now();
      // Time spent on the lookup and on earlier addresses is already gone from left. A negative
      // value is raised to 0, because poll takes a negative timeout as no limit.
      int ms = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      pollfd pfd{sock.native_handle(), POLLOUT, 0};
      int r;
      do {
        r = ::poll(&pfd, 1, ms);
      } while (r < 0 && errno == EINTR);
      if (r == 0) {
        last = base::Errorf("dial tcp %s: i/o timeout", target);
        break;
      }
      // The socket turns writable on failure as well as on success; SO_ERROR tells which.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(sock.native_handle(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        last = base::Errorf("dial tcp %s: connect: %s", target, ErrnoText(soErr));
        if (Clock::now() >= deadline) break;
        continue;
      }
    } else if (ec) {
      last = base::Errorf("dial tcp %s: connect: %s", target, ec.message());
      continue;
    }
    sock.non_blocking(false, ec);
    // release takes the descriptor away from sock, whose destructor would otherwise close it under
    // the new Conn.
    int fd = sock.release(ec);
    if (ec) {
      last = base::Errorf("dial tcp %s: %s", target, ec.message());
      continue;
    }
    return std::make_unique<Conn>(fd);
  }
  return base::Fail(last);
}

}  // namespace quarlex::p2p
