// The seam of the RandomX admission policy in the block road. Until the
// policy is in place every block is admitted without a cache build and
// nothing is deferred.

#include "internal/base/format.h"
#include "node/chain/chain.h"

namespace quarlex::chain {

base::Result<bool> Chain::randomXAdmit(const types::Block&, const BlockIndex*, int64_t) {
  return false;
}

void Chain::retryDeferredLocked() {}

base::Error Chain::randomXPowError(const base::Error& err, const types::Hash& hash) {
  return RuleError(
      base::Errorf("block %s header rejected after a RandomX seed cache build: %w", hash, err),
      100);
}

}  // namespace quarlex::chain
