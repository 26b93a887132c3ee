// The wallet's local JSON API over the node's wallet: routes, state and
// overview, receiving, sending, history, security, test mining, node control,
// preferences and quit. Every node call goes through rpc; every value read
// from a node answer goes through num, fnum, str, boolean or numToSat, so a
// missing key reads as zero and no handler fails for it.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <thread>

#include "internal/base/format.h"
#include "internal/platform/platform.h"
#include "internal/qr/qr.h"
#include "walletui/server.h"

namespace quarlex::walletui {
namespace {

using json::Node;

constexpr int64_t kMinPayment = 546;
constexpr int64_t kDustChange = 546;
constexpr auto kConfirmValidity = std::chrono::seconds(300);
constexpr int kSendUnlockSeconds = 30;
constexpr const char* kMiningLabel = "CPU mining";

int64_t unixSecs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

const json::Value* key(const json::Value& v, std::string_view k) { return v.IsObject() ? v.Find(k) : nullptr; }
const json::Value* key(const json::Document& d, std::string_view k) { return key(d.Root(), k); }

// Percent-decoded query values; only the first value of a key counts.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '+') {
        out += ' ';
      } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += c;
      }
    }
    return out;
  };
  std::map<std::string, std::string> m;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string k = decode(part.substr(0, eq));
    std::string v = eq == std::string_view::npos ? "" : decode(part.substr(eq + 1));
    m.emplace(std::move(k), std::move(v));  // keeps the first
  }
  return m;
}

std::string queryValue(const std::map<std::string, std::string>& q, const std::string& k) {
  auto it = q.find(k);
  return it == q.end() ? "" : it->second;
}

// Decoded UTF-8 code points with their byte offsets; invalid bytes count as
// one code point each.
std::vector<std::pair<char32_t, size_t>> runes(std::string_view s) {
  std::vector<std::pair<char32_t, size_t>> out;
  for (size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    size_t n = 1;
    char32_t c = 0xFFFD;
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
    if (b0 < 0x80) {
      c = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
      c = ((b0 & 0x1Fu) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
      char32_t v = ((b0 & 0x0Fu) << 12) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 6) |
                   (static_cast<uint8_t>(s[i + 2]) & 0x3Fu);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) c = v, n = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      char32_t v = ((b0 & 0x07u) << 18) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 12) |
                   ((static_cast<uint8_t>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<uint8_t>(s[i + 3]) & 0x3Fu);
      if (v >= 0x10000 && v <= 0x10FFFF) c = v, n = 4;
    }
    out.emplace_back(c, i);
    i += n;
  }
  return out;
}

std::string asciiLower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

const base::Error kWrongPassDelayMarker = base::Error::Fixed("walletui: wrong passphrase");

