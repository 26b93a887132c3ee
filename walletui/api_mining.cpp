// Test mining (one job at a time, in the background), starting the node for
// the user, the run-a-node preference and quitting from the window.
#include <thread>

#include "internal/base/format.h"
#include "walletui/api_internal.h"
#include "walletui/server.h"

namespace quarlex::walletui {

using json::Node;

namespace {
// Both handlers look up the payout address under this label, so changing the text would make
// handleGenerate create a new address instead of reusing the old one.
constexpr const char* kMiningLabel = "CPU mining";
}  // namespace

// Fields still zero or empty are left out, so a running job shows only id, algo, state, started
// and address. A finished job may lack height, because a failed header lookup leaves it at 0.
json::Node MineJob::ToJSON() const {
  Node n = Node::Record();
  n.Set("id", Node::Int(id));
  n.Set("algo", Node::String(algo));
  n.Set("state", Node::String(state));
  n.Set("started", Node::Int(started));
  if (finished != 0) n.Set("finished", Node::Int(finished));
  if (!hash.empty()) n.Set("hash", Node::String(hash));
  if (height != 0) n.Set("height", Node::Int(height));
  if (!error.empty()) n.Set("error", Node::String(error));
  if (!address.empty()) n.Set("address", Node::String(address));
  return n;
}

// ---- mining, node control, preferences, quit ----

void Server::handleMining(const http::Request&, http::Response& w) {
  // Only getmininginfo is required here. The address and the job are extras, left out of the
  // answer when there is none.
  json::Document mi;
  if (auto st = rpc("getmininginfo", {}, &mi); !st) return fail(w, st.error());
  std::string chain = str(key(mi, "chain"));
  if (chain.empty()) chain = cfg_.Network;
  Node n = Node::Record();
  n.Set("chain", Node::String(chain));
  n.Set("blocks", Node::Int(num(key(mi, "blocks"))));
  n.Set("chainid", Node::Int(num(key(mi, "chainid"))));
  n.Set("pooledtx", Node::Int(num(key(mi, "pooledtx"))));
  n.Set("algos", algoList(mi.Root()));
  // This flag is a hint for the page; handleGenerate asks the node for the chain again before it
  // mines.
  n.Set("can_mine", Node::Bool(chain != "mainnet"));
  // This only looks the address up and never creates one, so merely viewing the page adds nothing
  // to the wallet.
  json::Document byLabel;
  if (rpc("getaddressesbylabel", {Node::String(kMiningLabel)}, &byLabel) && byLabel.Root().IsObject() &&
      !byLabel.Root().Members().empty())
    n.Set("address", Node::String(byLabel.Root().Members().front().key));
  std::optional<MineJob> job;
  {
    // The mining thread changes the job under the same mutex, so it is copied here and turned into
    // JSON after the lock is released.
    std::lock_guard lk(sh_->mu);
    job = sh_->job;
  }
  if (job) n.Set("job", job->ToJSON());
  writeJSON(w, 200, n);
}

// Checks the request, picks an address, registers the job and answers 202 while a detached thread
// mines. The result is read later through handleMining.
void Server::handleGenerate(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"algo", FieldKind::String}});
  if (!body) return fail(w, body.error());
  std::string algo = str(key(*body, "algo"));
  if (algo.empty()) algo = "auto";
  if (algo != "auto" && algo != "sha256d" && algo != "scrypt" && algo != "kawpow")
    return fail(w, invalid("invalid_algo", "unknown algorithm"));
  json::Document bc;
  if (auto st = rpc("getblockchaininfo", {}, &bc); !st) return fail(w, st.error());
  const std::string chain = str(key(bc, "chain"));
  // An empty chain name is refused as well, and so is a wallet configured for mainnet even when
  // the node reports another chain.
  if (chain == "mainnet" || chain.empty() || cfg_.Network == "mainnet")
    return fail(w, invalid("mainnet", "CPU mining is only available on testnet and regtest"));
  std::string addr;
  json::Document byLabel;
  // The first address under the label is reused for later jobs. A failed lookup and an empty one
  // both lead to a new address, which is also recorded in the book.
  if (rpc("getaddressesbylabel", {Node::String(kMiningLabel)}, &byLabel) && byLabel.Root().IsObject() &&
      !byLabel.Root().Members().empty()) {
    addr = byLabel.Root().Members().front().key;
  } else {
    json::Document na;
    if (auto st = rpc("getnewaddress", {Node::String(kMiningLabel)}, &na); !st) return fail(w, st.error());
    addr = str(&na.Root());
    book().add(addr);
  }
  MineJob copy;
  {
    // The running check and the registration of the new job share one lock, so two simultaneous
    // requests cannot both start mining. The slower calls to the node are already done by now.
    std::lock_guard lk(sh_->mu);
    if (sh_->job && sh_->job->state == "running") {
      MineJob running = *sh_->job;
      Node e = Node::Record();
      e.Set("code", Node::String("job_running"));
      e.Set("message", Node::String("a block is already being mined"));
      Node n = Node::Record();
      n.Set("error", std::move(e));
      n.Set("job", running.ToJSON());
      return writeJSON(w, 409, n);
    }
    ++sh_->jobSeq;
    MineJob j;
    j.id = sh_->jobSeq;
    j.algo = algo;
    j.state = "running";
    j.started = unixSecs(now());
    j.address = addr;
    // There is a single slot: a finished job stays visible until the next one replaces it here.
    sh_->job = j;
    copy = j;
  }
  // The task holds what it needs itself, so it may outlive this request.
  auto sh = sh_;
  auto rpcClient = cfg_.RPC;
  auto log = cfg_.Log;
  auto clock = cfg_.Now;
  auto ctx = ctx_;
  auto limit = cfg_.RPCTimeout;
  std::thread([sh, rpcClient, log, clock, ctx, limit, id = copy.id, algo, addr] {
    std::vector<Node> params = {Node::Int(1), Node::String(addr)};
    // The node gets no algorithm argument for "auto"; the word itself is never sent.
    if (algo != "auto") params.push_back(Node::String(algo));
    json::Document hashes;
    // Mining runs on the server's context without the RPCTimeout that bounds the header lookup
    // below.
    auto st = rpcClient->CallLong(ctx, "generatetoaddress", params, &hashes);
    std::string hash;
    int64_t height = 0;
    // A failed call or an answer that is not an array counts as zero blocks, so reading the first
    // item below needs exactly one entry.
    size_t count = st && hashes.Root().IsArray() ? hashes.Root().Items().size() : 0;
    if (st && count == 1) {
      hash = str(&hashes.Root().Items()[0]);
      json::Document hdr;
      if (rpcClient->Call(ctx.WithTimeout(limit), "getblockheader", {Node::String(hash)}, &hdr))
        height = num(key(hdr, "height"));
    }
    const auto t = clock ? clock() : std::chrono::system_clock::now();
    std::string line;
    {
      std::lock_guard lk(sh->mu);
      // Only the job this thread was started for may be updated. If the slot is empty or holds
      // another id, the result is dropped and nothing is logged.
      if (!sh->job || sh->job->id != id) return;
      MineJob& j = *sh->job;
      j.finished = unixSecs(t);
      if (!st) {
        j.state = "error";
        // The node's own message is preferred; failures that are not RPC errors show their error
        // code instead.
        auto re = AsRPCError(st.error());
        j.error = re ? re->Message : errCode(st.error());
      } else if (count == 1) {
        j.state = "done";
        j.hash = hash;
        j.height = height;
        line = base::Sprintf("mined block %d %s (%s)", height, hash, algo);
      } else {
        j.state = "error";
        j.error = "no block produced";
      }
    }
    // The line was built under the lock but is logged after it, so the log callback never runs
    // with the mutex held.
    if (!line.empty() && log) log(line);
  }).detach();
  // Built from the local copy, since the thread may already have changed the shared job.
  Node n = Node::Record();
  n.Set("job", copy.ToJSON());
  writeJSON(w, 202, n);
}

