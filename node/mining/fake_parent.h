#pragma once
// Synthetic merged-mining proofs: parent blocks that nobody mined, built
// locally so that the node can mine merge-mined blocks by itself on the test
// networks. Each parent commits to one block hash with an empty chain branch
// and holds its coinbase as its only transaction; the search varies the
// parent's nonce until the parent's proof of work meets the block's own
// target (not the parent header's bits).

#include <cstdint>
#include <string_view>

#include "consensus/bigint.h"
#include "core/types/auxpow.h"
#include "core/types/block.h"
#include "core/types/hash.h"
#include "internal/base/error.h"
#include "node/mining/cancel.h"

namespace quarlex::mining {

inline const base::Error ErrNoSyntheticParent = base::Error::Fixed(
    "no synthetic parent for this algo (equihash: merge-mine from a real Zcash-family parent)");
inline const base::Error ErrNoFakeSolution = base::Error::Fixed("fake parent: no solution");
inline const base::Error ErrMoneroNeedsBlock =
    base::Error::Fixed("monero parents need the block: use FakeAuxPowForBlock");

// Constants of the synthetic parents.
inline constexpr int64_t FakeParentCoinbaseValue = 50;
inline constexpr uint8_t FakeParentCoinbaseScript = 0x51;
inline constexpr int32_t FakeParentVersion = 0x20000000;
inline constexpr uint32_t FakeParentBits = 0x207fffff;

// A proof for the merge-mined block: a Monero parent for randomx blocks
// (hashed with RandomX under the regtest seed), otherwise FakeParentAuxPow
// with the block's hash. height is the block's height; tries bounds the
// nonces searched. ErrCancelled when cancel (if set) asks to stop.
base::Result<types::AuxPow> FakeAuxPowForBlock(const types::Block& block,
                                               const consensus::BigInt& target,
                                               std::string_view tag, int64_t height,
                                               uint64_t tries, const Cancel& cancel = {});

// A parent of an 80-byte (sha256d, scrypt, x11, groestl) or KawPoW format
// committing to blockHash, with a BIP34 height of height in its coinbase and
// the height and tag in its previous-block field. Equihash algorithms get
// ErrNoSyntheticParent, randomx ErrMoneroNeedsBlock.
base::Result<types::AuxPow> FakeParentAuxPow(int algo, const consensus::BigInt& target,
                                             std::string_view tag, int64_t height, uint64_t tries,
                                             const types::Hash& blockHash,
                                             const Cancel& cancel = {});

}  // namespace quarlex::mining
