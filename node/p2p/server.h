#pragma once
// The peer server: the daemon's one object for the peer-to-peer network. It
// owns the table of peers, the listener with its accept loop, the manager
// task (seeding, dialling, maintenance every dial interval) and the shared
// tables kept under its one lock: block claims and header heights, bans, the
// address book, clock samples and dial bookkeeping.
//
// Each Peer is one TCP connection with two threads: a reader that reads
// frames and runs every handler (block and transaction validation included)
// and a writer that drains a bounded queue onto the socket.
//
// Locks: a peer's lock may be held while the server lock is taken, never the
// reverse. The server lock is never held across network I/O, dialling, a
// send, a disconnect, or a call into the chain manager or the memory pool.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "consensus/params.h"
#include "core/types/block.h"
#include "core/types/hash.h"
#include "internal/base/error.h"
#include "node/chain/chain.h"
#include "node/chain/listener.h"
#include "node/chain/logger.h"
#include "node/mempool/mempool.h"
#include "node/p2p/conn.h"
#include "node/p2p/wire.h"

namespace quarlex::p2p {

// "/quarlexd:" + the version string + "/".
extern const std::string DefaultUserAgent;

inline constexpr int DefaultMaxPeers = 32;
// Inbound connections leave this many slots for outbound ones.
inline constexpr int OutboundReserve = 8;
inline constexpr int MaxOutboundFromBook = 8;
inline constexpr size_t SendQueueLimit = 2048;
// Answers to a peer's requests wait until at most this many payload bytes and
// messages are queued for it.
inline constexpr int64_t SendRoomBytes = 8'388'608;
inline constexpr size_t SendRoomMessages = 1'024;
// The send queue's bound in payload bytes: the room above, one largest
// message and 1 MiB for announcements that never wait. An answer that waited
// for room always fits; exceeding it drops the peer like a full queue.
inline constexpr int64_t SendQueueByteLimit = SendRoomBytes + MaxPayload + 1'048'576;
inline constexpr int BanThreshold = 100;
inline constexpr int64_t BanByScoreSeconds = 86'400;
// Bans never end further ahead than this (100 years).
inline constexpr int64_t MaxBanSeconds = 100LL * 365 * 86'400;
inline constexpr int64_t MaxClockOffset = 4'200;

inline const base::Error ErrLoopbackNeverBanned =
    base::Error::Fixed("loopback addresses are never banned (BanLoopback is off)");
inline const base::Error ErrAddressBanned = base::Error::Fixed("address is banned");

struct Config {
  const consensus::Params* Params = nullptr;  // required
  std::string Listen;                          // "host:port"; empty: no listener
  std::vector<std::string> Connect;
  std::vector<std::string> AddNode;
  int MaxPeers = 0;       // <= 0: 32
  std::string UserAgent;  // empty: DefaultUserAgent
  std::shared_ptr<chain::Logger> Log;
  std::string DataDir;  // empty: nothing read or written
  std::vector<std::string> SeedNodes;
  bool NoDNSSeed = false;
  bool BanLoopback = false;
  std::chrono::nanoseconds DialInterval{0};  // <= 0: 5 s

  // Clocks and deadlines; tests replace them. Zero values take the defaults.
  std::function<int64_t()> Now;                   // Unix seconds; default wall clock
  std::function<std::chrono::steady_clock::time_point()> Monotonic;  // default steady_clock
  std::chrono::nanoseconds HandshakeTimeout{0};   // 15 s from the connection
  std::chrono::nanoseconds ReadTimeout{0};        // 300 s for ready peers
  std::chrono::nanoseconds DialTimeout{0};        // 5 s, resolution included
  std::chrono::nanoseconds SendRoomTimeout{0};    // 60 s
  // Whether addresses that are not publicly routable are taken from peers
  // and DNS answers; unset: on regtest only.
  std::optional<bool> AllowPrivateAddrs;
};

// One address-book entry.
struct addrInfo {
  std::string Addr;
  uint64_t Services = 0;
  int64_t LastSeen = 0;
  int64_t LastSuccess = 0;
  int64_t Attempts = 0;
};

struct BanEntry {
  std::string Address;
  int64_t BannedUntil = 0;
};

struct PeerInfo {
  uint64_t ID = 0;
  std::string Addr;
  bool Inbound = false;
  int32_t Version = 0;
  std::string SubVer;
  int32_t StartingHeight = 0;
  int64_t SyncedHeight = 0;
  int32_t BanScore = 0;
  int64_t ConnTime = 0;
  int64_t LastSend = 0;
  int64_t LastRecv = 0;
  double PingTime = 0;
  uint64_t BytesSent = 0;
  uint64_t BytesRecv = 0;
  int InFlight = 0;
  int Queued = 0;
  int64_t SendQueue = 0;
};

class Server;

// A closable signal that any number of threads may wait on.
class Signal {
 public:
  bool Close();  // true the first time
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // True when closed within the timeout.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> closed_{false};
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  friend struct ServerTestAccess;
  Peer(Server* s, std::unique_ptr<Conn> conn, bool inbound, std::string dialAddr, bool oneShot);
  ~Peer();

