/*
 * Creates, starts and stops the peer-to-peer server, keeps its table of connections and decides
 * whom to dial. New fills in defaults and subscribes to chain events; Start launches the accept
 * and manager threads, which both bring connections in through addPeer, and removePeer undoes its
 * entries. mu_ guards the peer, dial and address tables, wgMu_ the count of running tasks. Stop
 * closes quit_, disconnects the peers and waits for that count to reach zero, because the threads
 * are detached and use the server.
 */
#include "node/p2p/server.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/version/version.h"
#include "node/store/file.h"

namespace quarlex::p2p {

using namespace std::chrono_literals;

namespace {
// Our recent dials remembered for duplicateToDrop: how many, and how long.
constexpr size_t kGoneDials = 64;
constexpr auto kGoneDialWindow = 60s;
}  // namespace

const std::string DefaultUserAgent = "/quarlexd:" + std::string(version::String) + "/";

// ---- Signal ----

bool Signal::Close() {
  // The flag changes under mu_, so a WaitFor that has just tested it cannot miss the wake-up. Only
  // the first caller gets true.
  std::lock_guard g(mu_);
  if (closed_.load()) return false;
  closed_.store(true, std::memory_order_release);
  cv_.notify_all();
  return true;
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return closed_.load(); });
}

// ---- Chain events through a seat that outlives the server ----

// The chain keeps its listeners until it closes and has no way to drop one,
// so the server subscribes a small seat that forwards to it and is detached
// when the server goes. Seats live for the whole process.
class Server::seat final : public chain::Listener {
 public:
  explicit seat(Server* s) : s_(s) {}
  void BlockConnected(const types::Block& b, const consensus::BlockIndex* idx) override {
    // Held through the forwarded call, so detach waits for an event in progress and no event
    // reaches the server afterwards.
    std::lock_guard g(mu_);
    if (s_ != nullptr) s_->BlockConnected(b, idx);
  }
  void BlockDisconnected(const types::Block& b, const consensus::BlockIndex* idx) override {
    std::lock_guard g(mu_);
    if (s_ != nullptr) s_->BlockDisconnected(b, idx);
  }
  void detach() {
    std::lock_guard g(mu_);
    s_ = nullptr;
  }

 private:
  std::mutex mu_;
  Server* s_;
};

