// The address book ("peers.dat"), the exchange of addresses with peers and
// seeding from seed nodes and DNS seeds.
//
// Addresses that are not publicly routable (private, loopback, link-local,
// shared and unique-local ranges) are not taken from peers or DNS answers
// except on regtest: otherwise any peer could point the node's outbound
// connections at its own loopback or LAN. Configured addresses (-connect,
// -addnode, -seednode) may name any host.
#include <algorithm>
#include <charconv>

#include "internal/base/format.h"
#include "internal/json/json.h"
#include "node/p2p/server.h"
#include "node/store/file.h"

namespace quarlex::p2p {

namespace {
const char* const kAddrFile = "peers.dat";
// Most entries the book holds. Loading stops at this count, and an insert into a full book has to
// evict an entry first.
constexpr size_t kMaxBook = 2'000;
constexpr int64_t kMaxAge = 2'592'000;  // 30 days
constexpr int64_t kMaxAhead = 600;
constexpr int64_t kSeedEvery = 60;
constexpr size_t kRelayMax = 10;

// DNS seed host names per network: all empty.
const std::vector<std::string>& dnsSeeds(const std::string& network) {
  // Function-local statics, so the returned reference stays valid; an unknown network gets the
  // shared empty list.
  static const std::map<std::string, std::vector<std::string>> table = {
      {"mainnet", {}}, {"testnet", {}}, {"regtest", {}}};
  static const std::vector<std::string> none;
  auto it = table.find(network);
  return it == table.end() ? none : it->second;
}

std::array<uint8_t, 16> To16(base::ByteView ip) {
  std::array<uint8_t, 16> out{};
  if (ip.size() == 4) {
    out[10] = out[11] = 0xff;
    std::copy(ip.begin(), ip.end(), out.begin() + 12);
  } else if (ip.size() == 16) {
    std::copy(ip.begin(), ip.end(), out.begin());
  }
  return out;
}

// The entry as a NetAddr when its address is "ip:port" with a port 1..65535.
std::optional<NetAddr> netAddr(const addrInfo& e) {
  std::string host, port;
  if (!SplitHostPort(e.Addr, host, port)) return std::nullopt;
  // Only literal IP addresses pass; a host name gives no entry and is not resolved.
  auto ip = ParseIP(host);
  if (!ip) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole port text must be digits: "80x" stops early and fails the pointer test, while
  // "70000" parses but fails the range test.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v < 1 || v > 65535) {
    return std::nullopt;
  }
  NetAddr a;
  a.Time = static_cast<uint32_t>(e.LastSeen);
  a.Services = e.Services;
  a.IP.assign(ip->begin(), ip->end());
  a.Port = static_cast<uint16_t>(v);
  return a;
}

// Parses the number's text directly, so "1.5" fails at the dot and a value outside T's range is
// refused instead of wrapping.
template <class T>
bool ReadInt(const json::Value& v, T& out) {
  if (!v.IsNumber()) return false;
  const std::string& t = v.Text();
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && p == t.data() + t.size();
}
}  // namespace

bool Server::routable(base::ByteView ip) const {
  const auto a = To16(ip);
  if (IsV4Mapped(a)) {
    const uint8_t b0 = a[12], b1 = a[13];
    if (b0 == 0 || b0 == 10 || b0 == 127) return false;
    if (b0 == 100 && (b1 & 0xC0) == 64) return false;
    if (b0 == 169 && b1 == 254) return false;
    if (b0 == 172 && (b1 & 0xF0) == 16) return false;
    if (b0 == 192 && b1 == 168) return false;
    return true;
  }
  static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == one) return false;
  if ((a[0] & 0xFE) == 0xFC) return false;                  // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // fe80::/10
  return true;
}

// ---- File ----

