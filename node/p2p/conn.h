#pragma once
// TCP connections for peers: blocking sockets with deadlines. A Conn is read
// by one thread and written by another; the deadlines are kept apart, poll
// waits with the time left, and sends never raise SIGPIPE. Shutdown wakes a
// reader or writer blocked on the socket; the descriptor is closed only by
// Close or the destructor, once both have ended.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "node/p2p/wire.h"

namespace quarlex::p2p {

inline const base::Error ErrTimeout = base::Error::Fixed("i/o timeout");
inline const base::Error ErrClosedConn = base::Error::Fixed("use of closed network connection");

using SteadyTime = std::chrono::steady_clock::time_point;

class Conn final : public MsgReader, public MsgWriter {
 public:
  // Takes ownership of a connected socket descriptor.
  explicit Conn(int fd);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void SetReadDeadline(SteadyTime t) { readDeadline_.store(t.time_since_epoch().count()); }
  void SetWriteDeadline(SteadyTime t) { writeDeadline_.store(t.time_since_epoch().count()); }
  base::Status ReadFull(std::span<uint8_t> out) override;
  base::Status WriteAll(base::ByteView data) override;
  // Ends both directions; blocked reads and writes return.
  void Shutdown();
  void Close();

  // The remote address: canonical host text and port.
  const std::string& RemoteHost() const { return host_; }
  uint16_t RemotePort() const { return port_; }
  // "host:port" with brackets around IPv6.
  std::string RemoteAddr() const { return JoinHostPort(host_, port_); }
  // The local end, "host:port".
  const std::string& LocalAddr() const { return local_; }
  int Fd() const { return fd_; }

 private:
  base::Status waitFor(short events, const std::atomic<int64_t>& deadline);
  int fd_;
  std::mutex fdMu_;  // Shutdown and Close, which may race
  std::atomic<bool> shut_{false};
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
  std::string host_;
  uint16_t port_ = 0;
  std::string local_;
};

// A listening socket (SO_REUSEADDR, never SO_REUSEPORT).
class TcpListener {
 public:
  static base::Result<std::unique_ptr<TcpListener>> Listen(const std::string& hostPort);
  ~TcpListener();
  // Blocks until a connection arrives or Close is called.
  base::Result<std::unique_ptr<Conn>> Accept();
  void Close();
  std::string Addr() const;  // the actual address
  uint16_t Port() const { return port_; }

 private:
  struct impl;
  explicit TcpListener(std::unique_ptr<impl> i);
  std::unique_ptr<impl> impl_;
  uint16_t port_ = 0;
  std::string addr_;
};

// Resolves a host name within the deadline; the lookup runs on a thread of
// its own that is abandoned (and finishes later) when the deadline passes.
base::Result<std::vector<std::string>> ResolveHost(const std::string& host,
                                                   std::chrono::nanoseconds timeout);

// Dials "host:port" within the timeout, resolution included.
base::Result<std::unique_ptr<Conn>> Dial(const std::string& address,
                                         std::chrono::nanoseconds timeout);

}  // namespace quarlex::p2p
