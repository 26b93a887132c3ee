#pragma once
// What the memory pool reads of the chain: the applied tip, the network's
// parameters and the unspent-output set. The chain manager provides all
// three; ChainViewOf adapts it (or anything with the same three members) and
// tests use small fakes.

#include "consensus/block_index.h"
#include "consensus/params.h"
#include "node/store/utxo.h"

namespace quarlex::mempool {

class ChainView {
 public:
  virtual ~ChainView() = default;
  // The applied tip, never null. Its height and median time past decide
  // coinbase maturity and whether a transaction is final for the next block;
  // both come from this one node, so they always refer to the same tip.
  virtual const consensus::BlockIndex* Tip() const = 0;
  virtual const consensus::Params& Params() const = 0;
  virtual const store::UtxoSet& Utxo() const = 0;
};

template <class C>
class ChainViewOf final : public ChainView {
 public:
  explicit ChainViewOf(C& c) : c_(c) {}
  const consensus::BlockIndex* Tip() const override { return c_.Tip(); }
  const consensus::Params& Params() const override { return c_.Params(); }
  const store::UtxoSet& Utxo() const override { return c_.Utxo(); }

 private:
  C& c_;
};

}  // namespace quarlex::mempool