// A wrong passphrase is answered only after 500 ms.
void slowDownWrongPassphrase(const base::Error& err) {
  if (rpcCode(err) == -14) std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

std::string localDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// ---- reading functions ----

int64_t num(const json::Value* v) {
  if (v == nullptr) return 0;
  if (v->IsBool()) return v->Bool() ? 1 : 0;
  if (!v->IsNumber()) return 0;
  const std::string& t = v->Text();
  int64_t i = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
  if (ec == std::errc() && p == t.data() + t.size()) return i;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // Outside the 64-bit range or not finite: 0, never an undefined cast.
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return 0;
  return static_cast<int64_t>(d);
}

double fnum(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0;
  double d = std::strtod(v->Text().c_str(), nullptr);
  return std::isfinite(d) ? d : 0;
}

std::string str(const json::Value* v) { return v != nullptr && v->IsString() ? v->Text() : ""; }
bool boolean(const json::Value* v) { return v != nullptr && v->IsBool() && v->Bool(); }

int64_t rpcCode(const base::Error& err) {
  auto r = AsRPCError(err);
  return r ? r->Code : 0;
}

std::string errCode(const base::Error& err) {
  if (err.Is(ErrNodeUnreachable)) return "node_down";
  if (err.Is(ErrNodeRefused)) return "node_auth";
  if (auto r = AsRPCError(err)) return rpcErrName(r->Code);
  return "internal";
}

base::Result<std::string> cleanLabel(std::string_view label) {
  std::string_view t = TrimSpace(label);
  auto rs = runes(t);
  if (rs.size() > 64) return base::Fail(invalid("label_too_long", "labels are limited to 64 characters"));
  for (auto [c, off] : rs)
    if (c < 32 || c == 127) return base::Fail(invalid("bad_label", "labels cannot contain control characters"));
  return std::string(t);
}

bool plausibleAddress(std::string_view a) {
  if (a.size() < 26 || a.size() > 40) return false;
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  return std::all_of(a.begin(), a.end(), [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

std::string PaymentURI(std::string_view address, int64_t amount, std::string_view label) {
  auto escape = [](std::string_view v) {
    std::string out;
    for (unsigned char c : v) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += base::Sprintf("%%%02X", static_cast<int>(c));
      }
    }
    return out;
  };
  std::string uri = "quarlex:" + std::string(address);
  std::vector<std::string> q;
  if (amount > 0) {
    std::string a = FormatSat(amount);
    while (!a.empty() && a.back() == '0') a.pop_back();
    if (!a.empty() && a.back() == '.') a.pop_back();
    q.push_back("amount=" + escape(a));
  }
  if (!label.empty()) q.push_back("label=" + escape(label));
  for (size_t i = 0; i < q.size(); ++i) uri += (i == 0 ? "?" : "&") + q[i];
  return uri;
}

bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

json::Node normTx(const json::Value& row) {
  Node n = Node::Record();
  n.Set("txid", Node::String(str(key(row, "txid"))));
  n.Set("category", Node::String(str(key(row, "category"))));
  n.Set("amount", Node::String(FormatSat(numToSat(key(row, "amount")))));
  if (key(row, "fee") != nullptr) n.Set("fee", Node::String(FormatSat(numToSat(key(row, "fee")))));
  n.Set("confirmations", Node::Int(num(key(row, "confirmations"))));
  n.Set("time", Node::Int(num(key(row, "time"))));
  n.Set("address", Node::String(str(key(row, "address"))));
  if (std::string l = str(key(row, "label")); !l.empty()) n.Set("label", Node::String(l));
  n.Set("vout", Node::Int(num(key(row, "vout"))));
  if (int64_t h = num(key(row, "blockheight")); h != 0) n.Set("blockheight", Node::Int(h));
  if (std::string h = str(key(row, "blockhash")); !h.empty()) n.Set("blockhash", Node::String(h));
  n.Set("trusted", Node::Bool(boolean(key(row, "trusted"))));
  return n;
}

bool matchCategory(const json::Value& row, std::string_view filter) {
  const std::string cat = str(key(row, "category"));
  if (filter.empty() || filter == "all") return true;
  if (filter == "sent") return cat == "send";
  if (filter == "received") return cat == "receive";
  if (filter == "mined") return cat == "generate" || cat == "immature" || cat == "orphan";
  if (filter == "pending") return num(key(row, "confirmations")) == 0;
  return cat == filter;
}

int64_t walletFee(int64_t rate, int64_t inputs) {
  int64_t f = rate * (149 * inputs + 78) / 1000;
  return std::max<int64_t>(1000, f);
}

std::pair<int64_t, bool> coins::estimate(int64_t amount) const {
  int64_t sum = 0;
  for (size_t k = 0; k < values.size(); ++k) {
    sum += values[k];
    int64_t fee = walletFee(feeRate, static_cast<int64_t>(k + 1));
    if (sum >= amount + fee) {
      if (sum - amount - fee < kDustChange) return {sum - amount, true};
      return {fee, true};
    }
  }
  return {walletFee(feeRate, std::max<int64_t>(static_cast<int64_t>(values.size()), 1)), false};
}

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

static Node algoList(const json::Value& mining) {
  Node list = Node::Array();
  const json::Value* algos = key(mining, "algos");
  if (algos == nullptr || !algos->IsObject()) return list;
  auto row = [](const std::string& name, const json::Value& v) {
    Node a = Node::Record();
    a.Set("name", Node::String(name));
    a.Set("difficulty", Node::Double(fnum(key(v, "difficulty"))));
    a.Set("reward", Node::String(FormatSat(numToSat(key(v, "reward")))));
    a.Set("family", Node::String(str(key(v, "family"))));
    a.Set("direct", Node::Bool(boolean(key(v, "direct"))));
    a.Set("networkhashps", Node::Double(fnum(key(v, "networkhashps"))));
    return a;
  };
  const char* first[] = {"sha256d", "scrypt", "kawpow"};
  for (const char* f : first) {
    const json::Value* v = algos->Find(f);
    if (v != nullptr && v->IsObject()) list.Push(row(f, *v));
  }
  for (const auto& m : algos->Members()) {
    if (m.key == "sha256d" || m.key == "scrypt" || m.key == "kawpow" || !m.value.IsObject()) continue;
    list.Push(row(m.key, m.value));
  }
  return list;
}

// ---- server side ----

Context Server::callCtx() const { return ctx_.WithTimeout(cfg_.RPCTimeout); }

base::Status Server::rpc(std::string_view method, const std::vector<json::Node>& params, json::Document* out) {
  return cfg_.RPC->Call(callCtx(), method, params, out);
}

void Server::api(const http::Request& r, http::Response& w) {
  using H = void (Server::*)(const http::Request&, http::Response&);
  struct Route {
    const char* method;
    const char* path;
    H h;
  };
  static const Route kRoutes[] = {
      {"GET", "/api/state", &Server::handleState},
      {"GET", "/api/overview", &Server::handleOverview},
      {"GET", "/api/addresses", &Server::handleAddresses},
      {"POST", "/api/addresses", &Server::handleNewAddress},
      {"POST", "/api/label", &Server::handleSetLabel},
      {"GET", "/api/qr", &Server::handleQR},
      {"POST", "/api/validate", &Server::handleValidate},
      {"GET", "/api/fee", &Server::handleFee},
      {"GET", "/api/send/max", &Server::handleSendMax},
      {"POST", "/api/send/prepare", &Server::handleSendPrepare},
      {"POST", "/api/send/confirm", &Server::handleSendConfirm},
      {"GET", "/api/transactions", &Server::handleTransactions},
      {"POST", "/api/security/encrypt", &Server::handleEncrypt},
      {"POST", "/api/security/unlock", &Server::handleUnlock},
      {"POST", "/api/security/lock", &Server::handleLock},
      {"POST", "/api/security/change", &Server::handleChangePass},
      {"POST", "/api/security/backup", &Server::handleBackup},
      {"POST", "/api/security/browse", &Server::handleBrowse},
      {"GET", "/api/mining", &Server::handleMining},
      {"POST", "/api/mining/generate", &Server::handleGenerate},
      {"POST", "/api/node/start", &Server::handleNodeStart},
      {"POST", "/api/prefs", &Server::handlePrefs},
      {"POST", "/api/quit", &Server::handleQuit},
  };
  for (const auto& rt : kRoutes)
    if (r.method == rt.method && r.path == rt.path) return (this->*rt.h)(r, w);
  constexpr std::string_view kTx = "/api/transactions/";
  if (r.method == "GET" && r.path.starts_with(kTx)) {
    std::string_view id = std::string_view(r.path).substr(kTx.size());
    if (!id.empty() && id.find('/') == std::string_view::npos) return handleTransaction(r, w, id);
  }
  jsonErr(w, 404, "not_found", "unknown API endpoint");
}

// ---- state and overview ----

json::Node Server::walletState(bool* encryptedOut, bool* lockedOut) {
  Node n = Node::Record();
  json::Document d;
  auto st = rpc("getwalletinfo", {}, &d);
  if (!st) {
    n.Set("enabled", Node::Bool(false));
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
  const int64_t bal = numToSat(key(d, "balance")), unc = numToSat(key(d, "unconfirmed_balance")),
                imm = numToSat(key(d, "immature_balance"));
  const bool encrypted = boolean(key(d, "encrypted"));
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

void Server::handleState(const http::Request&, http::Response& w) {
  const int64_t serverTime = unixSecs(now());
  std::string network = cfg_.Network;
  std::optional<NodeStatus> managed;
  if (cfg_.Node) managed = cfg_.Node->Status();
  bool pref = false;
  std::optional<MineJob> job;
  {
    std::lock_guard lk(sh_->mu);
    pref = sh_->runNodePref;
    job = sh_->job;
  }
  json::Document bc;
  auto st = rpc("getblockchaininfo", {}, &bc);

  bool nodeUp = st.has_value();
  std::string nodeError = st ? "" : errCode(st.error());
  std::optional<Node> chain;
  int64_t peersIn = 0, peersOut = 0, mempool = 0;
  std::string subversion;
  Node wallet;
  bool canMine = false;
  if (nodeUp) {
    if (std::string c = str(key(bc, "chain")); !c.empty()) network = c;
    canMine = network != "mainnet";
    const int64_t blocks = num(key(bc, "blocks")), headers = num(key(bc, "headers"));
    int64_t target = std::max(blocks, headers);
    json::Document peers;
    if (rpc("getpeerinfo", {}, &peers) && peers.Root().IsArray()) {
      for (const auto& p : peers.Root().Items()) {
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
  if (mempool != 0) n.Set("mempool", Node::Int(mempool));
  writeJSON(w, 200, n);
}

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
    for (auto it = items.rbegin(); it != items.rend(); ++it) recent.Push(normTx(*it));
  }
  n.Set("recent", std::move(recent));
  if (!st) n.Set("wallet_error", Node::String(errCode(st.error())));
  writeJSON(w, 200, n);
}

// ---- receiving ----

void Server::handleAddresses(const http::Request&, http::Response& w) {
  json::Document labels;
  if (auto st = rpc("listlabels", {}, &labels); !st) return fail(w, st.error());
  struct row {
    std::string label;
    int64_t balance = 0, received = 0, txcount = 0, created = 0;
  };
  std::map<std::string, row> rows;  // ordered by address
  if (labels.Root().IsArray()) {
    for (const auto& l : labels.Root().Items()) {
      if (!l.IsString()) continue;
      json::Document byLabel;
      if (!rpc("getaddressesbylabel", {Node::String(l.Text())}, &byLabel) || !byLabel.Root().IsObject()) continue;
      for (const auto& m : byLabel.Root().Members()) rows[m.key].label = l.Text();
    }
  }
  for (const auto& [addr, t] : book().all()) rows[addr].created = t;
  json::Document lt;
  if (rpc("listtransactions", {Node::String("*"), Node::Int(2000), Node::Int(0)}, &lt) && lt.Root().IsArray()) {
    for (const auto& t : lt.Root().Items()) {
      const std::string cat = str(key(t, "category"));
      // Neither sends nor orphaned coinbases were ever received.
      if (cat == "send" || cat == "orphan") continue;
      row& r = rows[str(key(t, "address"))];
      r.received += numToSat(key(t, "amount"));
      r.txcount += 1;
    }
  }
  json::Document un;
  if (rpc("listunspent", {Node::Int(0)}, &un) && un.Root().IsArray()) {
    for (const auto& u : un.Root().Items()) rows[str(key(u, "address"))].balance += numToSat(key(u, "amount"));
  }
  struct kept {
    std::string address;
    row r;
  };
  std::vector<kept> out;
  int bare = 0;
  for (const auto& [addr, r] : rows) {
    if (addr.empty()) continue;
    if (r.label.empty() && r.created == 0 && r.txcount == 0) {
      if (bare >= 500) continue;
      ++bare;
    }
    json::Document va;
    if (!rpc("validateaddress", {Node::String(addr)}, &va)) continue;
    if (!boolean(key(va, "ismine")) || boolean(key(va, "ischange"))) continue;
    out.push_back({addr, r});
  }
  std::sort(out.begin(), out.end(), [](const kept& a, const kept& b) {
    if (a.r.created != b.r.created) return a.r.created > b.r.created;
    if (a.r.label.empty() != b.r.label.empty()) return !a.r.label.empty();
    return a.address < b.address;
  });
  Node list = Node::Array();
  for (const auto& k : out) {
    Node n = Node::Record();
    n.Set("address", Node::String(k.address));
    n.Set("label", Node::String(k.r.label));
    n.Set("balance", Node::String(FormatSat(k.r.balance)));
    n.Set("received", Node::String(FormatSat(k.r.received)));
    n.Set("txcount", Node::Int(k.r.txcount));
    if (k.r.created != 0) n.Set("created", Node::Int(k.r.created));
    list.Push(std::move(n));
  }
  Node n = Node::Record();
  n.Set("addresses", std::move(list));
  writeJSON(w, 200, n);
}

void Server::handleNewAddress(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"label", FieldKind::String}});
  if (!body) return fail(w, body.error());
  auto label = cleanLabel(str(key(*body, "label")));
  if (!label) return fail(w, label.error());
  json::Document d;
  if (auto st = rpc("getnewaddress", {Node::String(*label)}, &d); !st) return fail(w, st.error());
  const std::string addr = str(&d.Root());
  book().add(addr);
  Node n = Node::Record();
  n.Set("address", Node::String(addr));
  n.Set("label", Node::String(*label));
  writeJSON(w, 200, n);
}

void Server::handleSetLabel(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"address", FieldKind::String}, {"label", FieldKind::String}});
  if (!body) return fail(w, body.error());
  auto label = cleanLabel(str(key(*body, "label")));
  if (!label) return fail(w, label.error());
  const std::string addr = str(key(*body, "address"));
  if (!plausibleAddress(addr)) return fail(w, invalid("invalid_address", "invalid address"));
  if (auto st = rpc("setlabel", {Node::String(addr), Node::String(*label)}, nullptr); !st) return fail(w, st.error());
  Node n = Node::Record();
  n.Set("ok", Node::Bool(true));
  writeJSON(w, 200, n);
}

