#pragma once
// Pieces shared by the benchmarks: a logger that drops every line, the
// regression-test parameters, a regtest chain with a memory pool, and a
// wallet chain view without blocks.

#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "consensus/params.h"
#include "internal/testproc/testproc.h"
#include "node/chain/chain.h"
#include "node/chain/logger.h"
#include "node/mempool/chain_view.h"
#include "node/mempool/mempool.h"
#include "node/store/utxo.h"
#include "node/wallet/wallet.h"

namespace quarlex::bench {

// Heap bytes in use, counting the blocks that malloc maps on their own.
inline size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

class QuietLog final : public chain::Logger {
 public:
  void Print(std::string_view) override {}
};

inline const consensus::Params& Regtest() {
  static const consensus::Params p = consensus::RegTestParams();
  return p;
}

// A regtest chain opened without syncs in a temporary directory, its clock far
// ahead of every block's time, with a memory pool subscribed to it.
struct PooledChain {
  testproc::TempDir dir;
  std::unique_ptr<chain::Chain> chain;
  std::unique_ptr<mempool::ChainViewOf<chain::Chain>> view;
  std::unique_ptr<mempool::Mempool> pool;

  PooledChain() {
    auto c = chain::Chain::OpenWithOptions(dir.Path(), Regtest(), std::make_shared<QuietLog>(), {.NoSync = true});
    if (!c) base::Panic(c.error().Message());
    chain = std::move(*c);
    const int64_t far = Regtest().Genesis.Header.Time + 100'000'000;
    chain->SetNow([far] { return far; });
    view = std::make_unique<mempool::ChainViewOf<chain::Chain>>(*chain);
    pool = std::make_unique<mempool::Mempool>(*view);
    chain->Subscribe(pool.get());
  }
};

// A regtest chain of no blocks, as a wallet sees it.
class NoBlocksView final : public wallet::ChainView {
 public:
  const consensus::BlockIndex* AtHeight(int64_t) const override { return nullptr; }
  base::Result<types::Block> GetBlock(const types::Hash&) const override {
    return base::Fail("store: not found");
  }
  int64_t Height() const override { return 0; }
  bool InMainChain(const types::Hash&) const override { return false; }
  const consensus::Params& Params() const override { return Regtest(); }
  const store::UtxoSet& Utxo() const override { return utxo_; }

 private:
  store::UtxoSet utxo_;
};

}  // namespace quarlex::bench
