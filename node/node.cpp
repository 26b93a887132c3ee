#include "node/node.h"

#include <cerrno>
#include <charconv>

#include "consensus/network.h"
#include "core/types/algo.h"
#include "internal/base/format.h"
#include "node/logger.h"

namespace quarlex::node {

// ---- DoneSignal ----

bool DoneSignal::Close() {
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
    closed_ = true;
    watchers.swap(watchers_);
  }
  cv_.notify_all();
  for (auto& w : watchers) w();
  return true;
}

bool DoneSignal::Closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

void DoneSignal::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return closed_; });
}

bool DoneSignal::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [this] { return closed_; });
}

void DoneSignal::OnClose(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!closed_) {
      watchers_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

// ---- Helpers ----

std::vector<std::string> directAlgoNames(const consensus::Params& params) {
  std::vector<std::string> out;
  for (int id = 0; id < types::NumAlgos; ++id) {
    if (types::AlgoDirect(id) && params.AlgoActivation[static_cast<size_t>(id)] >= 0) {
      out.emplace_back(types::AlgoName(id));
    }
  }
  return out;
}

bool processAlive(int64_t pid) { return platform::ProcessAlive(pid); }

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

namespace {

// The decimal process id in a lock file: no trimming, anything else is 0.
int64_t lockOwner(const std::string& content) {
  int64_t pid = 0;
  const char* b = content.data();
  const char* e = b + content.size();
  auto [p, ec] = std::from_chars(b, e, pid);
  if (ec != std::errc() || p != e) return 0;
  return pid;
}

}  // namespace

base::Result<std::unique_ptr<platform::LockedFile>> lockDataDir(const std::string& dir) {
  const std::string path = platform::JoinPath(dir, ".lock");
  auto lf = platform::LockedFile::Acquire(path);
  if (!lf) {
    if (!lf.error().Is(platform::ErrLockHeld)) return base::Fail(lf.error());
    // The holder writes its id right after locking; give it a moment.
    int64_t pid = 0;
    for (int i = 0; i < 50 && pid <= 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto content = platform::ReadFile(path);
      pid = content ? lockOwner(*content) : 0;
    }
    return base::Fail(base::Errorf("data directory %s is in use by process %d", dir, pid));
  }
  if (auto st = (*lf)->Write(std::to_string(platform::Pid())); !st) {
    (*lf)->Close();
    return base::Fail(st.error());
  }
  return std::move(*lf);
}

// ---- New ----

base::Result<std::unique_ptr<Node>> Node::New(Config cfg) {
  auto params = consensus::ParamsFor(cfg.Network);
  if (!params) return base::Fail(params.error());
  std::unique_ptr<Node> n(new Node(std::move(cfg)));
  n->params_ = *params;
  n->log_ = n->cfg_.Log;
  if (!n->log_) n->log_ = std::make_shared<FileLogger>(-1, false);
  if (n->cfg_.DataDir.empty()) n->cfg_.DataDir = platform::DefaultDataDir(n->params_->Name);

  using step = base::Status (Node::*)();
  static constexpr step steps[] = {
      &Node::makeDataDir,  // the data directory, owner-only
      &Node::takeLock,     // the data-directory lock
      &Node::openChain,    // the chain state in <datadir>/chain
      &Node::makeMempool,  // the memory pool, subscribed to the chain
      &Node::makeWallet,   // the wallet, unless disabled
      &Node::makeAuxCache,  // the merged-mining template cache
      &Node::makeP2P,       // the peer server: address book, ban list, chain events
      &Node::wireCallbacks,  // the accept hook and the chain's clock
      &Node::makeRPC,        // the JSON-RPC server (and its cookie), unless disabled
  };
  for (step s : steps) {
    if (auto st = (n.get()->*s)(); !st) {
      n->rollBack();
      return base::Fail(st.error());
    }
  }
  n->rollback_.clear();
  return n;
}

void Node::rollBack() {
  for (auto it = rollback_.rbegin(); it != rollback_.rend(); ++it) (*it)();
  rollback_.clear();
}

base::Status Node::makeDataDir() { return platform::MakeDirAll(cfg_.DataDir, 0700); }

base::Status Node::takeLock() {
  auto lf = lockDataDir(cfg_.DataDir);
  if (!lf) return base::Fail(lf.error());
  lock_ = std::move(*lf);
  // A failed start leaves the file; the next start finds it unlocked and
  // takes it over.
  rollback_.push_back([this] { lock_->Close(); lock_.reset(); });
  return base::Ok();
}

base::Status Node::openChain() {
  chain::Options opt = cfg_.Chain;
  if (cfg_.PruneMB >= 1) opt.PruneTarget = cfg_.PruneMB * 1'048'576;
  opt.NoTxIndex = cfg_.Chain.NoTxIndex || cfg_.NoTxIndex;
  auto c = chain::Chain::OpenWithOptions(platform::JoinPath(cfg_.DataDir, "chain"), *params_, log_,
                                         opt);
  if (!c) return base::Fail(c.error());
  chain_ = std::move(*c);
  rollback_.push_back([this] {
    if (auto st = chain_->Close(); !st) log_->Printf("node: chain close: %v", st.error());
    chain_.reset();
  });
  return base::Ok();
}

base::Status Node::makeMempool() {
  poolView_ = std::make_unique<mempool::ChainViewOf<chain::Chain>>(*chain_);
  mempool_ = std::make_unique<mempool::Mempool>(*poolView_);
  mempool_->MinRelayFee = PoolMinRelayFee;
  mempool_->MaxBytes = PoolMaxBytes;
  mempool_->Expiry = PoolExpiry;
  mempool_->MaxOrphans = PoolMaxOrphans;
  chain_->Subscribe(mempool_.get());
  // The chain keeps the listener until it is closed, which the rollback of
  // the chain does before the pool goes.
  return base::Ok();
}

base::Status Node::makeWallet() {
  if (cfg_.NoWallet) return base::Ok();
  // The wallet subscribes itself to the chain, catches up and offers its
  // own pending transactions to the pool (before the accept hook exists:
  // housekeeping relays them later).
  auto w = wallet::Wallet::Open(cfg_.DataDir,
                                std::make_unique<wallet::ChainViewOf<chain::Chain>>(*chain_),
                                std::make_unique<wallet::PoolOf<mempool::Mempool>>(*mempool_), log_);
  if (!w) return base::Fail(w.error());
  wallet_ = std::move(*w);
  rollback_.push_back([this] {
    if (auto st = wallet_->Close(); !st) log_->Printf("node: wallet close: %v", st.error());
    wallet_.reset();
  });
  return base::Ok();
}

base::Status Node::makeAuxCache() {
  miningView_ = std::make_unique<mining::ChainViewOf<chain::Chain>>(*chain_, chain::unixNow);
  txSource_ = std::make_unique<mining::TxSourceOf<mempool::Mempool>>(*mempool_);
  aux_ = mining::NewAuxCache();
  aux_->Refresh = AuxRefresh;
  return base::Ok();
}

base::Status Node::makeP2P() {
  p2p::Config pc;
  pc.Params = params_;
  if (cfg_.Listen) {
    const int port = cfg_.Port > 0 ? cfg_.Port : params_->P2PPort;
    pc.Listen = joinHostPort(cfg_.ListenAddr.empty() ? "0.0.0.0" : cfg_.ListenAddr, port);
  }
  pc.Connect = cfg_.Connect;
  pc.AddNode = cfg_.AddNode;
  pc.Log = log_;
  pc.DialInterval = cfg_.DialInterval;
  pc.DataDir = cfg_.DataDir;
  pc.SeedNodes = cfg_.SeedNodes;
  pc.NoDNSSeed = cfg_.NoDNSSeed;
  pc.BanLoopback = cfg_.BanLoopback;
  p2p_ = p2p::Server::New(chain_.get(), mempool_.get(), std::move(pc));
  rollback_.push_back([this] {
    p2p_->Stop();
    p2p_.reset();
  });
  return base::Ok();
}

base::Status Node::wireCallbacks() {
  mempool_->OnAccept = [this](const types::Tx& tx) { acceptHook(tx); };
  chain_->SetNow(chain::unixNow);
  return base::Ok();
}

base::Status Node::makeRPC() {
  if (cfg_.NoRPC) return base::Ok();
  int gbtAlgo = 0;
  if (!cfg_.GBTAlgo.empty()) {
    auto id = types::AlgoFromName(cfg_.GBTAlgo);
    if (!id || !types::AlgoDirect(*id) || params_->AlgoActivation[static_cast<size_t>(*id)] < 0) {
      std::string names;
      for (const auto& n : directAlgoNames(*params_)) names += (names.empty() ? "" : ", ") + n;
      return base::Fail(base::Sprintf("invalid -gbtalgo %q (direct algos enabled on %s: %s)", cfg_.GBTAlgo,
                                      params_->Name, names));
    }
    gbtAlgo = *id;
  }
  rpc::Backend b;
  b.Started = std::chrono::steady_clock::now();
  b.Params = params_;
  b.Chain = chain_.get();
  b.Mempool = mempool_.get();
  b.Wallet = wallet_.get();
  b.Aux = aux_.get();
  b.P2P = p2p_.get();
  b.Shutdown = [this] { Stop(); };
  b.GBTAlgo = gbtAlgo;
  rpc::Config rc;
  rc.Listen = joinHostPort(cfg_.RPCBind.empty() ? "127.0.0.1" : cfg_.RPCBind,
                           cfg_.RPCPort > 0 ? cfg_.RPCPort : params_->RPCPort);
  rc.User = cfg_.RPCUser;
  rc.Password = cfg_.RPCPassword;
  rc.CookieFile = platform::JoinPath(cfg_.DataDir, ".cookie");
  rc.Log = log_;
  rc.AllowRemote = cfg_.RPCAllowRemote;
  auto s = rpc::Server::New(std::move(rc), std::move(b));
  if (!s) return base::Fail(s.error());
  rpc_ = std::move(*s);
  rollback_.push_back([this] {
    rpc_->Stop();
    rpc_.reset();
  });
  return base::Ok();
}

void Node::acceptHook(const types::Tx& tx) {
  // Relay to peers, then the wallet, each when present.
  if (p2p_) p2p_->RelayTx(tx);
  if (wallet_) wallet_->AddMempoolTx(tx);
}

// ---- Start ----

base::Status Node::Start() {
  if (auto st = p2p_->Start(); !st) return base::Fail(base::Errorf("p2p: %w", st.error()));
  if (rpc_) {
    if (auto st = rpc_->Start(); !st) {
      p2p_->Stop();
      return base::Fail(base::Errorf("rpc: %w", st.error()));
    }
  }
  housekeeper_ = std::thread([this] { housekeeping(); });
  log_->Printf("node: %s started, height %d, datadir %s", params_->Name, chain_->Height(),
               cfg_.DataDir);
  return base::Ok();
}

void Node::housekeeping() {
  while (!done_.WaitFor(HousekeepingEvery)) housekeepingPass();
}

void Node::housekeepingPass() {
  if (const int64_t n = mempool_->Expire(); n > 0) {
    log_->Printf("mempool: expired %d transactions", n);
  }
  if (const int64_t off = p2p_->TimeOffset(); off > 600 || off < -600) {
    log_->Printf(
        "node: WARNING: the median clock of peers differs from this computer's by %d s; check "
        "the system clock (blocks are validated against the local clock)",
        off);
  }
  if (wallet_) {
    (void)wallet_->ResubmitPending();
    for (const auto& tx : wallet_->PendingTxs()) p2p_->RelayTx(*tx);
  }
}

// ---- Tasks ----

std::optional<Node::TaskGuard> Node::BeginTask() {
  std::lock_guard<std::mutex> g(taskMu_);
  if (done_.Closed()) return std::nullopt;
  ++tasks_;
  return TaskGuard(this);
}

Node::TaskGuard::~TaskGuard() {
  if (n_ == nullptr) return;
  {
    std::lock_guard<std::mutex> g(n_->taskMu_);
    --n_->tasks_;
  }
  n_->taskCv_.notify_all();
}

// ---- Stop ----

void Node::Stop() {
  std::call_once(stopOnce_, [this] { stopWork(); });
}

void Node::stopWork() {
  log_->Print("node: shutting down");
  {
    // Under the task lock, so that no task begins after the count is read.
    std::lock_guard<std::mutex> g(taskMu_);
    done_.Close();
  }
  // No new requests; those in progress get the server's grace; the cookie
  // goes when the server wrote it.
  if (rpc_) rpc_->Stop();
  // Disconnects every peer, waits for the peer threads, saves the book.
  if (p2p_) p2p_->Stop();
  if (housekeeper_.joinable()) housekeeper_.join();
  {
    std::unique_lock<std::mutex> l(taskMu_);
    taskCv_.wait(l, [this] { return tasks_ == 0; });
  }
  // Handlers that outlived the grace still use the wallet and the chain.
  if (rpc_) rpc_->WaitHandlers();
  if (wallet_) {
    if (auto st = wallet_->Close(); !st) log_->Printf("node: wallet close: %v", st.error());
  }
  if (auto st = chain_->Close(); !st) log_->Printf("node: chain close: %v", st.error());
  lock_->RemoveAndClose();
  log_->Print("node: stopped");
}

Node::~Node() {
  // A node that New handed out always has its chain; Stop runs once.
  if (chain_) Stop();
  // A stop task of the JSON-RPC server may still be about to call Stop.
  if (rpc_) rpc_->WaitShutdownTasks();
}

}  // namespace quarlex::node