void Server::handleQR(const http::Request& r, http::Response& w) {
  auto q = parseQuery(r.query);
  const std::string addr = queryValue(q, "address");
  if (!plausibleAddress(addr)) return fail(w, invalid("invalid_address", "invalid address"));
  int64_t amount = 0;
  if (std::string a = queryValue(q, "amount"); !a.empty()) {
    auto v = ParseAmount(a);
    if (!v) return fail(w, invalid("invalid_amount", v.error().Message()));
    amount = *v;
  }
  auto label = cleanLabel(queryValue(q, "label"));
  if (!label) return fail(w, label.error());
  std::string uri = PaymentURI(addr, amount, *label);
  auto sym = qr::Encode(base::ByteView(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()));
  if (!sym) {
    uri = PaymentURI(addr, amount, "");
    sym = qr::Encode(base::ByteView(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()));
    if (!sym) return fail(w, invalid("qr_too_long", "cannot encode this request as a QR code"));
  }
  Node n = Node::Record();
  n.Set("uri", Node::String(uri));
  n.Set("svg", Node::String(sym->SVGColors("#0b1230", "#f6f1e4")));
  writeJSON(w, 200, n);
}

void Server::handleValidate(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"address", FieldKind::String}});
  if (!body) return fail(w, body.error());
  const std::string addr(TrimSpace(str(key(*body, "address"))));
  Node n = Node::Record();
  if (addr.empty() || addr.size() > 128) {
    n.Set("isvalid", Node::Bool(false));
    return writeJSON(w, 200, n);
  }
  json::Document va;
  if (auto st = rpc("validateaddress", {Node::String(addr)}, &va); !st) return fail(w, st.error());
  n.Set("isvalid", Node::Bool(boolean(key(va, "isvalid"))));
  n.Set("ismine", Node::Bool(boolean(key(va, "ismine"))));
  n.Set("label", Node::String(str(key(va, "label"))));
  n.Set("address", Node::String(addr));
  writeJSON(w, 200, n);
}

