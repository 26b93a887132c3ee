#pragma once
// Synthetic Monero parents for the regression-test network, where randomx
// blocks are produced locally: a complete Monero-format merged-mining proof
// for a block hash, whose nonce a miner then varies until the parent's
// RandomX hash meets the block's target.

#include <cstdint>
#include <string_view>

#include "core/types/auxpow.h"
#include "core/types/hash.h"

namespace quarlex::consensus {

// The Monero height of every synthetic parent (its seed height is 2,998,272).
inline constexpr int64_t RegtestMoneroHeight = 3'000'000;

// The seed of every synthetic parent: double SHA-256 of
// "quarlex regtest randomx seed".
const types::Hash& RegtestRandomXSeed();

// A proof for blockHash: a version-2 miner transaction with one generating
// input at height, one output and an extra field holding the transaction key
// and a merge-mining tag for one chain (rooted at blockHash), a major-16
// header blob with the timestamp and nonce, and the seed with a transaction
// count of 1. Both branches are empty. The first 8 bytes of tag name the
// parent chain. A negative height stops the program: it is a constant of the
// caller, never peer data.
types::AuxPow BuildMoneroAuxPow(int64_t height, uint64_t timestamp, uint32_t nonce,
                                std::string_view tag, const types::Hash& blockHash,
                                const types::Hash& seed);

// Writes nonce little-endian over the last 4 bytes of ParentHeader, the
// Monero header blob's nonce. The proof must come from BuildMoneroAuxPow (or
// have a ParentHeader of at least 4 bytes); anything else stops the program.
void SetMoneroNonce(types::AuxPow& proof, uint32_t nonce);

}  // namespace quarlex::consensus
