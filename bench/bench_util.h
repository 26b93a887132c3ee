#pragma once
// Pieces shared by the benchmarks: a logger that drops every line, the
// regression-test parameters, and a wallet chain view without blocks.

#include <cstdint>
#include <string_view>

#include "consensus/params.h"
#include "node/chain/logger.h"
#include "node/store/utxo.h"
#include "node/wallet/wallet.h"

namespace quarlex::bench {

class QuietLog final : public chain::Logger {
 public:
  void Print(std::string_view) override {}
};

inline const consensus::Params& Regtest() {
  static const consensus::Params p = consensus::RegTestParams();
  return p;
}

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
