#include "node/mining/aux_cache.h"

#include <utility>

#include "internal/base/format.h"
#include "internal/base/hex.h"

namespace quarlex::mining {

std::string AuxCache::keyOf(int algo, base::ByteView payScript) {
  return base::Sprintf("%d|%s", algo, base::HexEncode(payScript));
}

base::Result<std::shared_ptr<const Template>> AuxCache::Get(const ChainView& chain,
                                                            const TxSource* pool, int algo,
                                                            base::ByteView payScript) {
  const std::string key = keyOf(algo, payScript);
  // The tip is read before the cache's lock (the chain manager's lock comes
  // after it only inside NewTemplate).
  const types::Hash tip = chain.Tip()->Hash;

  std::lock_guard lock(mu_);
  if (tip != lastTip_) {
    // Templates on an older tip are never handed out again; Lookup still
    // finds them by hash.
    std::erase_if(current_,
                  [&](const auto& kv) { return kv.second->Block.Header.PrevBlock != tip; });
    lastTip_ = tip;
  }
  if (auto it = current_.find(key); it != current_.end()) {
    const Template& t = *it->second;
    if (t.Block.Header.PrevBlock == tip && Now() - t.Created < Refresh) return it->second;
  }

  auto made = NewTemplate(chain, pool, algo, /*aux=*/true, payScript);
  if (!made) return base::Fail(made.error());
  auto t = std::make_shared<const Template>(std::move(*made));
  const types::Hash h = t->Block.Hash();
  // A fresh random coinbase makes a repeated hash practically impossible; if
  // one came, the older record is replaced in place.
  if (blocks_.insert_or_assign(h, entry{t, key}).second) order_.push_back(h);
  current_[key] = t;

  while (order_.size() > AuxCacheSize) {
    auto it = blocks_.find(order_.front());
    if (auto cur = current_.find(it->second.key);
        cur != current_.end() && cur->second == it->second.tmpl) {
      current_.erase(cur);
    }
    blocks_.erase(it);
    order_.pop_front();
  }
  return t;
}

std::shared_ptr<const Template> AuxCache::Lookup(const types::Hash& hash) const {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(hash);
  return it == blocks_.end() ? nullptr : it->second.tmpl;
}

}  // namespace quarlex::mining
