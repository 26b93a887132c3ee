/*
 * Calls the node's JSON-RPC interface over HTTP and decodes its answers into the explorer's
 * records. Call and Batch write the request text, exchange posts it with the current credentials
 * and returns status and body, and the result member of the answer is decoded into the caller's
 * Target. A 401 or 403 makes the client reload its cookie file, if it has one, and repeat the
 * request once. Calls share the credentials under credMu_, a small pool of idle connections under
 * poolMu_ and a running id counter; no request is sent while either lock is held.
 */
#include "explorer/rpc.h"

#include <algorithm>
#include <tuple>

#include "internal/base/format.h"
#include "internal/http/client.h"
#include "internal/platform/platform.h"

namespace quarlex::explorer {

namespace {
constexpr uint64_t kMaxBody = 64ull << 20;
constexpr size_t kMaxIdle = 4;
constexpr auto kIdleLimit = std::chrono::seconds(60);
}  // namespace

// ---- Record decoders ----

base::Status decodeValue(const json::Value& v, RPCAuxPowData& o) {
  return decode::Object(v)
      .Field("parentchaintag", o.ParentChainTag)
      .Field("parenthash", o.ParentHash)
      .Field("parentprevhash", o.ParentPrevHash)
      .Field("parentheight", o.ParentHeight)
      .Field("chainindex", o.ChainIndex)
      .Field("chainbranchlen", o.ChainBranchLen)
      .Field("coinbasebranchlen", o.CBBranchLen)
      .Status();
}

// The transactions are not decoded here: their raw JSON text is copied, so the elements stay
// unchecked and the record does not depend on the parsed document staying alive. An absent "tx"
// leaves o.Tx as it was.
base::Status decodeValue(const json::Value& v, RPCBlock& o) {
  decode::Object d(v);
  d.Field("hash", o.Hash)
      .Field("confirmations", o.Confirmations)
      .Field("height", o.Height)
      .Field("version", o.Version)
      .Field("algo", o.Algo)
      .Field("auxpow", o.AuxPow)
      .Field("merkleroot", o.MerkleRoot)
      .Field("time", o.Time)
      .Field("mediantime", o.MedianTime)
      .Field("nonce", o.Nonce)
      .Field("bits", o.Bits)
      .Field("difficulty", o.Difficulty)
      .Field("chainwork", o.ChainWork)
      .Field("previousblockhash", o.Prev)
      .Field("nextblockhash", o.Next)
      .Field("final", o.Final)
      .Field("size", o.Size)
      .Field("nTx", o.NTx)
      .Field("auxpowdata", o.AuxPowData);
  if (auto s = d.Status(); !s) return s;
  if (const json::Value* tx = d.Member("tx")) o.Tx = std::string(tx->Raw());
  return base::Ok();
}

base::Status decodeValue(const json::Value& v, RPCVin& o) {
  return decode::Object(v)
      .Field("coinbase", o.Coinbase)
      .Field("txid", o.TxID)
      .Field("vout", o.Vout)
      .Field("sequence", o.Sequence)
      .Status();
}

base::Status decodeValue(const json::Value& v, RPCScript& o) {
  return decode::Object(v)
      .Field("hex", o.Hex)
      .Field("type", o.Type)
      .Field("address", o.Address)
      .Status();
}

base::Status decodeValue(const json::Value& v, RPCOut& o) {
  auto s = decode::Object(v)
               .Field("value", o.Value)
               .Field("n", o.N)
               .Field("scriptPubKey", o.ScriptPubKey)
               .Status();
  if (!s) return s;
  // Refuses NaN, infinities and amounts beyond 64-bit base units during decoding, so that later
  // code can use Sat, which turns such values into 0 and would hide them. 0.00000005 coins gives 5
  // + 0.5, cut to 5 units, and passes.
  if (!SatChecked(o.Value)) return base::Fail("value: amount out of range");
  return base::Ok();
}

base::Status decodeValue(const json::Value& v, RPCTx& o) {
  return decode::Object(v)
      .Field("txid", o.TxID)
      .Field("size", o.Size)
      .Field("version", o.Version)
      .Field("locktime", o.LockTime)
      .Field("vin", o.Vin)
      .Field("vout", o.Vout)
      .Field("blockhash", o.BlockHash)
      .Field("confirmations", o.Confirmations)
      .Field("time", o.Time)
      .Status();
}

base::Status decodeValue(const json::Value& v, PeerView& o) {
  return decode::Object(v)
      .Field("id", o.ID)
      .Field("addr", o.Addr)
      .Field("inbound", o.Inbound)
      .Field("subver", o.SubVer)
      .Field("synced_headers", o.Synced)
      .Field("pingtime", o.PingTime)
      .Field("conntime", o.ConnTime)
      .Status();
}

base::Status decodeValue(const json::Value& v, AlgoInfo& o) {
  return decode::Object(v)
      .Field("difficulty", o.Difficulty)
      .Field("bits", o.Bits)
      .Field("reward", o.Reward)
      .Field("rewardsat", o.RewardSat)
      .Field("family", o.Family)
      .Field("direct", o.Direct)
      .Status();
}

base::Status decodeValue(const json::Value& v, FinalRef& o) {
  return decode::Object(v).Field("hash", o.Hash).Field("height", o.Height).Status();
}

base::Status decodeValue(const json::Value& v, RegistryEntry& o) {
  return decode::Object(v)
      .Field("tag", o.Tag)
      .Field("parenthash", o.ParentHash)
      .Field("parentprev", o.ParentPrev)
      .Field("parentheight", o.ParentHeight)
      .Field("qlxheight", o.QlxHeight)
      .Field("qlxhash", o.QlxHash)
      .Status();
}

base::Status decodeValue(const json::Value& v, ParentAlert& o) {
  return decode::Object(v)
      .Field("tag", o.Tag)
      .Field("parentheight", o.ParentHeight)
      .Field("depth", o.Depth)
      .Field("deep", o.Deep)
      .Field("old", o.Old)
      .Field("new", o.New)
      .Status();
}

// ---- Client ----

struct Client::Conn {
  explicit Conn(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
      : http(host, port, http::ClientOptions{timeout, kMaxBody, true}) {}
  http::Client http;
  std::chrono::steady_clock::time_point idleSince;
};

namespace {

// Splits "http://[user[:pass]@]host[:port][/path]". User information is
// returned apart so that it never shows in texts.
struct ParsedURL {
  std::string host;
  uint16_t port = 80;
  std::string target = "/";
  std::string user, pass;
  bool hasUser = false;
};

base::Result<ParsedURL> parseURL(std::string_view url) {
  ParsedURL p;
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return base::Fail("rpc: URL must start with http://");
  std::string_view rest = url.substr(kScheme.size());
  // Whichever of these comes first ends the authority, so an @ or a colon in the path is not taken
  // for user information or a port.
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view t = rest.substr(slash);
    if (size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
    p.target = t.empty() || t[0] != '/' ? std::string("/") + std::string(t) : std::string(t);
  }
  // The last @ marks the start of the host, so a password may contain one: "u:p@q@h" has the
  // password "p@q". The first colon then ends the user name, so the password may contain colons
  // too.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view ui = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = ui.find(':');
    p.user = std::string(ui.substr(0, colon));
    if (colon != std::string_view::npos) p.pass = std::string(ui.substr(colon + 1));
    p.hasUser = true;
  }
  std::string_view host = authority;
  std::string_view port;
  // The colons inside an IPv6 address do not separate a port, so the port is looked for only after
  // the closing bracket: "[::1]:81" gives "[::1]" and "81".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("rpc: bad host in URL");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Fail("rpc: bad host in URL");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    int64_t v = 0;
    for (char c : port) {
      // Testing v before multiplying keeps it at 65535 x 10 + 9 = 655,359 at most, so a long run
      // of digits cannot overflow.
      if (c < '0' || c > '9' || v > 65535) return base::Fail("rpc: bad port in URL");
      v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return base::Fail("rpc: bad port in URL");
    p.port = static_cast<uint16_t>(v);
  }
  if (auto s = http::CheckHostPort(host, p.port); !s)
    return base::Fail(base::Errorf("rpc: URL: %w", s.error()));
  p.host = std::string(host);
  return p;
}

}  // namespace

// Settles the credentials in this order: user and pass if either is given, then those in the URL,
// then the cookie file if there is still no user name. Nothing is sent here, so a node that cannot
// be reached shows up only at the first call.
base::Result<std::unique_ptr<Client>> NewClient(std::string url, std::string user,
                                                std::string pass, std::string cookieFile,
                                                std::chrono::milliseconds timeout) {
  auto p = parseURL(url);
  if (!p) return base::Fail(p.error());
  std::unique_ptr<Client> c(new Client());
  c->host_ = p->host;
  c->port_ = p->port;
  c->target_ = p->target;
  // Built from the parsed parts without the user information, so the password does not get into
  // it. An IPv6 host loses its brackets first: "[::1]" becomes "::1".
  c->url_ = base::Sprintf("http://%s%s", http::JoinHostPort(p->host.starts_with("[")
                                                                 ? p->host.substr(1, p->host.size() - 2)
                                                                 : p->host,
                                                             p->port),
                          p->target);
  c->cookieFile_ = std::move(cookieFile);
  c->timeout_ = timeout.count() > 0 ? timeout : std::chrono::milliseconds(10000);
  if (user.empty() && pass.empty() && p->hasUser) {
    user = p->user;
    pass = p->pass;
  }
  c->user_ = std::move(user);
  c->pass_ = std::move(pass);
  // A failure is ignored because it need not last: Call and Batch read the file again once the
  // node answers with 401 or 403.
  if (c->user_.empty() && !c->cookieFile_.empty()) (void)c->loadCookie();
  return c;
}

// Defined here, where Conn is complete; the unique_ptrs in idle_ need that to delete their
// connections.
Client::~Client() = default;

// Copies both under one lock, so a cookie reload in another thread cannot pair the old user with
// the new password.
std::pair<std::string, std::string> Client::Credentials() const {
  std::lock_guard lock(credMu_);
  return {user_, pass_};
}

// Replaces both credentials, including ones given by the caller. The file is read and parsed
// before the lock is taken, and a failure leaves the old pair in place.
base::Status Client::loadCookie() {
  auto text = platform::ReadFile(cookieFile_);
  if (!text) return base::Fail(base::Errorf("cookie file: %w", text.error()));
  auto cookie = http::ParseCookie(*text);
  if (!cookie) return base::Fail("cookie file: expected user:password");
  std::lock_guard lock(credMu_);
  std::tie(user_, pass_) = std::move(*cookie);
  return base::Ok();
}

std::unique_ptr<Client::Conn> Client::takeConn() {
  auto now = std::chrono::steady_clock::now();
  std::unique_ptr<Conn> c;
  // Outlives the lock below, so stale connections are closed after poolMu_ is released and do not
  // hold up other threads.
  std::vector<std::unique_ptr<Conn>> stale;
  {
    std::lock_guard lock(poolMu_);
    // Connections idle for longer than the limit are closed, not reused.
    auto keep = std::partition(idle_.begin(), idle_.end(),
                               [&](const auto& x) { return now - x->idleSince < kIdleLimit; });
    for (auto it = keep; it != idle_.end(); ++it) stale.push_back(std::move(*it));
    idle_.erase(keep, idle_.end());
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!c) c = std::make_unique<Conn>(host_, port_, timeout_);
  return c;
}

// Meant for connections whose last exchange succeeded. With kMaxIdle already waiting, c is not
// stored and is destroyed on return, after the lock has been released, since parameters outlive
// locals.
void Client::putConn(std::unique_ptr<Conn> c) {
  c->idleSince = std::chrono::steady_clock::now();
  std::lock_guard lock(poolMu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
}

// Makes one Call per entry, in order, and goes on after a failure. out[i] belongs to params[i];
// results may be shorter than params, and calls beyond its end get a null target.
std::vector<base::Status> Caller::Batch(const Context& ctx, std::string_view method,
                                        const std::vector<std::string>& params,
                                        const std::vector<Target*>& results) {
  std::vector<base::Status> out;
  out.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i)
    out.push_back(Call(ctx, method, params[i], i < results.size() ? results[i] : nullptr));
  return out;
}

// params is JSON text and goes in as it is; empty text means []. It is checked first because one
// malformed entry would spoil the whole body. After false the writer holds half an object, so the
// caller must throw it away.
bool Client::writeRequest(json::Writer& w, uint64_t id, std::string_view method,
                          std::string_view params) {
  w.StartObject();
  w.Key("id");
  w.Uint(id);
  w.Key("jsonrpc");
  w.String("1.0");
  w.Key("method");
  w.String(method);
  w.Key("params");
  if (params.empty()) {
    w.StartArray();
    w.EndArray();
  } else {
    if (!json::Valid(params)) return false;
    w.Raw(params);
  }
  w.EndObject();
  return true;
}

base::Status Client::Call(const Context& ctx, std::string_view method, std::string_view params,
                          Target* result) {
  json::Writer w(128 + params.size());
  if (!writeRequest(w, id_.fetch_add(1) + 1, method, params))
    return base::Fail("rpc: encode params: not JSON");
  if (w.Failed()) return base::Fail("rpc: encode request");
  std::string body = w.Take();

  auto s = send(ctx, body, result);
  // The credentials in memory may be older than the cookie file, hence one reload. The second send
  // is final, so a wrong cookie cannot cause a loop. The same body goes out again, id included.
  if (!s && s.error() == ErrUnauthorized && !cookieFile_.empty()) {
    if (!loadCookie()) return base::Fail(ErrUnauthorized);
    return send(ctx, body, result);
  }
  return s;
}

namespace {

// The node's error object of one answer, or a decoding failure.
base::Error answerError(const json::Value& e, int status) {
  RPCError re;
  auto s = decode::Object(e).Field("code", re.Code).Field("message", re.Message).Status();
  if (!s) return base::Errorf("rpc: HTTP %d: bad response: %w", status, s.error());
  return MakeRPCError(re);
}

// Without a target the result is ignored. A missing result is decoded as JSON null, so the target
// decides whether that is acceptable.
base::Status decodeResult(const json::Value& answer, Target* result) {
  if (result == nullptr) return base::Ok();
  static const json::Value kNull;
  const json::Value* r = answer.Find("result");
  if (auto s = result->Decode(r ? *r : kNull); !s)
    return base::Fail(base::Errorf("rpc: decode result: %w", s.error()));
  return base::Ok();
}

}  // namespace

// Sends the calls as one JSON array and returns one status per entry of params, in that order. A
// failure of the whole exchange is copied to all n entries; an error in one answer touches only
// its own.
std::vector<base::Status> Client::Batch(const Context& ctx, std::string_view method,
                                        const std::vector<std::string>& params,
                                        const std::vector<Target*>& results) {
  size_t n = params.size();
  if (n == 0) return {};
  auto all = [&](base::Error e) { return std::vector<base::Status>(n, base::Fail(e)); };
  size_t bytes = 2;
  for (const auto& p : params) bytes += 96 + method.size() + p.size();
  json::Writer w(bytes);
  // Reserves n ids in one step so that concurrent calls cannot overlap: with the counter at 10 and
  // n = 3, first is 11 and the ids are 11 to 13.
  uint64_t first = id_.fetch_add(n) + 1;  // ids first .. first + n - 1
  w.StartArray();
  for (size_t i = 0; i < n; ++i)
    if (!writeRequest(w, first + i, method, params[i])) return all(base::Error::New("rpc: encode params: not JSON"));
  w.EndArray();
  if (w.Failed()) return all(base::Error::New("rpc: encode request"));
  std::string body = w.Take();

  auto res = exchange(ctx, body);
  if (!res && res.error() == ErrUnauthorized && !cookieFile_.empty()) {
    if (!loadCookie()) return all(ErrUnauthorized);
    res = exchange(ctx, body);
  }
  if (!res) return all(res.error());
  auto& [status, text] = *res;
  auto doc = json::Parse(text);
  if (!doc) return all(base::Errorf("rpc: HTTP %d: bad response: %w", status, doc.error()));
  const json::Value& root = doc->Root();
  if (root.IsObject()) {
    // The node refused the batch as a whole.
    const json::Value* e = root.Find("error");
    if (e != nullptr && !e->IsNull()) return all(answerError(*e, status));
    return all(base::Errorf("rpc: HTTP %d: bad response: %w", status, base::Error::New("not a batch")));
  }
  if (!root.IsArray())
    return all(base::Errorf("rpc: HTTP %d: bad response: %w", status, base::Error::New("not a batch")));
  // Every entry starts as failed, so a call that the node leaves out is reported and not mistaken
  // for a success.
  std::vector<base::Status> out(n, base::Fail(base::Errorf(
                                       "rpc: HTTP %d: bad response: %w", status,
                                       base::Error::New("no answer for this call"))));
  std::vector<bool> seen(n, false);
  for (const json::Value& a : root.Items()) {
    if (!a.IsObject()) continue;
    const json::Value* idv = a.Find("id");
    uint64_t id = 0;
    // Answers may come in any order, so the id finds the slot. With first = 11 and n = 3, id 13
    // gives slot 2, while 10 and 14 are skipped; this keeps i within out and seen.
    if (idv == nullptr || !decode::Scalar(*idv, id) || id < first || id - first >= n) continue;
    size_t i = static_cast<size_t>(id - first);
    // The first answer to an id wins, so a duplicate cannot overwrite a target already filled.
    if (seen[i]) continue;
    seen[i] = true;
    if (const json::Value* e = a.Find("error"); e != nullptr && !e->IsNull()) {
      out[i] = base::Fail(answerError(*e, status));
      continue;
    }
    out[i] = decodeResult(a, i < results.size() ? results[i] : nullptr);
  }
  return out;
}

// Makes one POST without a retry. Only 401 and 403 are turned into an error by their status; any
// other status returns with its body, so an error object sent with HTTP 500 still reaches the
// caller's parser.
base::Result<std::pair<int, std::string>> Client::exchange(const Context& ctx,
                                                           const std::string& body) {
  // The earlier limit counts: a 10 s timeout under a context with 3 s left gives 3 s.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  if (auto e = ctx.Err()) return base::Fail(base::Errorf("rpc: %w", *e));

  std::vector<http::Field> fields{{"Content-Type", "application/json"}};
  {
    auto [user, pass] = Credentials();
    if (!user.empty() || !pass.empty())
      fields.push_back({"Authorization", http::BasicAuthValue(user, pass)});
  }
  auto conn = takeConn();
  // A pooled connection can still carry an abort from a cancel that came just after its last
  // exchange. The reset must come before OnCancel below, or it could wipe out a cancel meant for
  // this call.
  conn->http.ResetAbort();
  base::Result<http::ClientResponse> res;
  {
    Conn* raw = conn.get();
    // reg ends with this block, before conn is pooled or destroyed, so that a late cancel does not
    // abort another call's request or use a dead pointer.
    auto reg = ctx.OnCancel([raw] { raw->http.Abort(); });
    res = conn->http.DoUntil(deadline, "POST", target_, fields, body);
  }
  if (!res) {
    // The connection is gone after a failure; a fresh one is made next time.
    if (res.error().Is(http::ErrAborted) || ctx.Err()) {
      auto e = ctx.Err().value_or(context::ErrCanceled);
      return base::Fail(base::Errorf("rpc: %w", e));
    }
    if (res.error().Is(http::ErrBodyTooLarge)) {
      int64_t status = res.error().Code().value_or(0);
      return base::Fail(base::Errorf("rpc: HTTP %d: bad response: %w", status, res.error()));
    }
    return base::Fail(base::Errorf("rpc: %w", res.error()));
  }
  // Pooled before the status is looked at, so the retry after a 401 or 403 can use the same
  // connection.
  putConn(std::move(conn));
  if (res->status == 401 || res->status == 403) return base::Fail(ErrUnauthorized);
  return std::pair<int, std::string>{res->status, std::move(res->body)};
}

base::Status Client::send(const Context& ctx, const std::string& body, Target* result) {
  auto res = exchange(ctx, body);
  if (!res) return base::Fail(res.error());
  auto& [status, text] = *res;
  auto doc = json::Parse(text);
  if (!doc || !doc->Root().IsObject())
    return base::Fail(base::Errorf("rpc: HTTP %d: bad response: %w", status,
                                   doc ? base::Error::New("not an object") : doc.error()));
  const json::Value& root = doc->Root();
  // Tested before the result is decoded. A null error counts as none, since JSON-RPC 1.0 answers
  // carry "error": null on success.
  if (const json::Value* e = root.Find("error"); e != nullptr && !e->IsNull())
    return base::Fail(answerError(*e, status));
  return decodeResult(root, result);
}

}  // namespace quarlex::explorer

namespace quarlex::explorer {
// An error that AsRPCError does not recognise gives false whatever its text, so only an answer
// from the node itself can count as not found.
bool IsNotFound(const base::Error& err) {
  auto e = AsRPCError(err);
  return e && (e->Code == -5 || e->Code == -8);
}
}  // namespace quarlex::explorer
