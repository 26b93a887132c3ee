// The wallet's local JSON API over the node's wallet: the route table, the
// node call wrapper and the reading functions every handler shares. The
// handlers live by screen: api_state.cpp (state and overview),
// api_receive.cpp, api_send.cpp, api_history.cpp, api_security.cpp and
// api_mining.cpp (test mining, node control, preferences, quit). Every node
// call goes through rpc; every value read from a node answer goes through
// num, fnum, str, boolean or numToSat, so a missing key reads as zero and no
// handler fails for it.
#include <cctype>
#include <charconv>
#include <cmath>
#include <thread>

#include "walletui/api_internal.h"
#include "walletui/server.h"

namespace quarlex::walletui {

using json::Node;

int64_t unixSecs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The object test comes first, so a null or an array on a path reads as a missing key.
const json::Value* key(const json::Value& v, std::string_view k) { return v.IsObject() ? v.Find(k) : nullptr; }
const json::Value* key(const json::Document& d, std::string_view k) { return key(d.Root(), k); }

// Percent-decoded query values; only the first value of a key counts.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  // Decodes byte by byte; a percent sign without two hex digits after it stays as it is.
  // "Tip%20jar" and "Tip+jar" both give "Tip jar", and "5%" stays "5%".
  auto decode = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '+') {
        out += ' ';
      } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        // Both digits were checked, so stoi cannot throw; the value is at most 255 and fills one
        // byte.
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
    // The text is split before it is decoded, so an encoded & or = stays part of its key or value.
    // Without = the whole part is the key, with an empty value.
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
    // Start values for an invalid byte; a branch changes both together once the sequence is
    // proven, so i moves on by at least one.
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
      // Overlong forms and surrogates fail here and keep the one-byte default; the bytes after
      // them are then read on their own.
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

// Holds the calling thread for half a second when the node answers -14, so a reply sent afterwards
// is late too; other errors pass at once.
void slowDownWrongPassphrase(const base::Error& err) {
  if (rpcCode(err) == -14) std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void okAnswer(http::Response& w) {
  Node n = Node::Record();
  n.Set("ok", Node::Bool(true));
  writeJSON(w, 200, n);
}

// ---- reading functions ----

int64_t num(const json::Value* v) {
  if (v == nullptr) return 0;
  if (v->IsBool()) return v->Bool() ? 1 : 0;
  if (!v->IsNumber()) return 0;
  const std::string& t = v->Text();
  int64_t i = 0;
  // Whole numbers are read exactly here. 1.5 and 1e3 stop before the end and fall through to the
  // double, which gives 1 and 1000.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
  if (ec == std::errc() && p == t.data() + t.size()) return i;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // Outside the 64-bit range or not finite: 0, never an undefined cast.
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return 0;
  return static_cast<int64_t>(d);
}

// Text that overflows to infinity reads as 0, so the result is finite.
double fnum(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0;
  double d = std::strtod(v->Text().c_str(), nullptr);
  return std::isfinite(d) ? d : 0;
}

std::string str(const json::Value* v) { return v != nullptr && v->IsString() ? v->Text() : ""; }
bool boolean(const json::Value* v) { return v != nullptr && v->IsBool() && v->Bool(); }

// 0 also stands for an error that holds no RPC error, so callers cannot take it for a code of the
// node.
int64_t rpcCode(const base::Error& err) {
  auto r = AsRPCError(err);
  return r ? r->Code : 0;
}

// The two connection errors are tested first; an RPC error is then named by its code. A call that
// runs out of time matches none of them and reads "internal".
std::string errCode(const base::Error& err) {
  if (err.Is(ErrNodeUnreachable)) return "node_down";
  if (err.Is(ErrNodeRefused)) return "node_auth";
  if (auto r = AsRPCError(err)) return rpcErrName(r->Code);
  return "internal";
}
// Builds the list in two passes: three fixed names first, then the rest in the order Members
// yields them. An answer without an "algos" object gives an empty array.
Node algoList(const json::Value& mining) {
  Node list = Node::Array();
  const json::Value* algos = key(mining, "algos");
  if (algos == nullptr || !algos->IsObject()) return list;
  // Missing fields become zero values, so a row has the same six keys whatever the node left out;
  // a missing reward reads "0.00000000".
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
    // These came in the first pass and would be listed twice. A name added to first must be added
    // here too.
    if (m.key == "sha256d" || m.key == "scrypt" || m.key == "kawpow" || !m.value.IsObject()) continue;
    list.Push(row(m.key, m.value));
  }
  return list;
}

// ---- server side ----

Context Server::callCtx() const { return ctx_.WithTimeout(cfg_.RPCTimeout); }

// callCtx makes a new time limit for this call, so a handler with several calls gets the full
// RPCTimeout for each.
base::Status Server::rpc(std::string_view method, const std::vector<json::Node>& params, json::Document* out) {
  return cfg_.RPC->Call(callCtx(), method, params, out);
}

// Finds the handler by comparing method and path exactly. A known path with another method is
// answered 404 like an unknown one.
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
  // Kept out of the table because the id is part of the path. The view points into r.path and is
  // valid as long as the request.
  if (r.method == "GET" && r.path.starts_with(kTx)) {
    std::string_view id = std::string_view(r.path).substr(kTx.size());
    // An empty id or one with a further slash falls through to the 404. The form of the id itself
    // is not checked here.
    if (!id.empty() && id.find('/') == std::string_view::npos) return handleTransaction(r, w, id);
  }
  jsonErr(w, 404, "not_found", "unknown API endpoint");
}
}  // namespace quarlex::walletui