// ---- sending ----

base::Result<coins> Server::spendable() {
  json::Document wi, un;
  if (auto st = rpc("getwalletinfo", {}, &wi); !st) return base::Fail(st.error());
  if (auto st = rpc("listunspent", {Node::Int(1)}, &un); !st) return base::Fail(st.error());
  coins c;
  c.feeRate = numToSat(key(wi, "paytxfee"));
  if (c.feeRate < 1) c.feeRate = 2000;
  c.locked = boolean(key(wi, "encrypted")) && unixSecs(now()) >= num(key(wi, "unlocked_until"));
  if (un.Root().IsArray()) {
    for (const auto& u : un.Root().Items()) {
      const json::Value* sp = key(u, "spendable");
      if (sp != nullptr && sp->IsBool() && !sp->Bool()) continue;
      c.values.push_back(numToSat(key(u, "amount")));
    }
  }
  std::sort(c.values.begin(), c.values.end(), std::greater<>());
  if (int64_t unc = numToSat(key(wi, "unconfirmed_balance")); unc > 0) c.values.push_back(unc);
  for (int64_t v : c.values) c.total += v;
  return c;
}

void Server::handleFee(const http::Request& r, http::Response& w) {
  Node n = Node::Record();
  for (int target : {2, 6, 24}) {
    json::Document d;
    if (auto st = rpc("estimatesmartfee", {Node::Int(target)}, &d); !st) return fail(w, st.error());
    n.Set(std::to_string(target), Node::String(FormatSat(numToSat(key(d, "feerate")))));
  }
  auto c = spendable();
  if (c) {
    n.Set("paytxfee", Node::String(FormatSat(c->feeRate)));
    n.Set("spendable", Node::String(FormatSat(c->total)));
    auto q = parseQuery(r.query);
    if (auto a = ParseAmount(queryValue(q, "amount")); a && *a > 0) {
      auto [fee, enough] = c->estimate(*a);
      n.Set("estimate", Node::String(FormatSat(fee)));
      n.Set("insufficient", Node::Bool(!enough));
    }
  }
  writeJSON(w, 200, n);
}

