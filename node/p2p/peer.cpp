// One peer connection: the reader and writer tasks, the send queue, the
// handshake, the dispatch of messages, keep-alive and the disconnect sequence.
#include <openssl/rand.h>

#include <thread>

#include "internal/base/format.h"
#include "node/p2p/server.h"

namespace quarlex::p2p {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {
constexpr auto kWriteTimeout = 120s;
// Pings go out about every kPingEvery seconds, so a peer that answers them stays far below this
// limit even when it has nothing else to say.
constexpr int64_t kIdleSeconds = 300;
constexpr int64_t kStallSeconds = 60;
constexpr int64_t kPingEvery = 60;

// a - b, held at the 64-bit limits instead of overflowing: peers choose the
// timestamps that reach this.
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Overflow needs one negative operand and one that is not, so the sign of b tells the side:
  // INT64_MAX - (-1) gives INT64_MAX, INT64_MIN - 1 gives INT64_MIN.
  return b < 0 ? INT64_MAX : INT64_MIN;
}

uint64_t RandomU64() {
  uint8_t b[8] = {};
  if (RAND_bytes(b, sizeof b) != 1) base::Panic("p2p: secure random source failed");
  return base::LoadLE64(b);
}
}  // namespace

Peer::Peer(Server* s, std::unique_ptr<Conn> conn, bool inbound, std::string dialAddr,
           bool oneShot)
    : s_(s),
      id_(s->nextID_.fetch_add(1) + 1),
      conn_(std::move(conn)),
      dialAddr_(std::move(dialAddr)),
      inbound_(inbound),
      oneShot_(oneShot),
      connTime_(s->now()),
      connSteady_(Steady::now()) {
  host_ = conn_->RemoteHost();
  addr_ = conn_->RemoteAddr();
  // Idle time is measured from here until the first message arrives; left at zero, maintain would
  // see the new peer as idle for too long.
  lastRecv_ = connTime_;
}

Peer::~Peer() = default;

// Each thread holds its own reference, so the peer lives until both loops end. shared_from_this
// needs a peer already owned by a shared_ptr, which rules out calling this from the constructor.
void Peer::start() {
  auto self = shared_from_this();
  std::thread([self]() mutable {
    Server* s = self->s_;
    self->readLoop();
    self->taskEnded();
    // The reference goes before taskEnd, so a task that has reported its end no longer holds the
    // peer. This may free the peer, which is why s was copied out first.
    self.reset();
    s->taskEnd();
  }).detach();
  std::thread([self]() mutable {
    Server* s = self->s_;
    self->writeLoop();
    self->taskEnded();
    self.reset();
    s->taskEnd();
  }).detach();
}

void Peer::taskEnded() {
  // The socket is closed only once both tasks have ended.
  if (tasks_.fetch_sub(1) == 1) conn_->Close();
}

// ---- Sending ----

void Peer::send(std::string_view command, base::Bytes payload) {
  sendShared(command, std::make_shared<const base::Bytes>(std::move(payload)));
}

// Queues a payload that several peers may share without copying. Past either limit nothing is
// queued and the peer is disconnected; once quit_ has closed, messages are dropped silently.
void Peer::sendShared(std::string_view command, std::shared_ptr<const base::Bytes> payload) {
  const auto len = static_cast<int64_t>(payload->size());
  bool overflow = false;
  {
    // Bytes are added only under the queue lock (the writer only takes them
    // away), so the check below holds for the sum of every queued payload.
    std::lock_guard q(qmu_);
    if (quit_.Closed()) return;
    // Subtracting from the limit avoids an overflow in the sum. With a limit of 100 and 90 bytes
    // counted, a payload of 10 fits and one of 11 does not.
    if (queue_.size() >= SendQueueLimit || len > SendQueueByteLimit - sendBytes_.load()) {
      overflow = true;
    } else {
      sendBytes_.fetch_add(len);
      queue_.push_back(outMsg{std::string(command), std::move(payload)});
    }
  }
  if (overflow) {
    if (overflowed_.exchange(true)) return;  // one disconnect task is enough
    auto self = shared_from_this();
    s_->spawn([self] { self->disconnect("send queue overflow"); });
    return;
  }
  qcv_.notify_one();
}

void Peer::sendVersion() {
  VersionMsg v;
  v.Version = 1;
  v.Services = 1;
  v.Timestamp = s_->now();
  // The nonce is the server's, the same on each connection; a peer that sends it back is this node
  // itself, as onVersion checks.
  v.Nonce = s_->nonce_;
  v.UserAgent = s_->cfg_.UserAgent;
  v.StartHeight = static_cast<int32_t>(s_->chain_->Height());
  v.ListenPort = s_->listenPort();
  send(CmdVersion, v.Encode());
}

