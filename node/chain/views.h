#pragma once
// What the memory pool and the node wallet read of the chain. The chain
// manager implements these views; the components hold a view rather than the
// manager, so that they can be tested against a chain of their own.

#include <cstdint>

#include "consensus/block_index.h"
#include "consensus/params.h"
#include "core/types/block.h"
#include "core/types/hash.h"
#include "internal/base/error.h"
#include "node/chain/listener.h"
#include "node/store/utxo.h"

namespace quarlex::chain {

// The memory pool's view: the applied tip's height, the network and the
// unspent outputs.
class ChainView {
 public:
  virtual ~ChainView() = default;
  virtual int64_t Height() const = 0;
  virtual const consensus::Params& Params() const = 0;
  virtual store::UtxoSet& Utxo() = 0;
};

// The node wallet's view: the memory pool's, plus the applied main chain and
// the stored blocks.
class WalletChainView : public ChainView {
 public:
  // The applied main-chain block at height; none below 0 or above the tip.
  virtual const consensus::BlockIndex* AtHeight(int64_t height) const = 0;
  virtual base::Result<types::Block> GetBlock(const types::Hash& hash) const = 0;
  virtual bool InMainChain(const types::Hash& hash) const = 0;
};

// A wallet view that also takes listeners: the wallet subscribes through it
// before it catches up, so that no block connected meanwhile escapes it.
class subscriber : public WalletChainView {
 public:
  virtual void Subscribe(Listener* l) = 0;
};

}  // namespace quarlex::chain