void Server::handleSendMax(const http::Request&, http::Response& w) {
  auto c = spendable();
  if (!c) return fail(w, c.error());
  int64_t amount = 0;
  if (!c->values.empty())
    amount = std::max<int64_t>(0, c->total - walletFee(c->feeRate, static_cast<int64_t>(c->values.size())));
  auto [fee, enough] = c->estimate(amount);
  (void)enough;
  Node n = Node::Record();
  n.Set("amount", Node::String(FormatSat(amount)));
  n.Set("fee", Node::String(FormatSat(fee)));
  writeJSON(w, 200, n);
}

void Server::handleSendPrepare(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"address", FieldKind::String}, {"amount", FieldKind::String}});
  if (!body) return fail(w, body.error());
  const std::string addr(TrimSpace(str(key(*body, "address"))));
  if (addr.empty() || addr.size() > 128) return fail(w, invalid("invalid_address", "enter a Quarlex address"));
  json::Document va;
  if (auto st = rpc("validateaddress", {Node::String(addr)}, &va); !st) return fail(w, st.error());
  if (!boolean(key(va, "isvalid")))
    return fail(w, invalid("invalid_address", "this is not a valid address for this network"));
  auto amount = ParseAmount(str(key(*body, "amount")));
  if (!amount) return fail(w, invalid("invalid_amount", amount.error().Message()));
  if (*amount < kMinPayment)
    return fail(w, invalid("amount_too_small", "the minimum amount is " + FormatSat(kMinPayment) + " QLX"));
  auto c = spendable();
  if (!c) return fail(w, c.error());
  auto [fee, enough] = c->estimate(*amount);
  if (!enough)
    return fail(w, invalid("insufficient_funds", "spendable " + FormatSat(c->total) + " QLX, needed " +
                                                     FormatSat(*amount + fee) + " QLX"));
  const std::string id = randToken().substr(0, 32);
  const auto t = now();
  const auto expires = t + kConfirmValidity;
  {
    std::lock_guard lk(sh_->mu);
    for (auto it = sh_->pending.begin(); it != sh_->pending.end();) {
      if (it->second.Expires < t) it = sh_->pending.erase(it);
      else ++it;
    }
    sh_->pending[id] = pendingSend{addr, *amount, expires};
  }
  Node n = Node::Record();
  n.Set("id", Node::String(id));
  n.Set("address", Node::String(addr));
  n.Set("amount", Node::String(FormatSat(*amount)));
  n.Set("fee", Node::String(FormatSat(fee)));
  n.Set("total", Node::String(FormatSat(*amount + fee)));
  n.Set("ismine", Node::Bool(boolean(key(va, "ismine"))));
  n.Set("label", Node::String(str(key(va, "label"))));
  n.Set("needs_unlock", Node::Bool(c->locked));
  n.Set("feerate", Node::String(FormatSat(c->feeRate)));
  n.Set("expires", Node::Int(unixSecs(expires)));
  writeJSON(w, 200, n);
}