// Holds back a caller with much to send until both the bytes and the message count are low enough,
// looking every 10 ms. False means the connection is ending, so the caller should stop sending.
bool Peer::waitSendRoom() {
  const auto deadline = Steady::now() + s_->cfg_.SendRoomTimeout;
  for (;;) {
    size_t queued;
    {
      std::lock_guard q(qmu_);
      queued = queue_.size();
    }
    if (sendBytes_.load() <= SendRoomBytes && queued <= SendRoomMessages) return true;
    if (Steady::now() >= deadline) {
      disconnect("not reading the data it requested");
      return false;
    }
    if (quit_.WaitFor(10ms)) return false;
  }
}

void Peer::writeLoop() {
  const Magic& magic = s_->p_.Magic;
  for (;;) {
    outMsg m;
    {
      std::unique_lock q(qmu_);
      qcv_.wait(q, [&] { return !queue_.empty() || quit_.Closed(); });
      if (quit_.Closed()) return;  // what is still queued is dropped
      m = std::move(queue_.front());
      queue_.pop_front();
    }
    conn_->SetWriteDeadline(Steady::now() + kWriteTimeout);
    auto st = WriteMessage(*conn_, magic, m.command, *m.payload);
    const auto len = static_cast<int64_t>(m.payload->size());
    // The bytes stay counted until the write ends, so the limits in sendShared and waitSendRoom
    // include the message being written as well as the queued ones.
    sendBytes_.fetch_sub(len);
    if (!st) {
      disconnect("write: " + st.error().Message());
      return;
    }
    versionSent_.store(true);
    std::lock_guard g(mu_);
    lastSend_ = s_->now();
    bytesSent_ += static_cast<uint64_t>(len) + FrameHeaderSize;
  }
}

// ---- Reading ----

void Peer::readLoop() {
  const Magic& magic = s_->p_.Magic;
  while (!quit_.Closed()) {
    // Before the handshake the deadline runs from the connection's start:
    // 15 s in all, however the peer trickles its messages.
    conn_->SetReadDeadline(ready_.load() ? Steady::now() + s_->cfg_.ReadTimeout
                                         : connSteady_ + s_->cfg_.HandshakeTimeout);
    auto m = ReadMessage(*conn_, magic);
    if (!m) {
      // Broken framing is scored, while a timeout or closed connection costs nothing; either way
      // the loop ends, and with it the connection.
      if (m.error().Is(ErrBadChecksum)) {
        s_->Misbehave(*this, 10, "bad checksum");
      } else if (m.error().Is(ErrBadMagic) || m.error().Is(ErrPayloadTooLarge)) {
        s_->Misbehave(*this, 50, m.error().Message());
      }
      break;
    }
    {
      std::lock_guard g(mu_);
      lastRecv_ = s_->now();
      bytesRecv_ += m->Payload.size() + FrameHeaderSize;
    }
    // A payload that fails to decode costs points, but the loop goes on because the frame was read
    // whole. If the score led to a disconnect, the loop condition sees quit_ closed.
    if (auto st = handle(*m); !st) {
      s_->Misbehave(*this, 20, base::Sprintf("malformed %s: %v", m->Command, st.error()));
    }
  }
  disconnect("read loop ended");
}

// ---- Dispatch ----

