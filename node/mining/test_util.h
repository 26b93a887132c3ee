#pragma once
// Fakes of the chain manager and the memory pool for the template tests: a
// synthetic header chain from the consensus test builder with a settable
// clock, and a pool that hands out a fixed selection.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "consensus/params.h"
#include "consensus/testutil/chain_builder.h"
#include "core/types/tx.h"
#include "node/mining/views.h"

namespace quarlex::mining::testutil {

class FakeChain : public ChainView {
 public:
  explicit FakeChain(const consensus::Params& params) : params_(params), builder_(params) {
    now = builder_.Last()->Header.Time;
  }

  const consensus::Params& Params() const override { return params_; }
  const consensus::BlockIndex* Tip() const override { return builder_.Last(); }
  void Locked(const std::function<void(const consensus::BlockIndex*)>& fn) const override {
    ++lockedCalls;
    fn(builder_.Last());
  }
  int64_t Now() const override { return now; }

  // Adds a block of algo on the tip; the clock follows its time.
  void Extend(int algo) {
    builder_.Add(consensus::testutil::OfAlgo(algo));
    now = builder_.Last()->Header.Time;
  }

  int64_t now = 0;
  mutable std::atomic<int> lockedCalls = 0;

 private:
  const consensus::Params& params_;
  consensus::testutil::ChainBuilder builder_;
};

class FakePool : public TxSource {
 public:
  std::vector<SelectedTx> SelectForBlock(size_t maxBytes, int64_t height,
                                         int64_t lockTime) const override {
    lastMax = maxBytes;
    lastHeight = height;
    lastLockTime = lockTime;
    return selection;
  }
  void Add(types::Tx tx, int64_t fee) {
    selection.push_back({std::make_shared<const types::Tx>(std::move(tx)), fee});
  }
  std::vector<SelectedTx> selection;
  mutable size_t lastMax = 0;
  mutable int64_t lastHeight = 0;
  mutable int64_t lastLockTime = 0;
};

// A transaction that passes the sanity rules: one input spending output
// `index` of a made-up transaction, one output of value.
inline types::Tx SpendTx(uint32_t index, int64_t value) {
  types::Tx tx;
  tx.Version = 1;
  types::TxIn in;
  in.Prev.TxID[0] = 0x42;
  in.Prev.Index = index;
  in.Sequence = 0xFFFFFFFF;
  tx.Inputs.push_back(in);
  tx.Outputs.push_back(types::TxOut{value, base::Bytes(25, 0x76)});
  return tx;
}

}  // namespace quarlex::mining::testutil
