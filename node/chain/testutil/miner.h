#pragma once
// A regtest miner for tests and benchmarks: builds blocks on any known block
// with real proof of work (regtest's limit lets a few nonces suffice),
// correct bits, reward, BIP34 coinbase and merkle root, and signs P2PKH
// spends. It keeps a header tree of its own to compute bits and rewards on
// any branch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "consensus/block_index.h"
#include "consensus/headertree.h"
#include "consensus/p2pkh.h"
#include "consensus/params.h"
#include "core/types/block.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "internal/testproc/testproc.h"

namespace quarlex::chain::testutil {

// A temporary directory removed with its contents at the end of the scope.
using testproc::TempDir;

struct Key {
  consensus::PrivateKey Priv{};
  base::Bytes Script;  // its P2PKH output script
};
// A deterministic key from a small number (1, 2, ...).
Key MakeKey(uint32_t n);

// A spendable output and what it holds.
struct Coin {
  types::OutPoint Out;
  int64_t Value = 0;
  base::Bytes Script;
};

// Signs every input of tx; prev[i] is the script input i spends.
void SignAll(types::Tx& tx, const std::vector<base::Bytes>& prev, const Key& key);
// One transaction spending coins (all to key's script) into outputs of the
// given values paying key's script.
types::Tx Spend(const std::vector<Coin>& coins, const std::vector<int64_t>& values, const Key& key);

struct BlockOpts {
  // Algorithm; by default sha256d and groestl alternate by height, which
  // keeps clear of the consecutive-algorithm rule.
  std::optional<int> algo;
  // Seconds after the parent's time (default 240).
  int64_t dt = 240;
  // Added to the coinbase value (fees, or an overpayment).
  int64_t extraValue = 0;
  // Coinbase scriptSig bytes after the height, to tell siblings apart.
  uint32_t tag = 0;
  // A merge-mined randomx block with a synthetic Monero parent at the
  // regtest Monero height and seed. Its parent's proof of work passes only
  // under a RandomX backend that a test installs.
  bool randomx = false;
};

// Default options with a coinbase tag.
inline BlockOpts Tagged(uint32_t tag) {
  BlockOpts o;
  o.tag = tag;
  return o;
}

class Miner {
 public:
  // The record must outlive the miner.
  explicit Miner(const consensus::Params& params);
  Miner(const Miner&) = delete;
  Miner& operator=(const Miner&) = delete;

  const consensus::Params& Params() const { return p_; }
  const Key& Payee() const { return key_; }

  // A block on parent (a block this miner built, or genesis) with a coinbase
  // paying the reward plus extraValue to Payee, followed by txs.
  types::Block Mine(const types::Hash& parent, std::vector<types::Tx> txs = {},
                    BlockOpts opts = {});
  // n blocks on parent, each on the one before, in chain order.
  std::vector<types::Block> MineChain(const types::Hash& parent, int n, uint32_t tag = 0);
  // Re-grinds the nonce of a block whose contents a test has changed (the
  // merkle root is recomputed).
  void Regrind(types::Block& block);

  // The coinbase output of a block this miner built.
  Coin CoinbaseOf(const types::Block& block) const;
  int64_t HeightOf(const types::Hash& hash) const;

 private:
  const consensus::BlockIndex* node(const types::Hash& hash) const;

  const consensus::Params& p_;
  consensus::Chain tree_;
  Key key_;
};

}  // namespace quarlex::chain::testutil