base::Status Peer::handle(const Message& m) {
  const std::string& c = m.Command;
  const base::ByteView p(m.Payload.data(), m.Payload.size());
  if (c == CmdVersion) return onVersion(p);
  if (c == CmdVerack) {
    gotVerack_.store(true);
    checkReady();
    return base::Ok();
  }
  if (!ready_.load()) {
    s_->Misbehave(*this, 10, "message before handshake: " + base::Quote(c));
    return base::Ok();
  }
  if (c == CmdTx) {
    auto tx = DecodeTx(p);
    if (!tx) return base::Fail(tx.error());
    onTx(*tx);
  } else if (c == CmdInv) {
    auto inv = DecodeInv(p);
    if (!inv) return base::Fail(inv.error());
    onInv(*inv);
  } else if (c == CmdAddr) {
    auto a = DecodeAddr(p);
    if (!a) return base::Fail(a.error());
    onAddr(*a);
  } else if (c == CmdPing) {
    auto n = decodeU64(p);
    if (!n) return base::Fail(n.error());
    send(CmdPong, base::Bytes(p.begin(), p.end()));
  } else if (c == CmdPong) {
    auto n = decodeU64(p);
    if (!n) return base::Fail(n.error());
    std::lock_guard g(mu_);
    if (pingSent_ != 0 && *n == pingNonce_) {
      pingRTT_ = std::chrono::duration<double>(Steady::now() - pingSentSteady_).count();
    }
  } else if (c == CmdBlock) {
    auto b = DecodeBlock(p);
    if (!b) return base::Fail(b.error());
    onBlock(*b);
  } else if (c == CmdHeaders) {
    auto h = DecodeHeaders(p);
    if (!h) return base::Fail(h.error());
    onHeaders(*h);
  } else if (c == CmdMempool) {
    onMempool();
  } else if (c == CmdGetAddr) {
    onGetAddr();
  } else if (c == CmdGetData) {
    auto inv = DecodeInv(p);
    if (!inv) return base::Fail(inv.error());
    onGetData(*inv);
  } else if (c == CmdNotFound) {
    auto inv = DecodeInv(p);
    if (!inv) return base::Fail(inv.error());
    onNotFound(*inv);
  } else if (c == CmdGetBlocks) {
    auto l = DecodeLocator(p);
    if (!l) return base::Fail(l.error());
    onGetBlocks(*l);
  } else if (c == CmdGetHeaders) {
    auto l = DecodeLocator(p);
    if (!l) return base::Fail(l.error());
    onGetHeaders(*l);
  }
  // Any other command is ignored.
  return base::Ok();
}

// ---- Handshake ----

base::Status Peer::onVersion(base::ByteView payload) {
  if (gotVersion_.load()) {
    s_->Misbehave(*this, 1, "duplicate version");
    return base::Ok();
  }
  auto v = DecodeVersion(payload);
  if (!v) return base::Fail(v.error());
  if (v->Nonce == s_->nonce_) {
    s_->avoidDial(dialAddr_, std::chrono::hours(24 * 365));
    if (inbound_) {
      // The outbound end of this loop is ours too; it may not see our
      // "version" before this end closes, so it is avoided from here.
      std::vector<std::shared_ptr<Peer>> all;
      {
        std::lock_guard g(s_->mu_);
        for (const auto& [id, q] : s_->peers_) all.push_back(q);
      }
      for (const auto& q : all) {
        // These are the two ends of one connection: the outbound side's local address is the
        // remote address of this inbound side.
        if (!q->Inbound() && q->conn_->LocalAddr() == addr_) {
          s_->avoidDial(q->DialAddr(), std::chrono::hours(24 * 365));
          q->disconnect("connected to self");
        }
      }
    }
    disconnect("connected to self");
    return base::Ok();
  }
  remoteNonce_.store(v->Nonce);
  std::string gone;
  if (auto drop = s_->duplicateToDrop(*this, v->Nonce, &gone)) {
    s_->avoidDial(drop->DialAddr(), 600s);
    drop->disconnectAfterVersion("duplicate connection to the same node");
    // When this connection is the one dropped, returning before gotVersion_ is set keeps its
    // handshake from completing; otherwise this one goes on and the other is closed.
    if (drop.get() == this) return base::Ok();
  } else if (!gone.empty()) {
    s_->avoidDial(gone, 600s);
  }
  if (v->Version < 1) {
    disconnect("obsolete protocol version");
    return base::Ok();
  }
  const int64_t offset = SaturatingSub(v->Timestamp, s_->now());
  {
    std::lock_guard g(mu_);
    bestHeight_ = v->StartHeight;
    // The peer's host is paired with the port it says it listens on, as an inbound connection's
    // source port is not one to dial. Port 0 records no address.
    if (v->ListenPort != 0) {
      if (auto ip = ParseIP(host_)) {
        NetAddr a;
        a.Time = static_cast<uint32_t>(s_->now());
        a.Services = v->Services;
        a.IP.assign(ip->begin(), ip->end());
        a.Port = v->ListenPort;
        listenAddr_ = a;
      }
    }
    version_ = std::move(*v);
  }
  s_->recordOffset(id_, offset);
  gotVersion_.store(true);
  // Queued before checkReady, which may add requests of its own, so the verack goes out ahead of
  // them.
  send(CmdVerack, {});
  checkReady();
  return base::Ok();
}