void Server::loadAddrs() {
  // Without a data directory the book lives in memory only. This method does not take mu_ itself,
  // so nothing else may use the book meanwhile.
  if (cfg_.DataDir.empty()) return;
  auto bytes = store::ReadFile(store::JoinPath(cfg_.DataDir, kAddrFile));
  if (!bytes) return;
  auto corrupt = [&] {
    addrs_.clear();
    log_->Printf("p2p: %s is corrupt, starting with an empty address book", kAddrFile);
  };
  auto doc = json::Parse(std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                          bytes->size()));
  if (!doc || !doc->Root().IsObject()) return corrupt();
  const json::Value& root = doc->Root();
  // A missing or null version is accepted, and the number itself is not compared with anything.
  if (const auto* v = root.Find("version"); v && !v->IsNull() && !v->IsNumber()) return corrupt();
  const json::Value* list = root.Find("addrs");
  if (list == nullptr || list->IsNull()) return;
  if (!list->IsArray()) return corrupt();
  // Entries are collected here first, so one malformed entry near the end rejects the whole file
  // before the book has received anything.
  std::vector<addrInfo> entries;
  // Bounds the memory reserved up front; a longer list still loads by growing the vector.
  entries.reserve(std::min<size_t>(list->Items().size(), 100'000));
  for (const auto& item : list->Items()) {
    if (item.IsNull()) {
      entries.push_back(addrInfo{});  // absent: skipped below
      continue;
    }
    if (!item.IsObject()) return corrupt();
    addrInfo e;
    for (const auto& m : item.Members()) {
      const json::Value& v = m.value;
      if (v.IsNull()) continue;
      bool ok = true;
      if (m.key == "addr") {
        ok = v.IsString();
        if (ok) e.Addr = v.Text();
      } else if (m.key == "services") {
        ok = ReadInt(v, e.Services);
      } else if (m.key == "seen") {
        ok = ReadInt(v, e.LastSeen);
      } else if (m.key == "ok") {
        ok = ReadInt(v, e.LastSuccess);
      } else if (m.key == "tries") {
        ok = ReadInt(v, e.Attempts);
      }
      if (!ok) return corrupt();
    }
    entries.push_back(std::move(e));
  }
  const int64_t t = now();
  for (auto& e : entries) {
    if (addrs_.size() >= kMaxBook) break;
    auto na = netAddr(e);
    // Drops entries whose address is unusable or was last seen over 30 days ago. At t =
    // 1,700,000,000 the cutoff is 1,697,408,000.
    if (!na || e.LastSeen < t - kMaxAge) continue;
    // Rewrites the address in the form addAddrLocked uses as its key, so two spellings of one
    // address share an entry. A later duplicate replaces the earlier one.
    e.Addr = na->String();
    addrs_[e.Addr] = e;
  }
}

// The caller holds mu_, which also keeps the entry pointers collected below valid until the text
// is built.
void Server::saveAddrsLocked() {
  if (cfg_.DataDir.empty() || !addrDirty_) return;
  std::vector<const addrInfo*> list;
  list.reserve(addrs_.size());
  for (const auto& [k, e] : addrs_) list.push_back(&e);
  // Sorted so that the same book gives the same bytes, whatever order the map yields.
  std::sort(list.begin(), list.end(),
            [](const addrInfo* a, const addrInfo* b) { return a->Addr < b->Addr; });
  std::string out = "{\n \"version\": 1,\n \"addrs\": [";
  out.reserve(64 + list.size() * 96);
  bool first = true;
  for (const auto* e : list) {
    out += first ? "\n  {\n   \"addr\": " : ",\n  {\n   \"addr\": ";
    first = false;
    json::AppendQuoted(out, e->Addr);
    out += ",\n   \"services\": " + std::to_string(e->Services);
    out += ",\n   \"seen\": " + std::to_string(e->LastSeen);
    // Zero values are left out; loading leaves a missing field at its default.
    if (e->LastSuccess != 0) out += ",\n   \"ok\": " + std::to_string(e->LastSuccess);
    if (e->Attempts != 0) out += ",\n   \"tries\": " + std::to_string(e->Attempts);
    out += "\n  }";
  }
  out += first ? "]\n}" : "\n ]\n}";
  auto st = store::WriteFileAtomic(store::JoinPath(cfg_.DataDir, kAddrFile),
                            {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
  if (!st) {
    log_->Printf("p2p: save %s: %v", kAddrFile, st.error());
    return;  // still marked changed: the next save tries again
  }
  addrDirty_ = false;
}

// ---- Book ----

bool Server::addAddrLocked(const NetAddr& a) {
  // Returns true only when a new entry was stored, since callers count or relay just those. The
  // caller holds mu_.
  if (a.Port == 0 || (a.IP.size() != 4 && a.IP.size() != 16)) return false;
  const auto ip = To16(a.IP);
  static const std::array<uint8_t, 16> zero6{};
  const bool v4 = IsV4Mapped(ip);
  if (ip == zero6 || (v4 && ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0)) return false;
  if ((v4 && (ip[12] & 0xF0) == 0xE0) || (!v4 && ip[0] == 0xFF)) return false;  // multicast
  // AllowPrivateAddrs lifts this check alone; zero ports, unspecified and multicast addresses are
  // refused above in either case.
  if (!*cfg_.AllowPrivateAddrs && !routable(ip)) return false;
  const std::string key = a.String();
  const int64_t t0 = now();
  // A time of 0 or too far ahead becomes now. With t0 = 1,700,000,000, a claim of 1,700,000,600 is
  // kept and 1,700,000,601 turns into t0.
  const int64_t t = (a.Time != 0 && static_cast<int64_t>(a.Time) <= t0 + kMaxAhead)
                        ? static_cast<int64_t>(a.Time)
                        : t0;
  if (auto it = addrs_.find(key); it != addrs_.end()) {
    if (t > it->second.LastSeen) {
      it->second.LastSeen = t;
      addrDirty_ = true;
      // A heap entry cannot be changed in place, so a refreshed copy is pushed and the old one is
      // recognised as stale later.
      if (evict_ != nullptr) evict_->push(evictEntry{it->second.LastSuccess != 0, t, key});
    }
    return false;
  }
  if (addrs_.size() >= kMaxBook) {
    // The oldest entry that never succeeded; when all have, the oldest.
    std::string victim;
    int64_t victimSeen = 0;
    if (evict_ != nullptr) {
      // A batch keeps the book's entries in a heap: skip stale tops.
      while (!evict_->empty()) {
        const auto& top = evict_->top();
        auto it = addrs_.find(top.key);
        // A heap entry counts only while it agrees with the book. Inserts and refreshes in a batch
        // push a copy, so each book entry has a matching one.
        if (it != addrs_.end() && it->second.LastSeen == top.seen &&
            (it->second.LastSuccess != 0) == top.succeeded) {
          victim = top.key;
          victimSeen = top.seen;
          break;
        }
        evict_->pop();
      }
    } else {
      auto best = addrs_.end();
      bool bestFailed = false;
      for (auto it = addrs_.begin(); it != addrs_.end(); ++it) {
        const bool never = it->second.LastSuccess == 0;
        // An entry that never succeeded beats one that did; within the same group the older wins.
        // bestFailed tells which group the current choice is in.
        if (best == addrs_.end() || (never && !bestFailed) ||
            (never == bestFailed && it->second.LastSeen < best->second.LastSeen)) {
          best = it;
          bestFailed = never;
        }
      }
      victim = best->first;
      victimSeen = best->second.LastSeen;
    }
    // The newcomer must be strictly newer than the victim, so a batch of old addresses cannot push
    // out fresher entries.
    if (victimSeen >= t) return false;
    addrs_.erase(victim);
    // The victim's heap entry is still on top, because the search stopped there without popping
    // it.
    if (evict_ != nullptr) evict_->pop();
  }
  addrs_[key] = addrInfo{key, a.Services, t, 0, 0};
  if (evict_ != nullptr) evict_->push(evictEntry{false, t, key});
  addrDirty_ = true;
  return true;
}

std::vector<NetAddr> Server::addAddrs(const std::vector<NetAddr>& addrs) {
  std::vector<NetAddr> added;
  std::lock_guard g(mu_);
  // A batch into a full book picks its victims from a heap built once,
  // instead of scanning the whole book for every insert.
  evictHeap heap;
  // Decided once, before the loop. A book of 1,999 entries that fills up during the batch uses the
  // scan instead.
  if (addrs_.size() >= kMaxBook && addrs.size() > 1) {
    std::vector<evictEntry> all;
    all.reserve(addrs_.size());
    for (const auto& [k, e] : addrs_) all.push_back(evictEntry{e.LastSuccess != 0, e.LastSeen, k});
    heap = evictHeap(std::less<evictEntry>(), std::move(all));
    evict_ = &heap;
  }
  for (const auto& a : addrs) {
    if (addAddrLocked(a)) added.push_back(a);
  }
  // The heap is a local, so the pointer must be cleared before it goes out of scope.
  evict_ = nullptr;
  return added;
}

size_t Server::AddrCount() const {
  std::lock_guard g(mu_);
  return addrs_.size();
}

void Server::markGood(const std::string& dialAddr) {
  std::lock_guard g(mu_);
  // Finds only addresses dialled in the book's own "ip:port" form; any other is ignored. A
  // recorded success makes the entry a later choice for eviction.
  auto it = addrs_.find(dialAddr);
  if (it == addrs_.end()) return;
  const int64_t t = now();
  it->second.LastSuccess = t;
  it->second.LastSeen = t;
  it->second.Attempts = 0;
  addrDirty_ = true;
}

std::vector<NetAddr> Server::knownAddrs(size_t limit) {
  std::vector<NetAddr> out;
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard g(mu_);
    for (const auto& [k, e] : addrs_) {
      if (out.size() >= limit) break;
      if (auto a = netAddr(e)) out.push_back(std::move(*a));
    }
    // Peers are copied out so that each peer's own lock is taken after mu_ is released; the shared
    // pointers keep them alive.
    for (const auto& [id, p] : peers_) peers.push_back(p);
  }
  for (const auto& p : peers) {
    if (out.size() >= limit) break;
    if (!p->Ready()) continue;
    std::lock_guard g(p->mu_);
    if (p->listenAddr_) out.push_back(*p->listenAddr_);
  }
  return out;
}

// ---- Exchange ----

void Peer::onAddr(const std::vector<NetAddr>& addrs) {
  if (!s_->cfg_.Connect.empty()) return;
  auto fresh = s_->addAddrs(addrs);
  // A seed node's answer is stored first, then the connection is dropped without relaying
  // anything.
  if (oneShot_) {
    disconnect("seed node: addresses received");
    return;
  }
  // The size of the message decides, not the number of new entries: eleven addresses with two new
  // ones are stored but not passed on.
  if (addrs.size() > kRelayMax || fresh.empty()) return;
  auto payload = std::make_shared<const base::Bytes>(EncodeAddr(fresh));
  int sent = 0;
  for (const auto& p : s_->Peers()) {
    if (sent == 2) break;
    if (p.get() == this || p->OneShot()) continue;
    p->sendShared(CmdAddr, payload);
    ++sent;
  }
}

void Peer::onGetAddr() {
  // The order matters: an outbound peer returns before the flag is touched. exchange yields the
  // old value, so only the first request goes on, and it is used up even when the reply turns out
  // empty.
  if (!inbound_ || sentAddr_.exchange(true)) return;
  auto addrs = s_->knownAddrs(1'000);
  if (addrs.empty() || !waitSendRoom()) return;
  send(CmdAddr, EncodeAddr(addrs));
}

// ---- Seeding ----

void Server::seed() {
  {
    std::lock_guard g(mu_);
    if (!cfg_.Connect.empty() || !addrs_.empty()) return;
    const int64_t t = now();
    // With the last seeding at second 1000, a call at 1059 returns and one at 1060 proceeds.
    // seeded_ lets the first call through whatever the clock says.
    if (seeded_ && t - lastSeed_ < kSeedEvery) return;
    // Recorded before dialling, so a call that arrives while this one is still connecting does not
    // seed too.
    seeded_ = true;
    lastSeed_ = t;
  }
  // Dialled without the lock.
  for (const auto& a : cfg_.SeedNodes) {
    if (quit_.Closed()) return;
    if (auto st = connect(a, true); !st) log_->Printf("p2p: seed node %s: %v", a, st.error());
  }
  if (cfg_.NoDNSSeed) return;
  for (const auto& host : dnsSeeds(p_.Name)) {
    if (quit_.Closed()) return;
    auto ips = lookupHost_(host);
    if (!ips) {
      log_->Printf("p2p: DNS seed %s: %v", host, ips.error());
      continue;
    }
    int n = 0;
    {
      std::lock_guard g(mu_);
      for (const auto& text : *ips) {
        auto ip = ParseIP(text);
        if (!ip) continue;
        NetAddr a;
        a.Services = 1;
        a.IP.assign(ip->begin(), ip->end());
        // A DNS answer carries no port, so the network's own peer port is assumed.
        a.Port = static_cast<uint16_t>(p_.P2PPort);
        // Counts new entries only; answers that are already known, or refused by the address
        // rules, are left out of the logged number.
        if (addAddrLocked(a)) ++n;
      }
    }
    log_->Printf("p2p: DNS seed %s: %d addresses", host, n);
  }
}

}  // namespace quarlex::p2p