void Server::handleSendConfirm(const http::Request& r, http::Response& w) {
  static const base::Error kExpired =
      invalid("confirmation_expired", "this confirmation expired: review the payment again");
  auto body = decodeBody(r, {{"id", FieldKind::String}, {"passphrase", FieldKind::String}});
  if (!body) return fail(w, body.error());
  const std::string id = str(key(*body, "id"));
  const std::string pass = str(key(*body, "passphrase"));
  const auto began = now();
  {
    std::lock_guard lk(sh_->mu);
    auto it = sh_->pending.find(id);
    if (it == sh_->pending.end() || began > it->second.Expires) return fail(w, kExpired);
  }

  bool unlockedByMe = false;
  if (!pass.empty()) {
    bool encrypted = false, locked = false;
    (void)walletState(&encrypted, &locked);
    if (encrypted && locked) {
      auto st = rpc("walletpassphrase", {Node::String(pass), Node::Int(kSendUnlockSeconds)}, nullptr);
      if (!st) {
        slowDownWrongPassphrase(st.error());
        return fail(w, st.error());
      }
      unlockedByMe = true;
      std::lock_guard lk(sh_->mu);
      ++sh_->confirmsBusy;
      sh_->needRelock = true;
    }
  }

  std::optional<pendingSend> ps;
  {
    std::lock_guard lk(sh_->mu);
    auto it = sh_->pending.find(id);
    if (it != sh_->pending.end()) {
      ps = it->second;
      sh_->pending.erase(it);
      if (!unlockedByMe) ++sh_->confirmsBusy;
    }
  }
  // The last confirm out locks the wallet again when one of them unlocked
  // it, so no relock ends an unlock that another confirm's send relies on.
  auto finish = [this](bool counted) {
    bool relock = false;
    {
      std::lock_guard lk(sh_->mu);
      if (counted) --sh_->confirmsBusy;
      if (sh_->confirmsBusy == 0 && sh_->needRelock) {
        sh_->needRelock = false;
        relock = true;
      }
    }
    if (relock) {
      // Its own context: it runs even when the page has gone away.
      (void)cfg_.RPC->Call(Context::Background().WithTimeout(cfg_.RPCTimeout), "walletlock", {});
    }
  };
  if (!ps) {
    finish(unlockedByMe);
    return fail(w, kExpired);
  }

  json::Document sent;
  auto st = rpc("sendtoaddress", {Node::String(ps->Address), Node::Amount(ps->Amount)}, &sent);
  std::string txid = st ? str(&sent.Root()) : "";
  if (!st && (st.error().Is(ErrNodeUnreachable) || st.error().Is(context::ErrDeadlineExceeded) ||
              st.error().Is(context::ErrCanceled))) {
    // The outcome is unknown: the node may have sent before the answer was
    // lost. Look for the payment among the newest history rows.
    json::Document lt;
    auto look = cfg_.RPC->Call(Context::Background().WithTimeout(cfg_.RPCTimeout), "listtransactions",
                               {Node::String("*"), Node::Int(50), Node::Int(0)}, &lt);
    if (look && lt.Root().IsArray()) {
      for (const auto& row : lt.Root().Items()) {
        if (str(key(row, "category")) == "send" && str(key(row, "address")) == ps->Address &&
            numToSat(key(row, "amount")) == -ps->Amount && num(key(row, "time")) >= unixSecs(began) - 1) {
          txid = str(key(row, "txid"));
        }
      }
    }
    if (txid.empty()) {
      finish(true);
      return jsonErr(w, 504, "send_unknown", "the payment may have been sent: check the history before trying again");
    }
  } else if (!st) {
    finish(true);
    return fail(w, st.error());
  }
  finish(true);
  logf("payment sent: " + txid);
  Node n = Node::Record();
  n.Set("txid", Node::String(txid));
  n.Set("amount", Node::String(FormatSat(ps->Amount)));
  n.Set("address", Node::String(ps->Address));
  writeJSON(w, 200, n);
}

// ---- history ----

void Server::handleTransactions(const http::Request& r, http::Response& w) {
  auto q = parseQuery(r.query);
  auto intParam = [&](const std::string& k) -> int64_t {
    std::string v = queryValue(q, k);
    int64_t x = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    return ec == std::errc() && p == v.data() + v.size() ? x : 0;
  };
  int64_t count = intParam("count"), skip = intParam("skip");
  if (count < 1 || count > 200) count = 25;
  if (skip < 0 || skip > 10'000'000) skip = 0;
  const std::string category = queryValue(q, "category");
  std::string search(TrimSpace(queryValue(q, "q")));
  if (search.size() > 128) {
    // Cut at a code-point boundary within 128 bytes.
    auto rs = runes(search);
    size_t cut = 0;
    for (size_t i = 0; i < rs.size(); ++i) {
      size_t end = i + 1 < rs.size() ? rs[i + 1].second : search.size();
      if (end > 128) break;
      cut = end;
    }
    search.resize(cut);
  }
  search = asciiLower(search);

  Node items = Node::Array();
  bool more = false;
  const bool filtered = !(category.empty() || category == "all") || !search.empty();
  int64_t scanned = 0;
  if (!filtered) {
    json::Document lt;
    if (auto st = rpc("listtransactions", {Node::String("*"), Node::Int(count + 1), Node::Int(skip)}, &lt); !st)
      return fail(w, st.error());
    if (lt.Root().IsArray()) {
      auto rows = lt.Root().Items();
      size_t start = 0;
      if (static_cast<int64_t>(rows.size()) > count) {
        start = 1;
        more = true;
      }
      for (size_t i = rows.size(); i > start; --i) items.Push(normTx(rows[i - 1]));
    }
  } else {
    int64_t held = 0, passed = 0;
    for (int64_t off = 0; off < 20'000 && !more; off += 500) {
      json::Document lt;
      if (auto st = rpc("listtransactions", {Node::String("*"), Node::Int(500), Node::Int(off)}, &lt); !st)
        return fail(w, st.error());
      auto rows = lt.Root().IsArray() ? lt.Root().Items() : std::span<const json::Value>();
      for (size_t i = rows.size(); i > 0; --i) {
        const json::Value& row = rows[i - 1];
        ++scanned;
        if (!matchCategory(row, category)) continue;
        if (!search.empty()) {
          bool hit = false;
          for (const char* k : {"txid", "address", "label"})
            if (asciiLower(str(key(row, k))).find(search) != std::string::npos) hit = true;
          if (!hit) continue;
        }
        if (passed < skip) {
          ++passed;
          continue;
        }
        if (held < count) {
          items.Push(normTx(row));
          ++held;
          continue;
        }
        more = true;
        break;
      }
      if (rows.size() < 500) break;
    }
  }
  Node n = Node::Record();
  n.Set("items", std::move(items));
  n.Set("more", Node::Bool(more));
  n.Set("skip", Node::Int(skip));
  n.Set("count", Node::Int(count));
  if (filtered) n.Set("scanned", Node::Int(scanned));
  writeJSON(w, 200, n);
}

