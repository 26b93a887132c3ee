// The state poll and the overview: node, chain, peers, wallet balances and
// encryption state, the algorithm rows and the recent activity.
#include <algorithm>
#include <optional>

#include "walletui/api_internal.h"
#include "walletui/server.h"

namespace quarlex::walletui {

using json::Node;

// Builds the wallet record from one getwalletinfo call. Both paths set the same base keys, so the
// page can read them without knowing whether the call worked; enabled tells the two apart. The out
// pointers may be null, and on failure they receive false, which then means "not known" rather
// than "not encrypted".
json::Node Server::walletState(bool* encryptedOut, bool* lockedOut) {
  Node n = Node::Record();
  json::Document d;
  auto st = rpc("getwalletinfo", {}, &d);
  if (!st) {
    n.Set("enabled", Node::Bool(false));
    // Empty text marks the amounts as unknown, which keeps a failed call distinct from a real
    // balance of zero.
    for (const char* k : {"balance", "unconfirmed", "immature", "total"}) n.Set(k, Node::String(""));
    n.Set("txcount", Node::Int(0));
    n.Set("keypoolsize", Node::Int(0));
    n.Set("encrypted", Node::Bool(false));
    n.Set("locked", Node::Bool(false));
    n.Set("paytxfee", Node::String(""));
    n.Set("error", Node::String(errCode(st.error())));
    if (encryptedOut) *encryptedOut = false;
    if (lockedOut) *lockedOut = false;
    return n;
  }
  // The amounts become integers before they are added, so the total further down is an exact sum.
  const int64_t bal = numToSat(key(d, "balance")), unc = numToSat(key(d, "unconfirmed_balance")),
                imm = numToSat(key(d, "immature_balance"));
  const bool encrypted = boolean(key(d, "encrypted"));
  // An unencrypted wallet skips the field, so until stays 0 and the wallet is not locked. With
  // encryption, the wallet counts as locked from the stated second on: with until 1000 it is open
  // at 999 and locked at 1000. A missing field reads as 0 and therefore as locked.
  const int64_t until = encrypted ? num(key(d, "unlocked_until")) : 0;
  const bool locked = encrypted && unixSecs(now()) >= until;
  n.Set("enabled", Node::Bool(true));
  n.Set("balance", Node::String(FormatSat(bal)));
  n.Set("unconfirmed", Node::String(FormatSat(unc)));
  n.Set("immature", Node::String(FormatSat(imm)));
  n.Set("total", Node::String(FormatSat(bal + unc + imm)));
  n.Set("txcount", Node::Int(num(key(d, "txcount"))));
  n.Set("keypoolsize", Node::Int(num(key(d, "keypoolsize"))));
  n.Set("encrypted", Node::Bool(encrypted));
  n.Set("locked", Node::Bool(locked));
  if (until != 0) n.Set("unlocked_until", Node::Int(until));
  n.Set("paytxfee", Node::String(FormatSat(numToSat(key(d, "paytxfee")))));
  if (encryptedOut) *encryptedOut = encrypted;
  if (lockedOut) *lockedOut = locked;
  return n;
}

// Answers 200 even when the node is down, because the page still needs the configuration, the
// managed node's status and the mining job. The failure travels in node_up and node_error instead.
void Server::handleState(const http::Request&, http::Response& w) {
  const int64_t serverTime = unixSecs(now());
  std::string network = cfg_.Network;
  std::optional<NodeStatus> managed;
  if (cfg_.Node) managed = cfg_.Node->Status();
  bool pref = false;
  std::optional<MineJob> job;
  {
    // The shared values are copied and the lock released before the first node call, so a slow
    // node does not hold up other users of the mutex.
    std::lock_guard lk(sh_->mu);
    pref = sh_->runNodePref;
    job = sh_->job;
  }
  json::Document bc;
  // This call alone decides whether the node counts as up; the other node calls are made only
  // after it succeeds, and their failures leave defaults in place.
  auto st = rpc("getblockchaininfo", {}, &bc);

  bool nodeUp = st.has_value();
  std::string nodeError = st ? "" : errCode(st.error());
  std::optional<Node> chain;
  int64_t peersIn = 0, peersOut = 0, mempool = 0;
  std::string subversion;
  Node wallet;
  bool canMine = false;
  if (nodeUp) {
    // The node's own chain name replaces the configured one. The configured name is still sent
    // separately, so a mismatch stays visible.
    if (std::string c = str(key(bc, "chain")); !c.empty()) network = c;
    // Set only when the node has answered, so mining is not offered on the strength of the
    // configuration alone.
    canMine = network != "mainnet";
    const int64_t blocks = num(key(bc, "blocks")), headers = num(key(bc, "headers"));
    int64_t target = std::max(blocks, headers);
    json::Document peers;
    if (rpc("getpeerinfo", {}, &peers) && peers.Root().IsArray()) {
      for (const auto& p : peers.Root().Items()) {
        // Taking the maximum means a negative or missing peer height cannot lower the target.
        target = std::max(target, num(key(p, "synced_headers")));
        target = std::max(target, num(key(p, "startingheight")));
        if (boolean(key(p, "inbound"))) ++peersIn;
        else ++peersOut;
      }
    }
    Node c = Node::Record();
    c.Set("blocks", Node::Int(blocks));
    c.Set("headers", Node::Int(headers));
    c.Set("target", Node::Int(target));
    // With 90 blocks, 100 headers and a peer at 120, the target is 120 and the progress 0.75. A
    // target of 0 would divide by zero, so it reports 1.
    c.Set("progress", Node::Double(target > 0 ? static_cast<double>(blocks) / static_cast<double>(target) : 1.0));
    c.Set("ibd", Node::Bool(boolean(key(bc, "initialblockdownload"))));
    c.Set("tiptime", Node::Int(num(key(bc, "time"))));
    c.Set("bestblockhash", Node::String(str(key(bc, "bestblockhash"))));
    const json::Value* lf = key(bc, "lastfinal");
    c.Set("lastfinal", Node::Int(lf != nullptr && lf->IsObject() ? num(lf->Find("height")) : 0));
    c.Set("pruned", Node::Bool(boolean(key(bc, "pruned"))));
    chain = std::move(c);
    json::Document ni;
    if (rpc("getnetworkinfo", {}, &ni)) subversion = str(key(ni, "subversion"));
    json::Document mi;
    if (rpc("getmempoolinfo", {}, &mi)) mempool = num(key(mi, "size"));
    wallet = walletState();
  } else {
    // Mirrors the failure record in walletState without another call to a node that is down. There
    // is no error key, since node_error carries the reason. A key added there is needed here too.
    wallet = Node::Record();
    wallet.Set("enabled", Node::Bool(false));
    for (const char* k : {"balance", "unconfirmed", "immature", "total"}) wallet.Set(k, Node::String(""));
    wallet.Set("txcount", Node::Int(0));
    wallet.Set("keypoolsize", Node::Int(0));
    wallet.Set("encrypted", Node::Bool(false));
    wallet.Set("locked", Node::Bool(false));
    wallet.Set("paytxfee", Node::String(""));
  }

  Node n = Node::Record();
  n.Set("network", Node::String(network));
  n.Set("configured", Node::String(cfg_.Network));
  n.Set("version", Node::String(cfg_.Version));
  n.Set("datadir", Node::String(cfg_.DataDir));
  n.Set("node_up", Node::Bool(nodeUp));
  if (!nodeError.empty()) n.Set("node_error", Node::String(nodeError));
  if (managed) n.Set("managed", managed->ToJSON());
  n.Set("can_run_node", Node::Bool(managed && managed->available));
  n.Set("run_node_pref", Node::Bool(pref));
  if (chain) n.Set("chain", std::move(*chain));
  n.Set("peers_in", Node::Int(peersIn));
  n.Set("peers_out", Node::Int(peersOut));
  if (!subversion.empty()) n.Set("subversion", Node::String(subversion));
  n.Set("wallet", std::move(wallet));
  n.Set("can_mine", Node::Bool(canMine));
  if (job) n.Set("job", job->ToJSON());
  n.Set("save_dialog", Node::Bool(true));
  n.Set("server_time", Node::Int(serverTime));
  // Left out both for an empty mempool and after a failed call, so its absence does not tell
  // which.
  if (mempool != 0) n.Set("mempool", Node::Int(mempool));
  writeJSON(w, 200, n);
}

// The mining data is required and its failure fails the request; the transaction list is optional
// and its failure only adds wallet_error beside an empty recent list.
void Server::handleOverview(const http::Request&, http::Response& w) {
  json::Document mi;
  if (auto st = rpc("getmininginfo", {}, &mi); !st) return fail(w, st.error());
  Node n = Node::Record();
  n.Set("algos", algoList(mi.Root()));
  n.Set("chainid", Node::Int(num(key(mi, "chainid"))));
  Node recent = Node::Array();
  json::Document lt;
  auto st = rpc("listtransactions", {Node::String("*"), Node::Int(8), Node::Int(0)}, &lt);
  if (st && lt.Root().IsArray()) {
    auto items = lt.Root().Items();
    // Walks the reply backwards: rows A, B, C are sent as C, B, A.
    for (auto it = items.rbegin(); it != items.rend(); ++it) recent.Push(normTx(*it));
  }
  n.Set("recent", std::move(recent));
  if (!st) n.Set("wallet_error", Node::String(errCode(st.error())));
  writeJSON(w, 200, n);
}

}  // namespace quarlex::walletui