  uint64_t ID() const { return id_; }
  const std::string& Addr() const { return addr_; }
  const std::string& DialAddr() const { return dialAddr_; }
  bool Inbound() const { return inbound_; }
  bool OneShot() const { return oneShot_; }
  bool Ready() const { return ready_.load(); }
  int32_t Score() const { return score_.load(); }
  int64_t ConnTime() const { return connTime_; }
  // The host part of the remote address in canonical text.
  const std::string& Host() const { return host_; }

  // Queues one message without waiting; a full queue drops the peer.
  void send(std::string_view command, base::Bytes payload);
  void sendShared(std::string_view command, std::shared_ptr<const base::Bytes> payload);
  void sendVersion();
  bool waitSendRoom();
  void disconnect(const std::string& reason);
  // disconnect once the first message (our "version") has been written, or
  // after a second at most.
  void disconnectAfterVersion(const std::string& reason);
  bool Disconnected() const { return quit_.Closed(); }
  void maintain(int64_t tipHeight);
  PeerInfo Info() const;

  // Known inventory.
  bool knows(const types::Hash& h) const;
  void markKnown(const types::Hash& h);

  // Sync.
  void sendGetHeaders();
  void requestBlocks();

 private:
  friend class Server;

  void start();
  void readLoop();
  void writeLoop();
  void taskEnded();
  base::Status handle(const Message& m);
  base::Status onVersion(base::ByteView payload);
  void checkReady();

  // Handlers of synchronisation and relay.
  void onHeaders(const std::vector<types::Header>& headers);
  void onBlock(const types::Block& block);
  void onInv(const std::vector<InvVect>& entries);
  void onGetData(const std::vector<InvVect>& entries);
  void onNotFound(const std::vector<InvVect>& entries);
  void onGetHeaders(const LocatorMsg& m);
  void onGetBlocks(const LocatorMsg& m);
  void onTx(const types::Tx& tx);
  void onMempool();
  bool admitRandomXKey(int cls, const types::Hash& key);
  void markKnownLocked(const types::Hash& h);
  void sendGetHeadersLocator(std::vector<types::Hash> locator, bool force);

  // Addresses.
  void onAddr(const std::vector<NetAddr>& addrs);
  void onGetAddr();

  struct outMsg {
    std::string command;
    std::shared_ptr<const base::Bytes> payload;
  };

  Server* const s_;
  const uint64_t id_;
  std::unique_ptr<Conn> conn_;
  std::string addr_;
  std::string host_;
  const std::string dialAddr_;
  const bool inbound_;
  const bool oneShot_;
  Signal quit_;
  std::once_flag closeOnce_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> gotVersion_{false};
  std::atomic<bool> gotVerack_{false};
  std::atomic<int32_t> score_{0};
  std::atomic<uint64_t> remoteNonce_{0};
  const int64_t connTime_;
  const std::chrono::steady_clock::time_point connSteady_;
  std::atomic<bool> sentAddr_{false};
  std::atomic<bool> versionSent_{false};
  std::atomic<bool> dropping_{false};
  std::atomic<bool> overflowed_{false};
  std::atomic<int64_t> sendBytes_{0};
  std::atomic<int> tasks_{2};

  // The send queue (its own lock, so a send never waits for the peer lock).
  mutable std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<outMsg> queue_;

  mutable std::mutex mu_;
  std::optional<VersionMsg> version_;
  std::optional<NetAddr> listenAddr_;
  std::deque<types::Hash> blockQueue_;
  std::unordered_map<types::Hash, int64_t> inflight_;
  std::unordered_set<types::Hash> known_;
  std::deque<types::Hash> knownOrder_;
  int64_t lastRecv_ = 0;
  int64_t lastSend_ = 0;
  uint64_t pingNonce_ = 0;
  int64_t pingSent_ = 0;  // Unix seconds; 0: never
  std::chrono::steady_clock::time_point pingSentSteady_{};
  double pingRTT_ = 0;
  int64_t bestHeight_ = -1;
  uint64_t bytesSent_ = 0;
  uint64_t bytesRecv_ = 0;
  types::Hash lastLocator_{};
  std::chrono::steady_clock::time_point lastGHTime_{};
  std::unordered_map<types::Hash, int64_t> rxKeys_;
  int64_t rxMutedUntil_ = 0;
};

class Server final : public chain::Listener {
 public:
  // Never fails: unreadable files are logged and ignored. The chain must
  // outlive the server; the memory pool may be null.
  static std::unique_ptr<Server> New(chain::Chain* chain, mempool::Mempool* mp, Config cfg);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Status Start();
  void Stop();

  base::Status Connect(const std::string& address);
  std::vector<std::shared_ptr<Peer>> Peers() const;
  int64_t TimeOffset() const;
  uint16_t listenPort() const;
  // The listener's actual address ("host:port"), empty when not listening.
  std::string ListenAddr() const;
  uint64_t Nonce() const { return nonce_; }
  const Config& Cfg() const { return cfg_; }
  // Every connection, ready or not (tests and counts).
  size_t ConnectionCount() const;