void Server::handleTransaction(const http::Request&, http::Response& w, std::string_view txid) {
  if (!isHex64(txid)) return fail(w, invalid("invalid_txid", "invalid transaction id"));
  json::Document d;
  if (auto st = rpc("gettransaction", {Node::String(std::string(txid))}, &d); !st) {
    if (rpcCode(st.error()) == -5) return fail(w, invalid("tx_not_found", "not a transaction of this wallet"));
    return fail(w, st.error());
  }
  const std::string hex = str(key(d, "hex"));
  Node n = Node::Record();
  n.Set("txid", Node::String(str(key(d, "txid"))));
  n.Set("amount", Node::String(FormatSat(numToSat(key(d, "amount")))));
  n.Set("confirmations", Node::Int(num(key(d, "confirmations"))));
  n.Set("time", Node::Int(num(key(d, "time"))));
  n.Set("timereceived", Node::Int(num(key(d, "timereceived"))));
  n.Set("blockheight", Node::Int(num(key(d, "blockheight"))));
  n.Set("blocktime", Node::Int(num(key(d, "blocktime"))));
  n.Set("blockhash", Node::String(str(key(d, "blockhash"))));
  n.Set("generated", Node::Bool(boolean(key(d, "generated"))));
  n.Set("trusted", Node::Bool(boolean(key(d, "trusted"))));
  n.Set("hex", Node::String(hex));
  n.Set("size", Node::Int(static_cast<int64_t>(hex.size() / 2)));
  if (key(d, "fee") != nullptr) n.Set("fee", Node::String(FormatSat(numToSat(key(d, "fee")))));
  Node details = Node::Array();
  if (const json::Value* ds = key(d, "details"); ds != nullptr && ds->IsArray()) {
    for (const auto& e : ds->Items()) {
      Node x = Node::Record();
      x.Set("address", Node::String(str(key(e, "address"))));
      x.Set("category", Node::String(str(key(e, "category"))));
      x.Set("label", Node::String(str(key(e, "label"))));
      x.Set("amount", Node::String(FormatSat(numToSat(key(e, "amount")))));
      x.Set("vout", Node::Int(num(key(e, "vout"))));
      details.Push(std::move(x));
    }
  }
  n.Set("details", std::move(details));
  writeJSON(w, 200, n);
}

// ---- security ----

static base::Status checkPass(const std::string& p, std::string_view code) {
  if (p.size() < 8) return base::Fail(invalid(code, "the passphrase must have at least 8 characters"));
  if (p.size() > 1024) return base::Fail(invalid(code, "the passphrase is too long"));
  return base::Ok();
}

static void okAnswer(http::Response& w) {
  Node n = Node::Record();
  n.Set("ok", Node::Bool(true));
  writeJSON(w, 200, n);
}

void Server::handleEncrypt(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"passphrase", FieldKind::String}});
  if (!body) return fail(w, body.error());
  const std::string pass = str(key(*body, "passphrase"));
  if (auto st = checkPass(pass, "weak_passphrase"); !st) return fail(w, st.error());
  if (auto st = rpc("encryptwallet", {Node::String(pass)}, nullptr); !st) return fail(w, st.error());
  logf("wallet encrypted");
  okAnswer(w);
}

void Server::handleUnlock(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"passphrase", FieldKind::String}, {"timeout", FieldKind::Int}});
  if (!body) return fail(w, body.error());
  const std::string pass = str(key(*body, "passphrase"));
  if (pass.empty() || pass.size() > 1024) return fail(w, invalid("wrong_passphrase", "enter the passphrase"));
  const int64_t timeout = num(key(*body, "timeout"));
  if (timeout < 10 || timeout > 86'400)
    return fail(w, invalid("invalid_timeout", "the unlock duration must be between 10 s and 24 h"));
  if (auto st = rpc("walletpassphrase", {Node::String(pass), Node::Int(timeout)}, nullptr); !st) {
    slowDownWrongPassphrase(st.error());
    return fail(w, st.error());
  }
  Node n = Node::Record();
  n.Set("ok", Node::Bool(true));
  n.Set("unlocked_until", Node::Int(unixSecs(now()) + timeout));
  writeJSON(w, 200, n);
}