// Called after both version and verack, so whichever comes last completes the handshake. A set
// ready_ keeps a repeated verack from running the rest again, and dropping_ holds back a duplicate
// about to be closed.
void Peer::checkReady() {
  if (!gotVersion_.load() || !gotVerack_.load() || ready_.load() || dropping_.load()) return;
  if (quit_.Closed()) return;
  int64_t height;
  {
    std::lock_guard g(mu_);
    height = bestHeight_;
  }
  ready_.store(true);
  s_->log_->Printf("p2p: peer %d connected (%s, inbound=%v, height %d)", id_, addr_, inbound_,
                   height);
  const bool fixed = !s_->cfg_.Connect.empty();
  if (!inbound_) {
    s_->markGood(dialAddr_);
    if (!fixed && (oneShot_ || s_->AddrCount() < 1'000)) send(CmdGetAddr, {});
  }
  // A one-shot connection asks for addresses at most and stops here, without announcing any or
  // requesting headers.
  if (oneShot_) return;
  auto addrs = s_->knownAddrs(1'000);
  if (!addrs.empty() && !fixed) send(CmdAddr, EncodeAddr(addrs));
  sendGetHeaders();
}

// ---- Disconnecting ----

void Peer::disconnect(const std::string& reason) {
  // The first reason wins: later calls do nothing, and a concurrent one waits until the first has
  // finished.
  std::call_once(closeOnce_, [&] {
    if (reason != "shutdown") {
      s_->log_->Printf("p2p: disconnect peer %d (%s): %s", id_, addr_, reason);
    }
    // quit_ closes before qmu_ is taken and released, so the writer has either seen it in its
    // predicate or is already waiting when notify_all comes; without the lock the wakeup could be
    // lost. Shutdown then frees loops blocked on the socket.
    quit_.Close();
    { std::lock_guard q(qmu_); }
    qcv_.notify_all();
    conn_->Shutdown();
    s_->removePeer(*this);
  });
}

void Peer::disconnectAfterVersion(const std::string& reason) {
  // The other end learns who we are (and that it dialled a duplicate) only
  // from our "version"; give the writer a moment to send it before closing.
  dropping_.store(true);
  if (versionSent_.load()) {
    disconnect(reason);
    return;
  }
  auto self = shared_from_this();
  s_->spawn([self, reason] {
    // Up to 100 waits of 10 ms, about one second, ending early once the version is sent or the
    // peer quits.
    for (int i = 0; i < 100 && !self->versionSent_.load() && !self->quit_.Closed(); ++i) {
      self->quit_.WaitFor(10ms);
    }
    self->disconnect(reason);
  });
}

// ---- Maintenance ----

void Peer::maintain(int64_t tipHeight) {
  std::vector<types::Hash> stalled;
  std::optional<uint64_t> ping;
  bool wantHeaders = false;
  int64_t idle;
  {
    // Decisions are made under mu_; the sends and disconnects they call for come after it is
    // released.
    std::lock_guard g(mu_);
    const int64_t t = s_->now();
    idle = t - lastRecv_;
    for (auto it = inflight_.begin(); it != inflight_.end();) {
      // A block asked for at second 100 is stalled at 161, not yet at 160.
      if (t - it->second > kStallSeconds) {
        stalled.push_back(it->first);
        it = inflight_.erase(it);
      } else {
        ++it;
      }
    }
    if (pingSent_ == 0 || t - pingSent_ > kPingEvery) {
      pingNonce_ = RandomU64();
      pingSent_ = t;
      pingSentSteady_ = Steady::now();
      ping = pingNonce_;
    }
    // Headers are requested only when the peer claims a higher chain and no blocks are queued or
    // on the way.
    wantHeaders = tipHeight < bestHeight_ && blockQueue_.empty() && inflight_.empty();
  }
  if (idle > kIdleSeconds) {
    disconnect("idle");
    return;
  }
  if (!stalled.empty()) {
    for (const auto& h : stalled) s_->unclaim(h);
    disconnect("block download stalled");
    return;
  }
  if (ping) send(CmdPing, encodeU64(*ping));
  if (wantHeaders) sendGetHeaders();
}

// ---- Snapshot ----

PeerInfo Peer::Info() const {
  PeerInfo i;
  i.ID = id_;
  i.Addr = addr_;
  i.Inbound = inbound_;
  i.BanScore = score_.load();
  i.ConnTime = connTime_;
  i.SendQueue = sendBytes_.load();
  // The fields below are read under one hold of mu_, so they belong together. Until a version has
  // arrived, the three taken from it keep their defaults.
  std::lock_guard g(mu_);
  if (version_) {
    i.Version = version_->Version;
    i.SubVer = version_->UserAgent;
    i.StartingHeight = version_->StartHeight;
  }
  i.SyncedHeight = bestHeight_;
  i.LastSend = lastSend_;
  i.LastRecv = lastRecv_;
  i.PingTime = pingRTT_;
  i.BytesSent = bytesSent_;
  i.BytesRecv = bytesRecv_;
  i.InFlight = static_cast<int>(inflight_.size());
  i.Queued = static_cast<int>(blockQueue_.size());
  return i;
}

}  // namespace quarlex::p2p
