#pragma once
// What block templates read of the chain manager and the memory pool. The
// node's chain manager and memory pool are adapted to these views; tests use
// small fakes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "consensus/block_index.h"
#include "consensus/params.h"
#include "core/types/tx.h"

namespace quarlex::mining {

class ChainView {
 public:
  virtual ~ChainView() = default;
  virtual const consensus::Params& Params() const = 0;
  // The applied tip.
  virtual const consensus::BlockIndex* Tip() const = 0;
  // Runs fn with the applied tip under the chain manager's read lock, so that
  // every value fn derives refers to that one tip. fn must not call back into
  // the chain manager.
  virtual void Locked(const std::function<void(const consensus::BlockIndex* tip)>& fn) const = 0;
  // The chain manager's clock in Unix seconds.
  virtual int64_t Now() const = 0;
};

// Adapts a chain manager with Params(), Tip() and Locked(fn) (fn called with
// the applied tip under its read lock). now is the clock installed on it.
template <class C>
class ChainViewOf final : public ChainView {
 public:
  ChainViewOf(const C& c, std::function<int64_t()> now) : c_(c), now_(std::move(now)) {}
  const consensus::Params& Params() const override { return c_.Params(); }
  const consensus::BlockIndex* Tip() const override { return c_.Tip(); }
  void Locked(const std::function<void(const consensus::BlockIndex*)>& fn) const override {
    c_.Locked(fn);
  }
  int64_t Now() const override { return now_(); }

 private:
  const C& c_;
  const std::function<int64_t()> now_;
};

// A pool transaction chosen for a block, with its fee.
struct SelectedTx {
  std::shared_ptr<const types::Tx> Tx;
  int64_t Fee = 0;
};

class TxSource {
 public:
  virtual ~TxSource() = default;
  // The best transactions whose serialized sizes sum to at most maxBytes, in
  // block order (parents before children), each final in a block at height
  // whose parent has the median time past lockTime.
  virtual std::vector<SelectedTx> SelectForBlock(size_t maxBytes, int64_t height,
                                                 int64_t lockTime) const = 0;
};

// Adapts a memory pool whose SelectForBlock(maxBytes, height, lockTime)
// returns a selection of Txs, each with a shared Tx and its Fee.
template <class Pool>
class TxSourceOf final : public TxSource {
 public:
  explicit TxSourceOf(const Pool& pool) : pool_(pool) {}
  std::vector<SelectedTx> SelectForBlock(size_t maxBytes, int64_t height,
                                         int64_t lockTime) const override {
    auto sel = pool_.SelectForBlock(static_cast<int64_t>(maxBytes), height, lockTime);
    std::vector<SelectedTx> out;
    out.reserve(sel.Txs.size());
    for (auto& s : sel.Txs) out.push_back(SelectedTx{std::move(s.Tx), s.Fee});
    return out;
  }

 private:
  const Pool& pool_;
};

}  // namespace quarlex::mining