void Server::handleNodeStart(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {});
  if (!body) return fail(w, body.error());
  if (!cfg_.Node) return fail(w, invalid("not_available", "this wallet was started without node management"));
  auto st = rpc("getblockcount", {}, nullptr);
  // Only an unreachable node is started. Any other outcome, even an RPC error, means that
  // something answered on the port, and falls through to node_running.
  if (!st && st.error().Is(ErrNodeUnreachable)) {
    if (auto s = cfg_.Node->Start(); !s) return fail(w, invalid("node_start_failed", s.error().Message()));
    logf("started quarlexd for the user");
    Node n = Node::Record();
    n.Set("ok", Node::Bool(true));
    n.Set("status", cfg_.Node->Status().ToJSON());
    return writeJSON(w, 200, n);
  }
  fail(w, invalid("node_running", "a node already answers on the RPC port"));
}

void Server::handlePrefs(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"runnode", FieldKind::Bool}});
  if (!body) return fail(w, body.error());
  const bool v = boolean(key(*body, "runnode"));
  std::function<void(bool)> cb;
  {
    std::lock_guard lk(sh_->mu);
    sh_->runNodePref = v;
    // The callback is copied under the lock and called after it, so it may take the same mutex
    // without deadlocking.
    cb = cfg_.OnRunNodePref;
  }
  if (cb) cb(v);
  Node n = Node::Record();
  n.Set("ok", Node::Bool(true));
  n.Set("runnode", Node::Bool(v));
  writeJSON(w, 200, n);
}

void Server::handleQuit(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {});
  if (!body) return fail(w, body.error());
  okAnswer(w);
  // After the answer has gone out: the quit starts a moment later.
  std::thread([q = quit_] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quitWith(q, "quit from the window");
  }).detach();
}

}  // namespace quarlex::walletui
