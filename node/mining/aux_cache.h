#pragma once
// The merged-mining template cache: repeated requests for one algorithm and
// payout script get the same template while the tip stays and the template
// is fresh, and the recent templates are remembered by block hash so that a
// returned proof can be joined to its block.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/types/hash.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "node/mining/template.h"
#include "node/mining/views.h"

namespace quarlex::mining {

// Templates remembered by block hash.
inline constexpr size_t AuxCacheSize = 256;
inline constexpr std::chrono::seconds AuxRefresh{30};

class AuxCache {
 public:
  using Clock = std::chrono::steady_clock;

  AuxCache() = default;
  AuxCache(const AuxCache&) = delete;
  AuxCache& operator=(const AuxCache&) = delete;

  // The merged-mining template of algo paying payScript: the cached one when
  // it builds on the current tip and is younger than Refresh, else a new one
  // (NewTemplate's errors pass unchanged and leave the cache as it was).
  base::Result<std::shared_ptr<const Template>> Get(const ChainView& chain, const TxSource* pool,
                                                    int algo, base::ByteView payScript);
  // One of the last AuxCacheSize templates made, by block hash; null when none.
  std::shared_ptr<const Template> Lookup(const types::Hash& hash) const;

  // Age below which a template is handed out again.
  std::chrono::steady_clock::duration Refresh = AuxRefresh;
  // The monotonic clock that ages templates (compared with Template::Created).
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };

 private:
  struct entry {
    std::shared_ptr<const Template> tmpl;
    std::string key;
  };

  // Cache key: the algorithm id in decimal, "|", the script in lower-case hex.
  static std::string keyOf(int algo, base::ByteView payScript);

  mutable std::mutex mu_;
  std::unordered_map<types::Hash, entry> blocks_;
  // The newest template per key. Each names a template of blocks_ on the last
  // tip seen, so there are never more than AuxCacheSize.
  std::unordered_map<std::string, std::shared_ptr<const Template>> current_;
  std::deque<types::Hash> order_;  // blocks_ in the order made, oldest first
  types::Hash lastTip_{};
};

inline std::unique_ptr<AuxCache> NewAuxCache() { return std::make_unique<AuxCache>(); }

}  // namespace quarlex::mining
