// The network and ban methods: getnetworkinfo, getpeerinfo,
// getconnectioncount, addnode, setban, listbanned, clearbanned. Thin layers
// over the peer server, which owns the peers, the bans and the ban file.

#include <chrono>

#include "node/p2p/server.h"
#include "node/rpc/methods.h"
#include "node/rpc/params.h"

namespace quarlex::rpc {

namespace {

// Answers RPC calls about peers and bans by asking the p2p server in the backend and turning its
// replies into JSON nodes. No state is kept here, so each call sees the peer server as it is at
// that moment. The P2P pointer may be null: the listing and counting calls then give empty or zero
// answers, clearbanned does nothing, and addnode and setban fail with -9. setban sends its address
// through banKey first, so the lookup, Ban and Unban all work with the same key.
// registerNetMethods ties the handlers to their method names.
constexpr std::string_view kAddNodeUsage = "addnode host:port [onetry]";
constexpr std::string_view kSetBanUsage =
    "setban \"ip\" \"add|remove\" [bantime=86400] [absolute=false]";
// One day in seconds, used when bantime is left out or is below 1.
constexpr int64_t kDefaultBan = 86'400;

base::Error p2pDisabled() { return makeError(-9, "P2P disabled"); }

// Counts both directions in one pass over Peers(), so connections equals the sum of the other two.
// Parameters are ignored.
base::Result<json::Node> getNetworkInfo(Server& s, const Params&) {
  p2p::Server* p = s.backend().P2P;
  int64_t in = 0, out = 0;
  if (p != nullptr) {
    // The conditional yields a reference to one of the two counters, which is then raised by one.
    for (const auto& peer : p->Peers()) (peer->Inbound() ? in : out) += 1;
  }
  json::Node r = json::Node::Map();
  r.Set("version", json::Node::Int(10000));
  r.Set("subversion", json::Node::String(p2p::DefaultUserAgent));
  r.Set("protocolversion", json::Node::Int(1));
  r.Set("connections", json::Node::Int(in + out));
  r.Set("connections_in", json::Node::Int(in));
  r.Set("connections_out", json::Node::Int(out));
  // Tells whether a peer server exists, not whether anyone is connected.
  r.Set("networkactive", json::Node::Bool(p != nullptr));
  r.Set("localaddresses", json::Node::Array());
  // A fixed figure, not read from the pool, as are the version numbers above.
  r.Set("relayfee", Amount(1000));
  r.Set("timeoffset", json::Node::Int(p != nullptr ? p->TimeOffset() : 0));
  r.Set("warnings", json::Node::String(""));
  return r;
}

json::Node peerRecord(const p2p::PeerInfo& i) {
  json::Node r = json::Node::Record();
  r.Set("id", json::Node::Uint(i.ID));
  r.Set("addr", json::Node::String(i.Addr));
  r.Set("inbound", json::Node::Bool(i.Inbound));
  r.Set("version", json::Node::Int(i.Version));
  r.Set("subver", json::Node::String(i.SubVer));
  r.Set("startingheight", json::Node::Int(i.StartingHeight));
  r.Set("synced_headers", json::Node::Int(i.SyncedHeight));
  r.Set("banscore", json::Node::Int(i.BanScore));
  r.Set("conntime", json::Node::Int(i.ConnTime));
  r.Set("lastsend", json::Node::Int(i.LastSend));
  r.Set("lastrecv", json::Node::Int(i.LastRecv));
  r.Set("pingtime", json::Node::Double(i.PingTime));
  r.Set("bytessent", json::Node::Uint(i.BytesSent));
  r.Set("bytesrecv", json::Node::Uint(i.BytesRecv));
  r.Set("inflight", json::Node::Int(i.InFlight));
  r.Set("queued", json::Node::Int(i.Queued));
  r.Set("sendqueue", json::Node::Int(i.SendQueue));
  return r;
}

// Without a peer server the answer is an empty array rather than an error.
base::Result<json::Node> getPeerInfo(Server& s, const Params&) {
  json::Node arr = json::Node::Array();
  if (p2p::Server* p = s.backend().P2P) {
    for (const auto& peer : p->Peers()) arr.Push(peerRecord(peer->Info()));
  }
  return arr;
}

base::Result<json::Node> getConnectionCount(Server& s, const Params&) {
  p2p::Server* p = s.backend().P2P;
  return json::Node::Int(p != nullptr ? static_cast<int64_t>(p->Peers().size()) : 0);
}

// A failure of Connect is reported with -9, the same code as a disabled P2P, so callers can tell
// them apart only by the message.
base::Result<json::Node> addNode(Server& s, const Params& params) {
  if (auto st = argCount(params, 1, 2, kAddNodeUsage); !st) return base::Fail(st.error());
  p2p::Server* p = s.backend().P2P;
  if (p == nullptr) return base::Fail(p2pDisabled());
  auto addr = pString(params, 0);
  if (!addr) return base::Fail(addr.error());
  // The second parameter is accepted and not used: every call is one attempt.
  if (auto st = p->Connect(*addr); !st) return base::Fail(makeError(-9, st.error().Message()));
  return json::Node::Null();
}

// The ban key of a setban address: "/32" is taken off IPv4 text and "/128"
// off IPv6 text only; anything else with a prefix is refused.
std::optional<std::string> banKey(std::string text) {
  auto strip = [&](std::string_view suffix) {
    // The strict comparison leaves a text that is nothing but the suffix alone, so an empty
    // address cannot result.
    if (text.size() > suffix.size() && text.ends_with(suffix)) {
      text.resize(text.size() - suffix.size());
      return true;
    }
    return false;
  };
  const bool v6 = text.find(':') != std::string::npos;
  if (!v6) {
    strip("/32");
  } else {
    strip("/128");
  }
  if (text.find('/') != std::string::npos) return std::nullopt;
  if ((text.find(':') != std::string::npos) != v6) return std::nullopt;
  return p2p::CanonicalIP(text);
}

// Uses the system clock because an absolute ban end is given in Unix time.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The address is checked before the command, so a bad address gives -30 even when the command is
// unknown too.
base::Result<json::Node> setBan(Server& s, const Params& params) {
  if (auto st = argCount(params, 2, 4, kSetBanUsage); !st) return base::Fail(st.error());
  p2p::Server* p = s.backend().P2P;
  if (p == nullptr) return base::Fail(p2pDisabled());
  auto text = pString(params, 0);
  if (!text) return base::Fail(text.error());
  auto key = banKey(*text);
  if (!key) return base::Fail(makeError(-30, "Error: Invalid IP/Subnet"));
  auto cmd = pString(params, 1);
  if (!cmd) return base::Fail(cmd.error());
  if (*cmd == "add") {
    int64_t duration = kDefaultBan;
    if (params.size() > 2) {
      auto v = pInt(params, 2);
      if (!v) return base::Fail(v.error());
      // Zero and negative values keep the default, so a bantime of 0 bans for a day.
      if (*v >= 1) duration = *v;
      // Only the literal true switches to absolute time; a 1 in this place leaves bantime a
      // duration.
      if (params.size() > 3 && param(params, 3) == "true") {
        const int64_t now = unixNow();
        // Here the raw value counts, without the default: 0 is refused as past. Otherwise the
        // remainder is at least one second; with now at 1000, an end of 1600 gives 600.
        if (*v <= now) return base::Fail(makeError(-8, "Error: Absolute timestamp is in the past"));
        duration = *v - now;
      }
    }
    // A second add does not extend a ban; it has to be removed before a new duration can be set.
    for (const auto& b : p->Bans()) {
      if (b.Address == *key) return base::Fail(makeError(-23, "Error: IP/Subnet already banned"));
    }
    if (auto st = p->Ban(*key, std::chrono::seconds(duration)); !st) {
      return base::Fail(makeError(-1, st.error().Message()));
    }
    return json::Node::Null();
  }
  if (*cmd == "remove") {
    if (!p->Unban(*key)) {
      return base::Fail(makeError(
          -30, "Error: Unban failed. Requested address/subnet was not previously manually banned."));
    }
    return json::Node::Null();
  }
  // Reached for any command other than the exact lower-case "add" and "remove".
  return base::Fail(makeError(-1, "setban \"ip\" \"add|remove\""));
}

base::Result<json::Node> listBanned(Server& s, const Params&) {
  json::Node arr = json::Node::Array();
  if (p2p::Server* p = s.backend().P2P) {
    for (const auto& b : p->Bans()) {
      json::Node r = json::Node::Record();
      r.Set("address", json::Node::String(b.Address));
      r.Set("banned_until", json::Node::Int(b.BannedUntil));
      arr.Push(std::move(r));
    }
  }
  return arr;
}

// Answers null whether or not there was anything to clear.
base::Result<json::Node> clearBanned(Server& s, const Params&) {
  if (p2p::Server* p = s.backend().P2P) p->ClearBans();
  return json::Node::Null();
}

}  // namespace

void registerNetMethods(MethodTable& t) {
  t.Add("getnetworkinfo", "getnetworkinfo", getNetworkInfo);
  t.Add("getpeerinfo", "getpeerinfo", getPeerInfo);
  t.Add("getconnectioncount", "getconnectioncount", getConnectionCount);
  t.Add("addnode", std::string(kAddNodeUsage), addNode);
  // This help text is separate from kSetBanUsage, which setBan shows for a wrong parameter count,
  // so a change to the parameters touches both.
  t.Add("setban",
        "setban \"ip\" \"add|remove\" [bantime=86400] [absolute]: persistent IP ban (loopback never "
        "banned)",
        setBan);
  t.Add("listbanned", "listbanned", listBanned);
  t.Add("clearbanned", "clearbanned", clearBanned);
}

}  // namespace quarlex::rpc