  // Relay.
  void RelayTx(const types::Tx& tx);
  void BlockConnected(const types::Block& block, const consensus::BlockIndex* idx) override;
  void BlockDisconnected(const types::Block&, const consensus::BlockIndex*) override {}

  // Bans.
  void Misbehave(Peer& p, int points, const std::string& reason);
  base::Status Ban(const std::string& address, std::chrono::seconds duration);
  bool IsBanned(const std::string& address);
  bool Unban(const std::string& address);
  std::vector<BanEntry> Bans();
  void ClearBans();

  // Address book.
  size_t AddrCount() const;

 private:
  friend class Peer;
  friend struct ServerTestAccess;
  Server(chain::Chain* chain, mempool::Mempool* mp, Config cfg);

  int64_t now() const { return cfg_.Now(); }
  std::chrono::steady_clock::time_point mono() const { return cfg_.Monotonic(); }
  base::Status connect(const std::string& address, bool oneShot);
  std::shared_ptr<Peer> addPeer(std::unique_ptr<Conn> conn, bool inbound,
                                const std::string& dialAddr, bool oneShot);
  void removePeer(Peer& p);
  void acceptLoop();
  void manager();
  void dialPass();
  void maintenance();
  void avoidDial(const std::string& dialAddr, std::chrono::seconds d);
  // The connection to drop when another one to the same node exists. When
  // that other one is our own dial that the remote end has closed already
  // (it dropped it as the duplicate before we saw its "version" here),
  // *avoid receives its dial address, to be avoided as if we dropped it.
  std::shared_ptr<Peer> duplicateToDrop(Peer& p, uint64_t remoteNonce, std::string* avoid);
  void recordOffset(uint64_t id, int64_t offset);
  bool isConfigured(const std::string& addr) const;
  void taskBegin();
  void taskEnd();
  void spawn(std::function<void()> fn);

  // Sync.
  std::optional<int64_t> headerHeight(const types::Hash& h) const;
  void setHeaderHeight(const types::Hash& h, int64_t height);
  bool claim(uint64_t peerID, const types::Hash& h);
  void unclaim(const types::Hash& h);

  // Bans.
  void loadBans();
  void saveBansLocked();
  bool isLoopback(const std::string& text) const;

  // Address book.
  void loadAddrs();
  void saveAddrsLocked();
  bool addAddrLocked(const NetAddr& a);
  std::vector<NetAddr> addAddrs(const std::vector<NetAddr>& addrs);
  void markGood(const std::string& dialAddr);
  std::vector<NetAddr> knownAddrs(size_t limit);
  void seed();
  bool routable(base::ByteView ip16) const;

  Config cfg_;
  const consensus::Params& p_;
  chain::Chain* const chain_;
  mempool::Mempool* const mp_;
  std::shared_ptr<chain::Logger> log_;
  uint64_t nonce_ = 0;
  std::atomic<uint64_t> nextID_{0};

  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Peer>> peers_;
  std::unordered_map<std::string, std::shared_ptr<Peer>> outbound_;
  std::map<std::string, int64_t> bans_;
  std::unordered_map<std::string, addrInfo> addrs_;
  // Eviction order during a batch of inserts: the top is the entry to evict
  // (never succeeded first, then the oldest).
  struct evictEntry {
    bool succeeded = false;
    int64_t seen = 0;
    std::string key;
    // std::priority_queue keeps the greatest on top: "greater" means evicted first.
    bool operator<(const evictEntry& o) const {
      if (succeeded != o.succeeded) return succeeded;  // never-succeeded first
      return seen > o.seen;
    }
  };
  using evictHeap = std::priority_queue<evictEntry>;
  evictHeap* evict_ = nullptr;
  bool addrDirty_ = false;
  int64_t lastSeed_ = 0;
  bool seeded_ = false;
  std::unordered_map<types::Hash, uint64_t> requested_;
  std::unordered_map<types::Hash, int64_t> hdrHeight_;
  std::unordered_map<uint64_t, int64_t> offsets_;
  std::unordered_map<std::string, int64_t> lastDial_;
  std::unordered_map<std::string, int64_t> noDial_;
  // Our dials that ended lately, with the remote node's nonce (duplicateToDrop).
  struct goneDial {
    uint64_t nonce = 0;
    std::string host;
    std::string dialAddr;
    std::chrono::steady_clock::time_point when;
  };
  std::deque<goneDial> goneDials_;
  std::function<base::Result<std::vector<std::string>>(const std::string&)> lookupHost_;

  std::unique_ptr<TcpListener> listener_;
  Signal quit_;
  std::once_flag stopOnce_;
  bool started_ = false;

  // Running tasks (accept loop, manager, two per peer, short tasks).
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int64_t tasks_ = 0;
  bool stopped_ = false;  // Stop has waited for every task

  class seat;
  seat* seat_ = nullptr;
};

// The "inv" payloads answering "mempool": 50,000 entries each, the rest last.
std::vector<base::Bytes> mempoolInv(const std::vector<types::Hash>& ids);

}  // namespace quarlex::p2p
