#pragma once
// Fixture pieces for the peer tests: in-process servers on 127.0.0.1 over
// real regtest chains on temporary directories, and a scripted raw peer that
// speaks the wire protocol over a real socket.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "consensus/network.h"
#include "node/chain/chain.h"
#include "node/chain/chain_test_util.h"
#include "node/chain/testutil/miner.h"
#include "node/mempool/chain_view.h"
#include "node/mempool/mempool.h"
#include "node/p2p/server.h"

namespace quarlex::p2p {

using namespace std::chrono_literals;

// Reaches the server's tables from tests.
struct ServerTestAccess {
  static std::map<std::string, int64_t> noDial(Server& s) {
    std::lock_guard g(s.mu_);
    return {s.noDial_.begin(), s.noDial_.end()};
  }
  static void setOffsets(Server& s, const std::vector<int64_t>& v) {
    std::lock_guard g(s.mu_);
    s.offsets_.clear();
    for (size_t i = 0; i < v.size(); ++i) s.offsets_[i + 1000] = v[i];
  }
  static std::unordered_map<uint64_t, int64_t> offsets(Server& s) {
    std::lock_guard g(s.mu_);
    return s.offsets_;
  }
  static size_t requested(Server& s) {
    std::lock_guard g(s.mu_);
    return s.requested_.size();
  }
  static void maintenance(Server& s) { s.maintenance(); }
  static void seed(Server& s) { s.seed(); }
  static bool addAddr(Server& s, const NetAddr& a) {
    std::lock_guard g(s.mu_);
    return s.addAddrLocked(a);
  }
  static std::vector<NetAddr> addAddrs(Server& s, const std::vector<NetAddr>& a) {
    return s.addAddrs(a);
  }
  static std::unordered_map<std::string, addrInfo> book(Server& s) {
    std::lock_guard g(s.mu_);
    return s.addrs_;
  }
  static void setBook(Server& s, std::vector<addrInfo> entries) {
    std::lock_guard g(s.mu_);
    s.addrs_.clear();
    for (auto& e : entries) s.addrs_[e.Addr] = e;
    s.addrDirty_ = true;
  }
  static void save(Server& s) {
    std::lock_guard g(s.mu_);
    s.saveAddrsLocked();
  }
  static bool dirty(Server& s) {
    std::lock_guard g(s.mu_);
    return s.addrDirty_;
  }
  static void dialPass(Server& s) { s.dialPass(); }
  static void onHeaders(Peer& p, const std::vector<types::Header>& hs) { p.onHeaders(hs); }
  static bool admitRandomXKey(Peer& p, int cls, const types::Hash& key) {
    return p.admitRandomXKey(cls, key);
  }
  // Shrinks the node's socket buffer towards a peer, so that its writer
  // blocks on the first large message the peer does not read.
  static void shrinkSendBuffer(Peer& p) {
    int small = 4096;
    ::setsockopt(p.conn_->Fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  static void clearBlockQueue(Peer& p) {
    std::lock_guard g(p.mu_);
    p.blockQueue_.clear();
  }
  static std::chrono::nanoseconds saveTimed(Server& s) {
    std::lock_guard g(s.mu_);
    s.addrDirty_ = true;
    const auto t0 = std::chrono::steady_clock::now();
    s.saveAddrsLocked();
    return std::chrono::steady_clock::now() - t0;
  }
  static std::optional<int64_t> headerHeight(Server& s, const types::Hash& h) {
    return s.headerHeight(h);
  }
};

inline const consensus::Params& Regtest() { return **consensus::ParamsFor("regtest"); }

// Polls cond every 10 ms until it holds or the timeout passes.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A chain, a memory pool and a peer server on a temporary directory.
struct TestNode {
  explicit TestNode(const std::function<void(Config&)>& tweak = {}, bool listen = true,
                    bool pool = true) {
    log = std::make_shared<chain::testutil::CaptureLog>();
    chain::Options opt;
    opt.NoSync = true;  // nothing here outlives the process; flushes only cost time
    auto c = chain::Chain::OpenWithOptions(dir / "chain", Regtest(), log, opt);
    if (!c) ADD_FAILURE() << c.error().Message();
    chain = std::move(*c);
    if (pool) {
      view = std::make_unique<mempool::ChainViewOf<chain::Chain>>(*chain);
      mp = std::make_unique<mempool::Mempool>(*view);
      chain->Subscribe(mp.get());
    }
    cfg.Params = &Regtest();
    cfg.Log = log;
    cfg.DataDir = dir.Path();
    if (listen) cfg.Listen = "127.0.0.1:0";
    cfg.DialInterval = 1h;  // tests drive the manager's work themselves
    if (tweak) tweak(cfg);
    srv = Server::New(chain.get(), mp.get(), cfg);
    if (mp) mp->OnAccept = [this](const types::Tx& tx) { srv->RelayTx(tx); };
    auto st = srv->Start();
    if (!st) ADD_FAILURE() << st.error().Message();
  }
  ~TestNode() {
    srv->Stop();
    srv.reset();
    (void)chain->Close();
  }
  std::string Addr() const { return srv->ListenAddr(); }
  bool WaitLog(std::string_view part, std::chrono::milliseconds t = 10s) const {
    return Eventually([&] { return log->Has(part); }, t);
  }
  std::shared_ptr<Peer> OnlyPeer() const {
    auto ps = srv->Peers();
    return ps.size() == 1 ? ps[0] : nullptr;
  }

  chain::testutil::TempDir dir;
  std::shared_ptr<chain::testutil::CaptureLog> log;
  std::unique_ptr<chain::Chain> chain;
  std::unique_ptr<mempool::ChainViewOf<chain::Chain>> view;
  std::unique_ptr<mempool::Mempool> mp;
  Config cfg;
  std::unique_ptr<Server> srv;
};

// A peer written by hand over a real socket.
struct RawPeer {
  explicit RawPeer(std::unique_ptr<Conn> c) : conn(std::move(c)) {}
  explicit RawPeer(const std::string& addr) {
    auto c = Dial(addr, 5s);
    if (!c) ADD_FAILURE() << c.error().Message();
    else conn = std::move(*c);
  }
  // A peer that stops reading should fill the node's side soon: a 4 KiB
  // receive buffer.
  void ShrinkReceiveBuffer() {
    int small = 4096;
    ::setsockopt(conn->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  void Send(std::string_view cmd, const base::Bytes& payload) {
    conn->SetWriteDeadline(std::chrono::steady_clock::now() + 5s);
    auto st = WriteMessage(*conn, Regtest().Magic, cmd, payload);
    if (!st) ADD_FAILURE() << st.error().Message();
  }
  void SendRaw(const base::Bytes& bytes) {
    conn->SetWriteDeadline(std::chrono::steady_clock::now() + 5s);
    (void)conn->WriteAll(bytes);
  }
  base::Result<Message> Read(std::chrono::milliseconds t = 5s) {
    conn->SetReadDeadline(std::chrono::steady_clock::now() + t);
    return ReadMessage(*conn, Regtest().Magic);
  }
  // The next message with that command; others are skipped.
  base::Result<Message> ReadUntil(std::string_view cmd, std::chrono::milliseconds t = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    for (;;) {
      conn->SetReadDeadline(deadline);
      auto m = ReadMessage(*conn, Regtest().Magic);
      if (!m || m->Command == cmd) return m;
    }
  }
  // Every message that arrives within t.
  std::vector<Message> Drain(std::chrono::milliseconds t) {
    std::vector<Message> out;
    const auto deadline = std::chrono::steady_clock::now() + t;
    for (;;) {
      conn->SetReadDeadline(deadline);
      auto m = ReadMessage(*conn, Regtest().Magic);
      if (!m) return out;
      out.push_back(std::move(*m));
    }
  }
  // A nonce of 0 takes a fresh one: two raw peers with one nonce on one host
  // are duplicates of each other.
  VersionMsg Version(uint64_t nonce = 0, int32_t height = 0) const {
    static std::atomic<uint64_t> next{0x7000'0000};
    if (nonce == 0) nonce = next.fetch_add(1);
    VersionMsg v;
    v.Version = 1;
    v.Services = 1;
    v.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    v.Nonce = nonce;
    v.UserAgent = "/raw/";
    v.StartHeight = height;
    return v;
  }
  // version and verack both ways.
  void Handshake(uint64_t nonce = 0, int32_t height = 0) {
    Send(CmdVersion, Version(nonce, height).Encode());
    Send(CmdVerack, {});
    auto m = ReadUntil(CmdVerack);
    if (!m) ADD_FAILURE() << "no verack: " << m.error().Message();
  }
  // True when the node closes the connection within t.
  bool Closed(std::chrono::milliseconds t = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + t;
    for (;;) {
      conn->SetReadDeadline(deadline);
      auto m = ReadMessage(*conn, Regtest().Magic);
      if (!m) return !m.error().Is(ErrTimeout);
    }
  }
  std::unique_ptr<Conn> conn;
};

}  // namespace quarlex::p2p