namespace {
std::mutex seatsMu;
std::vector<std::unique_ptr<chain::Listener>>& seats() {
  static auto* v = new std::vector<std::unique_ptr<chain::Listener>>();
  return *v;
}

int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// ---- Creation ----

Server::Server(chain::Chain* chain, mempool::Mempool* mp, Config cfg)
    : cfg_(std::move(cfg)), p_(*cfg_.Params), chain_(chain), mp_(mp) {}

std::unique_ptr<Server> Server::New(chain::Chain* chain, mempool::Mempool* mp, Config cfg) {
  if (cfg.Params == nullptr) cfg.Params = &chain->Params();
  if (cfg.MaxPeers <= 0) cfg.MaxPeers = DefaultMaxPeers;
  if (cfg.UserAgent.empty()) cfg.UserAgent = DefaultUserAgent;
  if (!cfg.Log) cfg.Log = chain::StandardLogger();
  if (cfg.DialInterval <= 0ns) cfg.DialInterval = 5s;
  if (!cfg.Now) cfg.Now = wallNow;
  if (!cfg.Monotonic) cfg.Monotonic = [] { return std::chrono::steady_clock::now(); };
  if (cfg.HandshakeTimeout <= 0ns) cfg.HandshakeTimeout = 15s;
  if (cfg.ReadTimeout <= 0ns) cfg.ReadTimeout = 300s;
  if (cfg.DialTimeout <= 0ns) cfg.DialTimeout = 5s;
  if (cfg.SendRoomTimeout <= 0ns) cfg.SendRoomTimeout = 60s;
  if (!cfg.AllowPrivateAddrs) cfg.AllowPrivateAddrs = cfg.Params->Name == "regtest";
  std::unique_ptr<Server> s(new Server(chain, mp, std::move(cfg)));
  s->log_ = s->cfg_.Log;
  uint8_t b[8] = {};
  if (RAND_bytes(b, sizeof b) != 1) base::Panic("p2p: secure random source failed");
  s->nonce_ = base::LoadLE64(b);
  const auto timeout = s->cfg_.DialTimeout;
  s->lookupHost_ = [timeout](const std::string& host) { return ResolveHost(host, timeout); };
  {
    std::lock_guard g(s->mu_);
    s->loadAddrs();
    s->loadBans();
  }
  auto st = std::make_unique<seat>(s.get());
  s->seat_ = st.get();
  {
    std::lock_guard g(seatsMu);
    seats().push_back(std::move(st));
  }
  // Subscribed last: events can arrive from here on, even before Start, so the nonce, the address
  // book and the bans are already in place.
  chain->Subscribe(s->seat_);
  return s;
}

Server::~Server() {
  Stop();
  if (seat_ != nullptr) seat_->detach();
}

// ---- Tasks ----

void Server::taskBegin() {
  // Called before the thread is started; if the thread counted itself, Stop could see zero and
  // miss it.
  std::lock_guard g(wgMu_);
  ++tasks_;
}

void Server::taskEnd() {
  std::lock_guard g(wgMu_);
  // Notifies while holding wgMu_, so Stop cannot return, and the server be destroyed, while
  // notify_all is still using wgCv_.
  if (--tasks_ == 0) wgCv_.notify_all();
}

void Server::spawn(std::function<void()> fn) {
  {
    // Testing stopped_ and counting the task under one lock leaves no gap: either Stop waits for
    // the task or it runs below in the caller's thread.
    std::lock_guard g(wgMu_);
    if (!stopped_) {
      ++tasks_;
      std::thread([this, fn = std::move(fn)] {
        fn();
        taskEnd();
      }).detach();
      return;
    }
  }
  fn();  // the server has stopped: no task may outlive it
}

// ---- Start and stop ----

base::Status Server::Start() {
  if (!cfg_.Listen.empty()) {
    auto l = TcpListener::Listen(cfg_.Listen);
    if (!l) return base::Fail(l.error());
    listener_ = std::move(*l);
    log_->Printf("p2p: listening on %s", listener_->Addr());
    taskBegin();
    std::thread([this] {
      acceptLoop();
      taskEnd();
    }).detach();
  }
  started_ = true;
  taskBegin();
  std::thread([this] {
    manager();
    taskEnd();
  }).detach();
  return base::Ok();
}

void Server::Stop() {
  // A second caller waits for the first to finish and then does nothing. A server task must not
  // call Stop, as its own count would keep the wait below from ending.
  std::call_once(stopOnce_, [this] {
    std::vector<std::shared_ptr<Peer>> all;
    {
      std::lock_guard g(mu_);
      // Closed under the lock that addPeer holds to test it, so a new peer is either in this copy
      // or refused.
      quit_.Close();
      for (const auto& [id, p] : peers_) all.push_back(p);
    }
    if (listener_) listener_->Close();
    for (const auto& p : all) p->disconnect("shutdown");
    all.clear();
    {
      std::unique_lock l(wgMu_);
      // mu_ is not held here, because removePeer needs it to take a peer out of the table.
      wgCv_.wait(l, [this] { return tasks_ == 0; });
      stopped_ = true;
    }
    listener_.reset();
    std::lock_guard g(mu_);
    saveAddrsLocked();
  });
}

uint16_t Server::listenPort() const { return listener_ ? listener_->Port() : 0; }

std::string Server::ListenAddr() const { return listener_ ? listener_->Addr() : std::string(); }

// ---- Accepting ----

void Server::acceptLoop() {
  while (!quit_.Closed()) {
    auto c = listener_->Accept();
    if (!c) {
      if (quit_.Closed()) break;
      // Keeps a lasting Accept failure from spinning the loop; a stop cuts the pause short.
      quit_.WaitFor(100ms);
      continue;
    }
    if (IsBanned((*c)->RemoteHost())) continue;  // closed as it goes out of scope
    (void)addPeer(std::move(*c), true, "", false);
  }
}

// ---- Peers ----

std::shared_ptr<Peer> Server::addPeer(std::unique_ptr<Conn> conn, bool inbound,
                                      const std::string& dialAddr, bool oneShot) {
  std::shared_ptr<Peer> p;
  {
    std::lock_guard g(mu_);
    if (quit_.Closed()) return nullptr;  // the socket closes with conn
    const int total = static_cast<int>(peers_.size());
    if (inbound) {
      int in = 0;
      for (const auto& [id, q] : peers_) in += q->Inbound() ? 1 : 0;
      // Inbound peers leave OutboundReserve slots free: with MaxPeers 20 and a reserve of, say, 8,
      // the 13th is refused. A MaxPeers no larger than the reserve admits none.
      if (total >= cfg_.MaxPeers || in >= cfg_.MaxPeers - OutboundReserve) return nullptr;
    } else if (oneShot && total >= cfg_.MaxPeers) {
      return nullptr;
    }
    p = std::make_shared<Peer>(this, std::move(conn), inbound, dialAddr, oneShot);
    peers_[p->ID()] = p;
    if (!dialAddr.empty()) outbound_[dialAddr] = p;
    // Counted before the lock is released, so that Stop, which copies the
    // table under the lock, waits for these tasks.
    std::lock_guard w(wgMu_);
    // wgMu_ is taken inside mu_ here, so code holding wgMu_ must not go on to take mu_.
    tasks_ += 2;
  }
  p->sendVersion();
  p->start();
  return p;
}

// The caller keeps its own reference to p: the tables drop theirs here and p is still used below.
void Server::removePeer(Peer& p) {
  bool released = false;
  std::vector<std::shared_ptr<Peer>> ready;
  {
    std::lock_guard g(mu_);
    peers_.erase(p.ID());
    offsets_.erase(p.ID());
    if (!p.DialAddr().empty()) {
      auto it = outbound_.find(p.DialAddr());
      // A later dial to the same address may have replaced this entry and must stay.
      if (it != outbound_.end() && it->second.get() == &p) outbound_.erase(it);
      if (const uint64_t n = p.remoteNonce_.load(); n != 0) {
        if (goneDials_.size() >= kGoneDials) goneDials_.pop_front();
        goneDials_.push_back(goneDial{n, p.Host(), p.DialAddr(), mono()});
      }
    }
    // Requests left open by p are freed; the ready peers are then asked for headers outside mu_,
    // so that another can supply what p did not.
    for (auto it = requested_.begin(); it != requested_.end();) {
      if (it->second == p.ID()) {
        it = requested_.erase(it);
        released = true;
      } else {
        ++it;
      }
    }
    for (const auto& [id, q] : peers_) {
      if (q->Ready()) ready.push_back(q);
    }
  }
  if (mp_ != nullptr) mp_->RemoveOrphansFrom(p.ID());
  if (released && !quit_.Closed()) {
    for (const auto& q : ready) q->sendGetHeaders();
  }
}

std::vector<std::shared_ptr<Peer>> Server::Peers() const {
  std::lock_guard g(mu_);
  std::vector<std::shared_ptr<Peer>> out;
  for (const auto& [id, p] : peers_) {
    if (p->Ready()) out.push_back(p);
  }
  return out;
}

size_t Server::ConnectionCount() const {
  std::lock_guard g(mu_);
  return peers_.size();
}

void Server::recordOffset(uint64_t id, int64_t offset) {
  std::lock_guard g(mu_);
  // A peer already removed must not leave an offset behind, since its removePeer has already run
  // the erase.
  if (peers_.count(id) != 0) offsets_[id] = offset;
}

int64_t Server::TimeOffset() const {
  std::vector<int64_t> v;
  {
    std::lock_guard g(mu_);
    for (const auto& [id, o] : offsets_) v.push_back(o);
  }
  // Fewer than five samples count as no offset. Otherwise the median decides: -2, 0, 1, 3, 900
  // gives index 2, so 1, and the outlier has no pull. A median beyond MaxClockOffset yields 0 and
  // is not clamped.
  if (v.size() < 5) return 0;
  std::sort(v.begin(), v.end());
  const int64_t m = v[v.size() / 2];
  return (m >= -MaxClockOffset && m <= MaxClockOffset) ? m : 0;
}

bool Server::isConfigured(const std::string& addr) const {
  return std::find(cfg_.Connect.begin(), cfg_.Connect.end(), addr) != cfg_.Connect.end() ||
         std::find(cfg_.AddNode.begin(), cfg_.AddNode.end(), addr) != cfg_.AddNode.end();
}

void Server::avoidDial(const std::string& dialAddr, std::chrono::seconds d) {
  if (dialAddr.empty() || isConfigured(dialAddr)) return;
  std::lock_guard g(mu_);
  noDial_[dialAddr] = now() + d.count();
  if (addrs_.erase(dialAddr) != 0) addrDirty_ = true;
}

// Picks which of two connections to one node to drop: p, the other, or null for neither. A
// connection's key is the nonce of the side that dialled it, and the larger key goes. With our
// nonce 5 and theirs 9, our dial has key 5 and their dial key 9, so theirs is dropped; the other
// end computes the same keys and agrees. avoid receives the address of a closed dial of ours that
// lost to p.
std::shared_ptr<Peer> Server::duplicateToDrop(Peer& p, uint64_t remoteNonce, std::string* avoid) {
  std::lock_guard g(mu_);
  std::shared_ptr<Peer> other;
  std::string closing;  // our dial to that node, disconnected and not yet removed
  for (const auto& [id, q] : peers_) {
    if (q.get() == &p) continue;
    // Only a connection to the same host can be the same node; a stranger
    // presenting another node's nonce must not drop the genuine connection.
    if (q->remoteNonce_.load() != remoteNonce || q->Host() != p.Host()) continue;
    if (!q->Disconnected()) {
      other = q;
      break;
    }
    if (!q->DialAddr().empty()) closing = q->DialAddr();
  }
  const uint64_t mine = p.Inbound() ? remoteNonce : nonce_;
  if (!other) {
    // Both ends judge the pair on the "version" each reads on the second
    // connection. The other end may have judged first and closed our dial
    // before this "version" arrived; the pair's rule still says our dial was
    // the one to go (its key is our nonce), so it is avoided all the same.
    if (!closing.empty()) {
      // Only an inbound p can pass this test, since for our own dial mine equals nonce_.
      if (mine < nonce_ && avoid != nullptr) *avoid = closing;
      return nullptr;
    }
    const auto t = mono();
    while (!goneDials_.empty() && t - goneDials_.front().when > kGoneDialWindow) {
      goneDials_.pop_front();
    }
    for (auto it = goneDials_.rbegin(); it != goneDials_.rend(); ++it) {
      if (it->nonce != remoteNonce || it->host != p.Host()) continue;
      if (mine < nonce_ && avoid != nullptr) *avoid = it->dialAddr;
      goneDials_.erase(std::next(it).base());
      break;
    }
    return nullptr;
  }
  auto key = [&](const Peer& x) { return x.Inbound() ? x.remoteNonce_.load() : nonce_; };
  // On equal keys, such as two inbound connections from one node, p goes and the other stays.
  if (mine >= key(*other)) return p.shared_from_this();
  return other;
}

// ---- Dialling ----

base::Status Server::Connect(const std::string& address) { return connect(address, false); }

base::Status Server::connect(const std::string& address, bool oneShot) {
  if (IsBanned(hostOf(address))) return base::Fail(ErrAddressBanned);
  auto c = Dial(address, cfg_.DialTimeout);
  if (!c) return base::Fail(c.error());
  if (!addPeer(std::move(*c), false, address, oneShot)) {
    if (quit_.Closed()) return base::Fail("p2p: server stopped");
    return base::Fail("p2p: too many connections");
  }
  return base::Ok();
}

void Server::manager() {
  seed();
  dialPass();
  while (!quit_.WaitFor(cfg_.DialInterval)) {
    seed();
    dialPass();
    maintenance();
  }
}

void Server::dialPass() {
  std::vector<std::string> cands(cfg_.Connect.begin(), cfg_.Connect.end());
  cands.insert(cands.end(), cfg_.AddNode.begin(), cfg_.AddNode.end());
  std::vector<std::string> list;
  {
    std::lock_guard g(mu_);
    // Configured addresses come first in cands and so take free slots first. The book is left out
    // when Connect is set or enough dials are open.
    if (cfg_.Connect.empty() && outbound_.size() < static_cast<size_t>(MaxOutboundFromBook)) {
      for (const auto& [k, v] : addrs_) cands.push_back(k);
    }
    const int64_t t = now();
    // With the default 5 s this is 15 s. An interval below one second truncates to 0 and removes
    // the spacing.
    const int64_t spacing =
        3 * std::chrono::duration_cast<std::chrono::seconds>(cfg_.DialInterval).count();
    std::set<std::string> seen;
    // Slots left: peers present plus the dials about to be made.
    int count = static_cast<int>(peers_.size());
    for (const auto& c : cands) {
      if (!seen.insert(c).second) continue;
      if (outbound_.count(c) != 0) continue;
      if (auto it = lastDial_.find(c); it != lastDial_.end() && t - it->second < spacing) continue;
      if (auto it = noDial_.find(c); it != noDial_.end() && it->second > t) continue;
      if (count >= cfg_.MaxPeers) break;
      lastDial_[c] = t;
      list.push_back(c);
      ++count;
    }
  }
  // mu_ is released before dialling: Dial may take up to DialTimeout, and addPeer takes mu_
  // itself.
  for (const auto& a : list) {
    if (quit_.Closed() || ConnectionCount() >= static_cast<size_t>(cfg_.MaxPeers)) break;
    auto st = Connect(a);
    if (st) continue;
    log_->Printf("p2p: dial %s: %v", a, st.error());
    std::lock_guard g(mu_);
    auto it = addrs_.find(a);
    if (it != addrs_.end()) {
      ++it->second.Attempts;
      addrDirty_ = true;
      // Three failures remove an address that has never succeeded; one with a past success stays.
      if (it->second.LastSuccess == 0 && it->second.Attempts >= 3) addrs_.erase(it);
    }
  }
}

void Server::maintenance() {
  const int64_t tip = chain_->Height();
  const int64_t t = now();
  for (const auto& p : Peers()) {
    if (p->OneShot()) {
      if (t - p->ConnTime() > 30) p->disconnect("seed node done");
      continue;
    }
    p->maintain(tip);
  }
  // Runs without mu_, since a chain event raised from it would come back through BlockConnected
  // and Peers(), which locks it.
  chain_->RetryDeferredRandomX();
  std::lock_guard g(mu_);
  saveAddrsLocked();
}

}  // namespace quarlex::p2p
