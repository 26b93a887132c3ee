#pragma once
// Subscribers to chain events: the memory pool, the wallet and the peer
// server. Calls arrive after the chain manager's lock is released, one at a
// time, in the order the chain changed. A listener may query the chain but
// must never submit a block.

#include "consensus/block_index.h"
#include "core/types/block.h"

namespace quarlex::chain {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void BlockConnected(const types::Block& block, const consensus::BlockIndex* idx) = 0;
  virtual void BlockDisconnected(const types::Block& block, const consensus::BlockIndex* idx) = 0;
};

}  // namespace quarlex::chain
