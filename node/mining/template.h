#pragma once
// Block templates: a block on top of the chain manager's applied tip with a
// fresh coinbase and the best transactions of the memory pool, with the
// numbers a miner needs; and SolveDirect, the nonce search the node uses to
// mine directly mined blocks itself on the test networks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "consensus/bigint.h"
#include "core/types/auxpow.h"
#include "core/types/block.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "node/mining/cancel.h"
#include "node/mining/views.h"

namespace quarlex::mining {

// Transaction bytes of a template: 20,000 below the block size limit, room
// for the header and the coinbase.
inline constexpr size_t TxBudget = 1'980'000;
// A merge-mined block carries its parent's proof as well. A merged-mining
// template leaves this much more room for it: enough for a parent coinbase of
// tens of kilobytes, the longest branches and an Equihash solution.
inline constexpr size_t AuxProofReserve = 50'000;
inline constexpr size_t AuxTxBudget = TxBudget - AuxProofReserve;

// Header versions: BIP9-style top bits, the algorithm in bits 8-11, and the
// merged-mining flag for merged-mining templates.
inline constexpr int32_t TemplateVersion = 0x20000000;

inline const base::Error ErrUnknownAlgo = base::Error::Fixed("unknown algo");
inline const base::Error ErrNoSolution = base::Error::Fixed("no solution found");

// Made once by NewTemplate, then shared read-only.
struct Template {
  types::Block Block;  // coinbase first; no merged-mining proof
  int64_t Height = 0;  // tip height + 1
  int64_t Reward = 0;  // the algorithm's block reward at Height
  int64_t Fees = 0;    // sum of TxFees
  int Algo = 0;
  bool Aux = false;  // built for merged mining
  consensus::BigInt Target;
  int64_t MinTime = 0;  // the tip's median time past + 1
  std::chrono::steady_clock::time_point Created;
  std::vector<int64_t> TxFees;  // per chosen transaction, in block order after the coinbase
  std::vector<types::Hash> TxIDs;  // of every transaction of Block, coinbase first

  int64_t CoinbaseValue() const { return Reward + Fees; }
};

// Builds a template of algo on the applied tip paying payScript (used as the
// coinbase's only output script, unchecked). pool may be null: the block then
// holds only the coinbase. Refusals: "unknown algo", "<name> can only be
// merged-mined (use createauxblock)" for a direct template of a
// merge-mined-only algorithm, "<name> is not enabled on this network at
// height <h>".
base::Result<Template> NewTemplate(const ChainView& chain, const TxSource* pool, int algo, bool aux,
                                   base::ByteView payScript);

// Tries at most `tries` nonces on the block's header, in place: on success the
// header keeps the solving nonce and time. A nonce that wraps to 0 moves the
// time one second on. Errors of the target and of the hash pass unchanged;
// "no solution found" when the tries run out; ErrCancelled when cancel (if
// set) asks to stop.
base::Status SolveDirect(types::Block& block, uint64_t tries, const Cancel& cancel = {});

// A copy of the template's block carrying proof, for submission. A block that
// the proof would take beyond the block size limit is refused with the
// block-too-large error, naming both sizes.
base::Result<types::Block> AttachAuxPow(const Template& t, types::AuxPow proof);

}  // namespace quarlex::mining
