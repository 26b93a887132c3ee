#pragma once
// The assembled daemon. A Node owns the data-directory lock, the chain state,
// the memory pool, the merged-mining template cache and the services built on
// them; it creates them in a fixed order, wires the callbacks between them,
// starts their threads, runs the housekeeping task and stops everything once,
// in reverse dependency order. Components are handed out as non-owning
// references that stay valid until the Node is destroyed; the Node outlives
// every task that can call Stop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "consensus/params.h"
#include "core/types/tx.h"
#include "internal/base/error.h"
#include "internal/platform/platform.h"
#include "node/chain/chain.h"
#include "node/chain/logger.h"
#include "node/mempool/chain_view.h"
#include "node/mempool/mempool.h"
#include "node/mining/aux_cache.h"
#include "node/mining/views.h"
#include "node/p2p/server.h"
#include "node/rpc/server.h"
#include "node/wallet/wallet.h"

namespace quarlex::node {

// Settings of the memory pool that the daemon runs.
inline constexpr int64_t PoolMinRelayFee = 1000;  // base units per 1000 bytes
inline constexpr int64_t PoolMaxBytes = 67'108'864;
inline constexpr std::chrono::hours PoolExpiry{72};
inline constexpr int64_t PoolMaxOrphans = 100;
inline constexpr std::chrono::seconds AuxRefresh{30};
inline constexpr std::chrono::seconds HousekeepingInterval{600};

// Every field may stay at its zero value.
struct Config {
  std::string Network;      // for ParamsFor
  std::string DataDir;      // empty: the network's default data directory
  bool Listen = false;      // accept inbound peer connections
  std::string ListenAddr;   // empty: "0.0.0.0"
  int Port = 0;             // 0: the network's peer port
  std::string RPCBind;      // empty: "127.0.0.1"
  int RPCPort = 0;          // 0: the network's RPC port
  std::string RPCUser;      // either empty: the cookie file
  std::string RPCPassword;
  bool NoRPC = false;
  bool RPCAllowRemote = false;  // allow a JSON-RPC host that is not loopback
  bool NoWallet = false;
  std::vector<std::string> Connect;
  std::vector<std::string> AddNode;
  std::vector<std::string> SeedNodes;
  std::string GBTAlgo;  // getblocktemplate's default algorithm; empty: sha256d
  std::shared_ptr<chain::Logger> Log;  // null: standard error with date and time
  std::chrono::nanoseconds DialInterval{0};
  bool NoDNSSeed = false;
  bool BanLoopback = false;
  int64_t PruneMB = 0;  // below 1: no prune target from here
  bool NoTxIndex = false;
  chain::Options Chain;
};

// A signal that is closed once and never carries a value.
class DoneSignal {
 public:
  // Returns true the first time only.
  bool Close();
  bool Closed() const;
  void Wait() const;
  // True when closed within the timeout.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Runs fn when the signal closes (at once when it already has), on the
  // closing thread. fn must not block.
  void OnClose(std::function<void()> fn) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  mutable std::vector<std::function<void()>> watchers_;
};

// The names of the directly mined algorithms the network ever enables, in
// algorithm-id order.
std::vector<std::string> directAlgoNames(const consensus::Params& params);

// Takes the lock of a data directory: ".lock", held under an exclusive lock
// for the life of the returned file and holding this process's id.
base::Result<std::unique_ptr<platform::LockedFile>> lockDataDir(const std::string& dir);

// Whether a process of that id exists.
bool processAlive(int64_t pid);

// "host:port", with the host in square brackets when it holds ":".
std::string joinHostPort(const std::string& host, int port);

class Node {
 public:
  // Builds the node; nothing is started. A failure closes what was made.
  static base::Result<std::unique_ptr<Node>> New(Config cfg);
  // Stops the node when that has not happened yet.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Starts the services and the housekeeping task and logs
  // "node: <network> started, height <h>, datadir <dir>".
  base::Status Start();
  // Stops everything once; a second caller waits until the first has
  // finished. Safe from any thread except a task holding a TaskGuard.
  void Stop();
  // Closed when Stop begins its work.
  const DoneSignal& Done() const { return done_; }

  // Work that Stop waits for before it closes the components (JSON-RPC
  // handlers, short tasks). While the guard lives, Stop does not close them.
  class TaskGuard {
   public:
    explicit TaskGuard(Node* n) : n_(n) {}
    TaskGuard(TaskGuard&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;
    TaskGuard& operator=(TaskGuard&&) = delete;
    ~TaskGuard();

   private:
    Node* n_;
  };
  // A guard, or none once the node is stopping.
  std::optional<TaskGuard> BeginTask();

  const Config& Cfg() const { return cfg_; }
  const consensus::Params& Params() const { return *params_; }
  chain::Chain& Chain() const { return *chain_; }
  mempool::Mempool& Mempool() const { return *mempool_; }
  mining::AuxCache& Aux() const { return *aux_; }
  // The wallet; null with NoWallet.
  wallet::Wallet* Wallet() const { return wallet_.get(); }
  // The peer server.
  p2p::Server& P2P() const { return *p2p_; }
  // The JSON-RPC server; null with NoRPC.
  rpc::Server* RPC() const { return rpc_.get(); }
  chain::Logger& Log() const { return *log_; }
  const std::shared_ptr<chain::Logger>& LogPtr() const { return log_; }
  // The chain and the pool as block templates read them.
  const mining::ChainView& MiningView() const { return *miningView_; }
  const mining::TxSource& TxSource() const { return *txSource_; }

  // The memory pool's accept hook: hands an accepted transaction to the
  // services that want it. Runs on the accepting thread.
  void acceptHook(const types::Tx& tx);

  // Time between housekeeping passes; change only before Start.
  std::chrono::nanoseconds HousekeepingEvery = HousekeepingInterval;

 private:
  explicit Node(Config cfg) : cfg_(std::move(cfg)) {}

  // The steps of New, in order; each pushes the undoing of what it made
  // onto rollback_.
  base::Status makeDataDir();
  base::Status takeLock();
  base::Status openChain();
  base::Status makeMempool();
  base::Status makeWallet();
  base::Status makeAuxCache();
  base::Status makeP2P();
  base::Status wireCallbacks();
  base::Status makeRPC();
  void rollBack();

  void housekeeping();
  void housekeepingPass();
  void stopWork();

  Config cfg_;
  const consensus::Params* params_ = nullptr;
  std::shared_ptr<chain::Logger> log_;
  std::vector<std::function<void()>> rollback_;

  std::unique_ptr<platform::LockedFile> lock_;
  std::unique_ptr<chain::Chain> chain_;
  std::unique_ptr<mempool::ChainViewOf<chain::Chain>> poolView_;
  std::unique_ptr<mempool::Mempool> mempool_;
  std::unique_ptr<mining::ChainViewOf<chain::Chain>> miningView_;
  std::unique_ptr<mining::TxSourceOf<mempool::Mempool>> txSource_;
  std::unique_ptr<mining::AuxCache> aux_;
  std::unique_ptr<wallet::Wallet> wallet_;
  std::unique_ptr<p2p::Server> p2p_;
  std::unique_ptr<rpc::Server> rpc_;

  DoneSignal done_;
  std::once_flag stopOnce_;
  std::thread housekeeper_;

  std::mutex taskMu_;
  std::condition_variable taskCv_;
  int64_t tasks_ = 0;
};

}  // namespace quarlex::node