void Server::handleLock(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {});
  if (!body) return fail(w, body.error());
  if (auto st = rpc("walletlock", {}, nullptr); !st) return fail(w, st.error());
  okAnswer(w);
}

void Server::handleChangePass(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"old", FieldKind::String}, {"new", FieldKind::String}});
  if (!body) return fail(w, body.error());
  const std::string oldp = str(key(*body, "old")), newp = str(key(*body, "new"));
  if (oldp.empty()) return fail(w, invalid("wrong_passphrase", "enter the current passphrase"));
  if (auto st = checkPass(newp, "weak_passphrase"); !st) return fail(w, st.error());
  if (auto st = rpc("walletpassphrasechange", {Node::String(oldp), Node::String(newp)}, nullptr); !st) {
    slowDownWrongPassphrase(st.error());
    return fail(w, st.error());
  }
  logf("wallet passphrase changed");
  okAnswer(w);
}

void Server::handleBackup(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {{"path", FieldKind::String}, {"overwrite", FieldKind::Bool}});
  if (!body) return fail(w, body.error());
  std::string path(TrimSpace(str(key(*body, "path"))));
  const bool overwrite = boolean(key(*body, "overwrite"));
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
    return fail(w, invalid("bad_path",
                           "enter a full destination path (for example /home/you/backups/quarlex-wallet.dat)"));
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::string dest = clean;
  struct stat st{};
  if (::stat(clean.c_str(), &st) != 0) {
    std::string parent = std::filesystem::path(clean).parent_path().string();
    struct stat pst{};
    if (parent.empty() || ::stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode))
      return fail(w, invalid("bad_path", "the destination folder does not exist"));
  } else if (S_ISDIR(st.st_mode)) {
    dest = platform::JoinPath(clean, "wallet.dat");
    struct stat dst{};
    if (::lstat(dest.c_str(), &dst) == 0 && !overwrite) return fail(w, invalid("file_exists", dest));
  } else if (!overwrite) {
    return fail(w, invalid("file_exists", clean));
  }
  if (auto s = rpc("backupwallet", {Node::String(dest)}, nullptr); !s) return fail(w, s.error());
  logf("wallet backup written");
  Node n = Node::Record();
  n.Set("ok", Node::Bool(true));
  n.Set("path", Node::String(dest));
  writeJSON(w, 200, n);
}

void Server::handleBrowse(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {});
  if (!body) return fail(w, body.error());
  std::unique_lock lk(dialogMu_, std::try_to_lock);
  if (!lk.owns_lock()) return fail(w, invalid("dialog_open", "a file dialog is already open"));
  const std::string suggested = "quarlex-wallet-" + cfg_.Network + "-" + localDate() + ".dat";
  auto p = cfg_.Shell->SaveDialog("Quarlex Wallet backup", suggested,
                                  cfg_.DataDir.empty() ? "" : platform::JoinPath(cfg_.DataDir, "backups"));
  Node n = Node::Record();
  if (!p) {
    if (!p.error().Is(platform::ErrCancelled)) return fail(w, invalid("not_available", p.error().Message()));
    n.Set("path", Node::String(""));
  } else {
    n.Set("path", Node::String(*p));
  }
  writeJSON(w, 200, n);
}

// ---- mining, node control, preferences, quit ----

void Server::handleMining(const http::Request&, http::Response& w) {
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
  n.Set("can_mine", Node::Bool(chain != "mainnet"));
  json::Document byLabel;
  if (rpc("getaddressesbylabel", {Node::String(kMiningLabel)}, &byLabel) && byLabel.Root().IsObject() &&
      !byLabel.Root().Members().empty())
    n.Set("address", Node::String(byLabel.Root().Members().front().key));
  std::optional<MineJob> job;
  {
    std::lock_guard lk(sh_->mu);
    job = sh_->job;
  }
  if (job) n.Set("job", job->ToJSON());
  writeJSON(w, 200, n);
}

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
  if (chain == "mainnet" || chain.empty() || cfg_.Network == "mainnet")
    return fail(w, invalid("mainnet", "CPU mining is only available on testnet and regtest"));
  std::string addr;
  json::Document byLabel;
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
    if (algo != "auto") params.push_back(Node::String(algo));
    json::Document hashes;
    auto st = rpcClient->CallLong(ctx, "generatetoaddress", params, &hashes);
    std::string hash;
    int64_t height = 0;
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
      if (!sh->job || sh->job->id != id) return;
      MineJob& j = *sh->job;
      j.finished = unixSecs(t);
      if (!st) {
        j.state = "error";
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
    if (!line.empty() && log) log(line);
  }).detach();
  Node n = Node::Record();
  n.Set("job", copy.ToJSON());
  writeJSON(w, 202, n);
}

void Server::handleNodeStart(const http::Request& r, http::Response& w) {
  auto body = decodeBody(r, {});
  if (!body) return fail(w, body.error());
  if (!cfg_.Node) return fail(w, invalid("not_available", "this wallet was started without node management"));
  auto st = rpc("getblockcount", {}, nullptr);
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
