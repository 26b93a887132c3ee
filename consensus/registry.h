#pragma once
// The parent-chain registry: per parent chain (named by the merged-mining
// proof's 8-byte tag) the parent blocks that carried proofs of this chain's
// blocks, at which parent heights and with which predecessor. A parent block
// at a known height with a different predecessor means the parent chain has
// reorganised, and the registry raises an alert. It only informs: it never
// refuses a block and is not stored.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "consensus/headertree_parent.h"
#include "core/types/salted_hash.h"
#include "core/types/auxpow.h"
#include "core/types/block.h"
#include "core/types/hash.h"

namespace quarlex::consensus {

struct RegistryEntry {
  ParentTag Tag{};  // zero without a proof
  types::Hash ParentHash{};
  types::Hash ParentPrev{};
  int64_t ParentHeight = -1;  // -1 when the parent format gives none
  int64_t QlxHeight = 0;
  types::Hash QlxHash{};

  friend bool operator==(const RegistryEntry&, const RegistryEntry&) = default;
};

struct Alert {
  ParentTag Tag{};
  int64_t ParentHeight = 0;  // where the parent chain changed
  int64_t Depth = 0;         // parent heights from ParentHeight - 1 up to the old highest
  bool Deep = false;         // Depth >= DeepDepth
  RegistryEntry Old;         // canonical at that height before
  RegistryEntry New;         // the entry that replaced it

  friend bool operator==(const Alert&, const Alert&) = default;
};

// The entry of a block at height with its proof (nullptr: zero hashes, parent
// height -1, zero tag), as the proof's parent format reports the parent.
RegistryEntry NewRegistryEntry(const types::Block& block, const types::AuxPow* proof,
                               int64_t height);

// The tag as text: its bytes up to the first zero byte.
std::string tagString(const ParentTag& tag);
// The log line of an alert:
// registry ALERT: parent "tag" reorg at height H, depth D (deep=true|false)
std::string AlertLogLine(const Alert& alert);

class Registry {
 public:
  // DeepDepth 3, MaxKeep 100,000, MaxAlerts 10,000. Set the bounds before the
  // registry is shared; they are not guarded.
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  int64_t DeepDepth = 3;
  int64_t MaxKeep = 100'000;   // 0 or less: keep everything
  int64_t MaxAlerts = 10'000;  // 0 or less: keep every alert

  // Records the entry once per parent block and tag; the alert it raises, if
  // any (at most one).
  std::vector<Alert> Record(const RegistryEntry& entry);
  // Copies of a tag's entries in recording order; empty for an unseen tag.
  std::vector<RegistryEntry> Entries(const ParentTag& tag) const;
  // Copies of the kept alerts, oldest first.
  std::vector<Alert> Alerts() const;
  // The tags seen so far, in no particular order.
  std::vector<ParentTag> Tags() const;

 private:
  struct TagHasher {
    size_t operator()(const ParentTag& t) const noexcept;
  };
  struct tagState {
    std::deque<RegistryEntry> entries;  // recording order
    std::unordered_set<types::Hash, types::SaltedHash> seen;
    std::map<int64_t, RegistryEntry> canon;  // parent height -> canonical entry
    int64_t maxHeight = -1;
  };

  void prune(tagState& st);

  mutable std::mutex mu_;
  std::unordered_map<ParentTag, tagState, TagHasher> tags_;
  std::deque<Alert> alerts_;
};

}  // namespace quarlex::consensus
