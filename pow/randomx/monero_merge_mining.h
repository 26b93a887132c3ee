#pragma once
// The Monero-side pieces that tie a block of this chain to a Monero parent
// block: the merge-mining tag of the miner transaction's extra field, this
// chain's slot in the parent's merge-mining tree and the check of its branch,
// Monero's tree hash, the parent's hashing blob (the RandomX input) and block
// id, the RandomX seed height and the target test of a RandomX hash.
//
// Every function is pure and keeps no state.

#include <gmpxx.h>

#include <cstdint>
#include <span>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "pow/randomx/monero.h"

namespace quarlex::pow::randomx {

// Largest leaf count of a tree and largest branch of RootFromBranch.
inline constexpr uint64_t kMaxTreeLeaves = 1u << 20;
inline constexpr size_t kMaxBranchLen = 32;

struct MergeMiningTag {
  // Bit-packed chain count and nonce: bits 0..2 hold n_bits - 1, the next
  // n_bits bits the chain count - 1, the bits above the nonce.
  uint64_t MMDepth = 0;
  Hash32 AuxRoot{};  // root of the merge-mining tree

  // (chain count 1..256, nonce).
  std::pair<uint32_t, uint32_t> MergeMiningParams() const;
};

// Finds the one merge-mining field (tag 0x03) of an extra field; its payload
// must be exactly a varint and 32 bytes.
base::Result<MergeMiningTag> FindMergeMiningTag(base::ByteView extra);

// Packs a chain count (1..256) and nonce into an MMDepth value that
// MergeMiningParams reads back; one chain with nonce 0 gives 0. Panics on a
// chain count outside 1..256.
uint64_t EncodeMergeMiningParams(uint32_t chainCount, uint32_t nonce);

// The slot of the chain with this id in a merge-mining tree of chainCount
// leaves: 0 for one chain, else the low 32 bits (little-endian) of
// SHA-256(chain id || nonce LE32 || 'm') modulo the chain count.
uint32_t AuxSlot(const Hash32& chainId, uint32_t nonce, uint32_t chainCount);

// Keccak256(left || right): a node of Monero's tree hash.
Hash32 hashPair(const Hash32& left, const Hash32& right);

// The root of Monero's tree hash over count leaves, given the leaf at index
// and its branch (siblings from the leaf upward). ErrMoneroBadMerkleProof when
// count is not in 1..2^20, index not below count, or the branch holds more
// than 32 hashes or not exactly the hashes this position needs.
base::Result<Hash32> RootFromBranch(std::span<const Hash32> branch, uint64_t index, uint64_t count,
                                    const Hash32& leaf);

// Checks that auxHash sits at this chain's slot under the tag's root.
base::Status VerifyAuxProof(std::span<const Hash32> branch, const MergeMiningTag& tag,
                            const Hash32& chainId, const Hash32& auxHash);

// Header bytes || transaction tree root || transaction count as a varint.
base::Bytes BuildHashingBlob(base::ByteView headerRaw, const Hash32& txRoot, uint64_t txCount);

struct ParentBlob {
  base::Bytes Blob;  // the RandomX input of the parent block
  MinerTx Tx;        // the parsed miner transaction
};

// Reads the parent header and miner transaction (each to its last byte),
// computes the transaction tree root with the miner transaction as leaf 0 and
// builds the hashing blob. txCount counts the miner transaction and must be
// in 1..2^20.
base::Result<ParentBlob> ParentHashingBlob(base::ByteView header, base::ByteView minerTx,
                                           std::span<const Hash32> branch, uint64_t txCount);

// The Monero block id: Keccak256(varint(blob length) || blob).
Hash32 BlockIDFromHashingBlob(base::ByteView blob);

// The RandomX seed height of a Monero height: 0 up to 2112, else
// (height - 65) rounded down to a multiple of 2048.
uint64_t SeedHeight(uint64_t height);

// The hash as an unsigned little-endian 256-bit number.
mpz_class hashToInt(const Hash32& hash);

// True when the hash, read little-endian, is at most the target.
bool MeetsTarget(const mpz_class& target, const Hash32& hash);

}  // namespace quarlex::pow::randomx
