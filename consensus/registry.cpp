/*
 * Turns blocks and their proofs into registry entries and watches, tag by tag, for a parent chain
 * that changes its predecessor at a known height. Record drives it: it drops repeats, appends the
 * entry, prunes, then compares it with the canonical entry at its height and may raise an alert.
 * One mutex guards the state of all tags and the alerts, and the readers return copies taken under
 * it.
 */
#include "consensus/registry.h"

#include <algorithm>
#include <limits>

#include "consensus/headertree_parent.h"
#include "internal/base/format.h"

namespace quarlex::consensus {

RegistryEntry NewRegistryEntry(const types::Block& block, const types::AuxPow* proof,
                               int64_t height) {
  RegistryEntry e;
  const ProofParent parent = ReadProofParent(proof, block.Header.Algo());
  if (proof != nullptr) e.Tag = proof->ParentChainTag;
  e.ParentHash = parent.Hash;
  e.ParentPrev = parent.Prev;
  e.ParentHeight = parent.Height;
  e.QlxHeight = height;
  e.QlxHash = block.Hash();
  return e;
}

std::string tagString(const ParentTag& tag) {
  const auto end = std::find(tag.begin(), tag.end(), uint8_t{0});
  return std::string(tag.begin(), end);
}

std::string AlertLogLine(const Alert& alert) {
  return base::Sprintf("registry ALERT: parent %q reorg at height %d, depth %d (deep=%v)",
                       tagString(alert.Tag), alert.ParentHeight, alert.Depth, alert.Deep);
}

// Copies the tag to the front of a zero-filled hash so that the salted hasher for hashes also
// serves tags.
size_t Registry::TagHasher::operator()(const ParentTag& t) const noexcept {
  types::Hash key{};
  std::copy(t.begin(), t.end(), key.begin());
  return types::SaltedHash()(key);
}

namespace {
// m - h + 2 for parent heights 0 <= h <= m, saturated: both heights come from
// parent data a miner controls.
int64_t reorgDepth(int64_t m, int64_t h) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t span = m - h;  // no overflow: 0 <= h <= m
  return span > kMax - 2 ? kMax : span + 2;
}
}  // namespace

std::vector<Alert> Registry::Record(const RegistryEntry& entry) {
  std::lock_guard<std::mutex> g(mu_);
  tagState& st = tags_[entry.Tag];
  if (!st.seen.insert(entry.ParentHash).second) return {};
  st.entries.push_back(entry);
  // Pruning comes before the canonical update, so it works with the maxHeight from before this
  // entry.
  prune(st);

  const int64_t h = entry.ParentHeight;
  // An entry without a parent height stays listed but is never compared.
  if (h < 0) return {};
  auto it = st.canon.find(h);
  if (it == st.canon.end()) {
    st.canon.emplace(h, entry);
    st.maxHeight = std::max(st.maxHeight, h);
    return {};
  }
  // A sibling on the same predecessor is no reorg; the first one recorded stays canonical.
  if (it->second.ParentPrev == entry.ParentPrev) return {};

  Alert a;
  a.Tag = entry.Tag;
  a.ParentHeight = h;
  // Must be read before maxHeight is lowered below. With a highest height of 100 and a change at
  // 99 the depth is 100 - 99 + 2 = 3, deep by default; a change at 100 gives 2.
  a.Depth = reorgDepth(st.maxHeight, h);
  a.Deep = a.Depth >= DeepDepth;
  a.Old = it->second;
  a.New = entry;
  // Heights above the change belong to the replaced branch. Left in, they would raise further
  // alerts as the new branch grows past them. With them gone, h is the highest canonical height.
  st.canon.erase(std::next(it), st.canon.end());
  it->second = entry;
  st.maxHeight = h;

  alerts_.push_back(a);
  if (MaxAlerts > 0) {
    while (static_cast<int64_t>(alerts_.size()) > MaxAlerts) alerts_.pop_front();
  }
  return {a};
}

void Registry::prune(tagState& st) {
  const auto size = static_cast<int64_t>(st.entries.size());
  // Trimming waits until the list passes twice MaxKeep, then cuts it to MaxKeep: by default the
  // 200,001st entry leaves 100,000. Subtracting instead of doubling MaxKeep avoids overflow for a
  // huge bound.
  if (MaxKeep <= 0 || size - MaxKeep <= MaxKeep) return;  // at most 2 x MaxKeep
  while (static_cast<int64_t>(st.entries.size()) > MaxKeep) {
    st.seen.erase(st.entries.front().ParentHash);
    st.entries.pop_front();
  }
  // maxHeight >= -1 and MaxKeep > 0, so the bound cannot overflow.
  st.canon.erase(st.canon.begin(), st.canon.lower_bound(st.maxHeight - MaxKeep));
}

std::vector<RegistryEntry> Registry::Entries(const ParentTag& tag) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = tags_.find(tag);
  if (it == tags_.end()) return {};
  return {it->second.entries.begin(), it->second.entries.end()};
}

std::vector<Alert> Registry::Alerts() const {
  std::lock_guard<std::mutex> g(mu_);
  return {alerts_.begin(), alerts_.end()};
}

std::vector<ParentTag> Registry::Tags() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<ParentTag> out;
  out.reserve(tags_.size());
  for (const auto& [tag, st] : tags_) out.push_back(tag);
  return out;
}

}  // namespace quarlex::consensus
