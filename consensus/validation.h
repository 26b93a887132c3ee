#pragma once
// Block and transaction rules that need no unspent-output set: sanity,
// header rules against the parent, contextual block rules, the coinbase value
// limit and the coinbase itself.

#include <cstdint>
#include <string>

#include "consensus/block_index.h"
#include "consensus/params.h"
#include "consensus/pow_check.h"
#include "core/types/block.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

// The money limit of the transaction value rules, on every network.
inline constexpr int64_t MoneyLimit = 2'102'400'000'000'000;
inline constexpr size_t MaxBlockTxCount = 200'000;
inline constexpr size_t MaxBlockSize = 2'000'000;  // serialised bytes, proof included
inline constexpr size_t MaxTxSize = 2'000'000;
// Lock times below this are heights, from it on Unix times.
inline constexpr uint32_t LockTimeThreshold = 500'000'000;

inline const base::Error ErrNoTxs = base::Error::Fixed("block: no transactions");
inline const base::Error ErrBlockTooLarge = base::Error::Fixed("block: too large");
inline const base::Error ErrFirstNotCoinbase =
    base::Error::Fixed("block: first tx is not coinbase");
inline const base::Error ErrMultipleCoinbase = base::Error::Fixed("block: more than one coinbase");
inline const base::Error ErrMerkleMismatch = base::Error::Fixed("block: merkle root mismatch");
inline const base::Error ErrDuplicateTx = base::Error::Fixed("block: duplicate transaction");
inline const base::Error ErrPrevMismatch =
    base::Error::Fixed("block: prev hash does not match parent");
inline const base::Error ErrBadBits = base::Error::Fixed("block: incorrect difficulty bits");
inline const base::Error ErrTimeTooOld =
    base::Error::Fixed("block: time not after median time past");
inline const base::Error ErrTimeTooFar = base::Error::Fixed("block: time too far in the future");
inline const base::Error ErrBeforeLaunch =
    base::Error::Fixed("block: time before the network launch");
inline const base::Error ErrConsecutiveAlgo =
    base::Error::Fixed("block: too many consecutive blocks of the same algo");
inline const base::Error ErrBIP34 =
    base::Error::Fixed("block: coinbase does not start with BIP34 height");
inline const base::Error ErrNonFinalTx =
    base::Error::Fixed("block: contains a non-final transaction");
inline const base::Error ErrCoinbaseValue =
    base::Error::Fixed("block: coinbase pays more than reward + fees");
inline const base::Error ErrMissingParent = base::Error::Fixed("block: missing parent");
inline const base::Error ErrTxNoInputs = base::Error::Fixed("tx: no inputs");
inline const base::Error ErrTxNoOutputs = base::Error::Fixed("tx: no outputs");
inline const base::Error ErrTxTooLarge = base::Error::Fixed("tx: too large");
inline const base::Error ErrTxValueRange = base::Error::Fixed("tx: output value out of range");
inline const base::Error ErrTxDuplicateInput = base::Error::Fixed("tx: duplicate input");
inline const base::Error ErrTxCoinbaseScript =
    base::Error::Fixed("tx: coinbase scriptSig length out of [2,100]");
inline const base::Error ErrTxNullPrevout = base::Error::Fixed("tx: null prevout in non-coinbase");

// Proof of work, transaction count and size, coinbase position, each
// transaction's sanity, duplicates and the merkle root; first failure wins.
base::Status CheckBlockSanity(const types::Block& block, const Params& params);
base::Status CheckTxSanity(const types::Tx& tx);
// The header rules against the parent (only the block's header is read).
base::Status CheckHeaderContextual(const types::Block& block, const BlockIndex* parent,
                                   const Params& params, int64_t now);
// The header rules, the merged-mining context, the BIP34 height and final
// transactions.
base::Status CheckContextual(const types::Block& block, const BlockIndex* parent,
                             const Params& params, int64_t now);
bool IsFinalTx(const types::Tx& tx, int64_t height, int64_t time);
base::Status CheckCoinbaseValue(const types::Block& block, int64_t reward, int64_t fees);
// Version 1, one null-outpoint input with BIP34HeightScript(height) and extra
// (padded with 00 to two bytes), one output of value to payScript.
types::Tx CreateCoinbase(int64_t height, int64_t value, base::ByteView payScript,
                         base::ByteView extra);

// Serialised length of the block, the proof written when the flag is set (an
// empty 20-byte one when the block holds none).
size_t blockSerializeSize(const types::Block& block);
// Unix seconds in RFC 3339 form, UTC ("2027-01-02T17:00:00Z").
std::string formatRFC3339(int64_t unix);

}  // namespace quarlex::consensus
