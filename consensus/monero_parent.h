#pragma once
// Parents of randomx blocks: Monero blocks, hashed with RandomX under the
// parent's seed key. The proof's ParentHeader is
//
//   offset  size  field
//        0    32  RandomX seed hash (key) of the parent
//       32     4  transactions of the Monero block, little-endian
//       36   1-76 Monero block header blob, ending in its 4-byte nonce
//
// ParentCoinbase holds the miner transaction, CoinbaseBranch its branch in the
// Monero transaction tree (leaf 0) and ChainBranch this block's branch in the
// Monero merge-mining tree.
//
// Monero heights and timestamps are unsigned 64-bit values; a height of 2^63
// or more is refused so that it never turns negative in a signed field.

#include <cstddef>
#include <cstdint>

#include "consensus/auxpow.h"
#include "consensus/bigint.h"
#include "core/types/auxpow.h"
#include "core/types/block.h"
#include "core/types/hash.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "pow/randomx/monero.h"

namespace quarlex::consensus {

inline const base::Error ErrAuxRandomXSeed =
    base::Error::Fixed("auxpow: randomx seed key / epoch not allowed on this branch");
inline const base::Error ErrAuxParentTime =
    base::Error::Fixed("auxpow: parent timestamp too far from the block time");

// Bounds of a Monero proof.
inline constexpr size_t MoneroProofHeaderMin = 37;
inline constexpr size_t MoneroProofHeaderMax = 112;
inline constexpr size_t MoneroProofPrefixSize = 36;  // seed and transaction count
inline constexpr size_t MaxMoneroMinerTx = 65536;
inline constexpr size_t MaxMoneroTreeBranch = 32;
inline constexpr size_t MaxMoneroChainBranch = 8;
// The first Monero major version hashed with RandomX.
inline constexpr uint64_t MinMoneroRandomXVersion = 12;
// How far a parent's timestamp may lie from the block's time, either way.
inline constexpr uint64_t MaxMoneroParentTimeDrift = 7200;
// Monero blocks per RandomX seed epoch.
inline constexpr uint64_t MoneroSeedEpoch = 2048;

// The three pieces of a Monero ParentHeader.
struct MoneroProofParts {
  types::Hash Seed{};
  uint32_t TxCount = 0;
  base::Bytes HeaderBlob;
};

// Splits ParentHeader; ErrAuxParentHeader for no proof or a length outside
// 37..112.
base::Result<MoneroProofParts> MoneroAuxParts(const types::AuxPow* proof);

// The seed of a merge-mined randomx block whose proof splits; an error for
// any other block.
base::Result<types::Hash> MoneroSeedKey(const types::Block& block);

// A fully read Monero parent.
struct MoneroParsed {
  base::Bytes HashingBlob;  // the RandomX input
  pow::randomx::MinerTx Tx;
  pow::randomx::MoneroHeader Header;
  types::Hash Seed{};
};

// Reads the whole parent: sizes, header (major version >= 12), miner
// transaction and the hashing blob over the transaction tree.
base::Result<MoneroParsed> moneroParse(const types::AuxPow& proof);

// The verifier of Monero parents: the merge-mining tag and branch for the
// link, the RandomX hash through the memo for the proof of work.
const ParentVerifier& moneroParent();

// The RandomX hash of the parent, without the memo.
base::Result<types::Hash> MoneroPowHash(const types::AuxPow& proof);

struct MoneroSeedInfo {
  uint64_t SeedHeight = 0;
  uint64_t ParentTime = 0;
  types::Hash Seed{};
};

// What the seed rule needs, read without the transaction tree.
base::Result<MoneroSeedInfo> moneroSeedInfo(const types::AuxPow& proof);

// The highest plausible Monero height at a block time.
uint64_t moneroMaxHeight(int64_t blockTime);

}  // namespace quarlex::consensus
