// Misbehaviour scores, bans and the ban list file "banlist.json".
//
// Bans are keyed by the canonical text of the address (dotted quad for IPv4
// and IPv4-mapped addresses, compressed lower case for IPv6), the same text
// a peer's host is given, so a ban typed in any form applies to the peer it
// names.
#include <algorithm>
#include <charconv>

#include "internal/base/format.h"
#include "internal/json/json.h"
#include "node/p2p/server.h"
#include "node/store/file.h"

namespace quarlex::p2p {

namespace {
const char* const kBanFile = "banlist.json";

// Gives the second at which a ban ends. A longer duration is cut to MaxBanSeconds before the
// addition, so a huge request cannot overflow the sum; a negative one is left as it is and yields
// an end already past.
int64_t SaturatingEnd(int64_t now, int64_t seconds) {
  if (seconds > MaxBanSeconds) seconds = MaxBanSeconds;
  return now + seconds;
}
}  // namespace

// Adds points to a peer's score and, from BanThreshold on, bans its host. Ban disconnects the
// peers of that host itself, so p is disconnected here only when Ban fails.
void Server::Misbehave(Peer& p, int points, const std::string& reason) {
  if (points < 1) return;
  // The score stops at the 32-bit limit instead of wrapping into a clean one.
  int32_t score = p.score_.load();
  int32_t next;
  do {
    // The room left is compared before adding, because score + points could overflow: with score
    // at INT32_MAX - 5 and 10 points, next becomes INT32_MAX. A failed exchange reloads score, so
    // points added by another thread meanwhile are kept.
    next = score > INT32_MAX - points ? INT32_MAX : score + points;
  } while (!p.score_.compare_exchange_weak(score, next));
  score = next;
  log_->Printf("p2p: peer %d (%s) misbehaving +%d (%d): %s", p.ID(), p.Addr(), points, score,
               reason);
  if (score < BanThreshold) return;
  if (auto st = Ban(p.Host(), std::chrono::seconds(BanByScoreSeconds)); !st) {
    p.disconnect("misbehaving (not banned: loopback): " + reason);
  }
}

bool Server::isLoopback(const std::string& text) const {
  auto ip = ParseIP(text);
  if (!ip) return false;
  // Byte 12 is the first octet of the mapped IPv4 address, so the whole 127 block counts as
  // loopback, not just one host in it.
  if (IsV4Mapped(*ip)) return (*ip)[12] == 127;
  static const std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return *ip == one;
}

base::Status Server::Ban(const std::string& address, std::chrono::seconds duration) {
  auto canon = CanonicalIP(address);
  if (!canon) return base::Fail(base::Errorf("invalid IP address %q", address));
  if (!cfg_.BanLoopback && isLoopback(*canon)) return base::Fail(ErrLoopbackNeverBanned);
  // Peers are collected under mu_ and disconnected after it is released, since disconnect calls
  // back into the server through removePeer.
  std::vector<std::shared_ptr<Peer>> hit;
  {
    std::lock_guard g(mu_);
    bans_[*canon] = SaturatingEnd(now(), duration.count());
    saveBansLocked();
    for (const auto& [id, p] : peers_) {
      if (p->Host() == *canon) hit.push_back(p);
    }
  }
  for (const auto& p : hit) p->disconnect("banned");
  return base::Ok();
}

bool Server::IsBanned(const std::string& address) {
  auto canon = CanonicalIP(address);
  if (!canon) return false;
  std::lock_guard g(mu_);
  auto it = bans_.find(*canon);
  if (it == bans_.end()) return false;
  if (it->second <= now()) {
    bans_.erase(it);  // the file keeps it until the next save
    return false;
  }
  return true;
}

bool Server::Unban(const std::string& address) {
  auto canon = CanonicalIP(address);
  std::lock_guard g(mu_);
  auto it = bans_.find(canon ? *canon : address);
  if (it == bans_.end()) return false;
  bans_.erase(it);
  saveBansLocked();
  return true;
}

std::vector<BanEntry> Server::Bans() {
  std::lock_guard g(mu_);
  const int64_t t = now();
  std::vector<BanEntry> out;
  for (const auto& [a, end] : bans_) {  // the map keeps byte order
    // Expired entries are skipped but not erased; IsBanned erases one when it is next asked about
    // it.
    if (end > t) out.push_back(BanEntry{a, end});
  }
  return out;
}

void Server::ClearBans() {
  std::lock_guard g(mu_);
  bans_.clear();
  saveBansLocked();
}

void Server::loadBans() {
  if (cfg_.DataDir.empty()) return;
  const std::string path = store::JoinPath(cfg_.DataDir, kBanFile);
  auto bytes = store::ReadFile(path);
  if (!bytes) return;
  auto doc = json::Parse(std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                          bytes->size()));
  auto corrupt = [&] { log_->Printf("p2p: %s is corrupt, ignored", kBanFile); };
  if (!doc || !doc->Root().IsObject()) return corrupt();
  const json::Value& root = doc->Root();
  if (const auto* v = root.Find("version"); v && !v->IsNull() && !v->IsNumber()) return corrupt();
  // Entries gather here first, so a bad value late in the file leaves bans_ untouched instead of
  // half filled.
  std::map<std::string, int64_t> loaded;
  if (const auto* b = root.Find("bans"); b && !b->IsNull()) {
    if (!b->IsObject()) return corrupt();
    for (const auto& m : b->Members()) {
      if (!m.value.IsNumber()) return corrupt();
      int64_t end = 0;
      const std::string& t = m.value.Text();
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), end);
      // The whole number text must be an integer that fits 64 bits: 1.5 stops at the point and
      // makes the file count as corrupt.
      if (ec != std::errc() || p != t.data() + t.size()) return corrupt();
      loaded[m.key] = end;
    }
  }
  const int64_t t = now();
  for (const auto& [name, end] : loaded) {
    auto canon = CanonicalIP(name);
    if (!canon || end <= t) continue;
    // Two spellings in the file can lead to one key; the ban with the later end then wins.
    bans_[*canon] = std::max(bans_[*canon], end);
  }
}

// The caller holds mu_. A failed write is only logged, so the change in memory stands either way.
void Server::saveBansLocked() {
  if (cfg_.DataDir.empty()) return;
  std::string out = "{\n \"version\": 1,\n \"bans\": {";
  bool first = true;
  for (const auto& [a, end] : bans_) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::AppendQuoted(out, a);
    out += ": " + std::to_string(end);
  }
  out += first ? "}\n}" : "\n }\n}";
  const std::string path = store::JoinPath(cfg_.DataDir, kBanFile);
  auto st = store::WriteFileAtomic(path, {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
  if (!st) log_->Printf("p2p: save %s: %v", kBanFile, st.error());
}

}  // namespace quarlex::p2p
