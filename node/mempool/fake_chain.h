#pragma once
// A stand-in for the chain manager in tests and benchmarks: a tip that the
// caller moves by hand and a real unspent-output set, plus test keys.

#include <cstdint>
#include <memory>

#include "consensus/block_index.h"
#include "consensus/p2pkh.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "core/types/header.h"
#include "internal/base/bytes.h"
#include "node/mempool/chain_view.h"
#include "node/store/utxo.h"

namespace quarlex::mempool::testutil {

class FakeChain : public ChainView {
 public:
  FakeChain() : params_(consensus::RegTestParams()) { SetTip(200, 1'800'000'000); }

  // A lone tip node: its median time past is its own time.
  void SetTip(int64_t height, uint32_t time) {
    types::Header h;
    h.Time = time;
    h.Nonce = static_cast<uint32_t>(height);
    tip_ = std::make_unique<consensus::BlockIndex>(h, nullptr);
    tip_->Height = height;
  }

  const consensus::BlockIndex* Tip() const override { return tip_.get(); }
  const consensus::Params& Params() const override { return params_; }
  const store::UtxoSet& Utxo() const override { return utxo; }

  store::UtxoSet utxo;

 private:
  consensus::Params params_;
  std::unique_ptr<consensus::BlockIndex> tip_;
};

inline consensus::PrivateKey TestKey(uint8_t n) {
  consensus::PrivateKey k{};
  k[31] = n;
  return k;
}

inline base::Bytes ScriptOf(const consensus::PrivateKey& key) {
  return consensus::P2PKHScript(consensus::Hash160(*consensus::CompressedPubKey(key)));
}

}  // namespace quarlex::mempool::testutil
