/*
 * Links a chain's block hash to a Monero parent block and derives the values needed to judge the
 * parent's work. On one side, the tag found in the miner transaction's extra field gives a root, a
 * chain count and a nonce; these fix the chain's slot, and a branch must lead from that slot to
 * the root. On the other side, the parent header and miner transaction are parsed, the transaction
 * root is computed from leaf 0, and both go into the hashing blob. The same branch walk serves
 * both trees. Block id, seed height and target test are independent helpers.
 */
#include "pow/randomx/monero_merge_mining.h"

#include <algorithm>
#include <array>

#include "internal/base/format.h"
#include "internal/base/sha256.h"

namespace quarlex::pow::randomx {

using base::ByteView;
using base::Errorf;
using base::Fail;
using base::Result;

Result<MergeMiningTag> FindMergeMiningTag(ByteView extra) {
  auto fields = ParseTxExtra(extra);
  if (!fields) return Fail(fields.error());
  bool found = false;
  MergeMiningTag tag;
  for (const ExtraField& f : *fields) {
    // The loop runs on after a match so that a second tag is noticed; that one is refused before
    // its payload is looked at.
    if (f.Tag != 0x03) continue;
    if (found) return Fail(ErrManyMergeMiningTags);
    auto depth = readVarint(f.Data);
    if (!depth || f.Data.size() - depth->used != tag.AuxRoot.size()) {
      return Fail(Errorf("%w: merge mining tag payload", ErrMoneroBadTxExtra));
    }
    tag.MMDepth = depth->value;
    std::copy(f.Data.begin() + depth->used, f.Data.end(), tag.AuxRoot.begin());
    found = true;
  }
  if (!found) return Fail(ErrNoMergeMiningTag);
  return tag;
}

// For MMDepth 88 the low three bits are 0, so nBits is 1; the next bit is 1, so count is 2; and 88
// >> 4 gives nonce 5. Nonce bits beyond 32 are dropped.
std::pair<uint32_t, uint32_t> MergeMiningTag::MergeMiningParams() const {
  const unsigned nBits = 1 + static_cast<unsigned>(MMDepth & 7);
  const uint32_t count = 1 + static_cast<uint32_t>((MMDepth >> 3) & ((1u << nBits) - 1));
  const uint32_t nonce = static_cast<uint32_t>(MMDepth >> (3 + nBits));
  return {count, nonce};
}

uint64_t EncodeMergeMiningParams(uint32_t chainCount, uint32_t nonce) {
  if (chainCount < 1 || chainCount > 256) {
    base::Panic(base::Sprintf("monero: merge mining chain count %d out of range", chainCount));
  }
  // The narrowest width (at least one bit) that holds chainCount - 1.
  const uint32_t field = chainCount - 1;
  // Five chains store 4, which needs nBits 3; with nonce 1 the result is 2 | (4 << 3) | (1 << 6) =
  // 98. At most 43 bits are used, so nothing is lost from the 64-bit result.
  unsigned nBits = 1;
  while (nBits < 8 && (field >> nBits) != 0) ++nBits;
  return static_cast<uint64_t>(nBits - 1) | (static_cast<uint64_t>(field) << 3) |
         (static_cast<uint64_t>(nonce) << (3 + nBits));
}

uint32_t AuxSlot(const Hash32& chainId, uint32_t nonce, uint32_t chainCount) {
  // Also keeps a count of 0 away from the modulo below.
  if (chainCount <= 1) return 0;
  std::array<uint8_t, 37> buf;
  std::copy(chainId.begin(), chainId.end(), buf.begin());
  base::StoreLE32(buf.data() + 32, nonce);
  buf[36] = 'm';
  const base::Digest32 d = base::Sha256(buf);
  return base::LoadLE32(d.data()) % chainCount;
}

Hash32 hashPair(const Hash32& left, const Hash32& right) {
  std::array<uint8_t, 64> buf;
  std::copy(left.begin(), left.end(), buf.begin());
  std::copy(right.begin(), right.end(), buf.begin() + 32);
  return Keccak256(buf);
}

Result<Hash32> RootFromBranch(std::span<const Hash32> branch, uint64_t index, uint64_t count,
                              const Hash32& leaf) {
  if (count < 1 || count > kMaxTreeLeaves || index >= count || branch.size() > kMaxBranchLen) {
    return Fail(ErrMoneroBadMerkleProof);
  }
  if (count == 1) {
    if (!branch.empty()) return Fail(ErrMoneroBadMerkleProof);
    return leaf;
  }
  if (count == 2) {
    if (branch.size() != 1) return Fail(ErrMoneroBadMerkleProof);
    return index == 0 ? hashPair(leaf, branch[0]) : hashPair(branch[0], leaf);
  }

  // Q is the smallest power of two above count; the first s leaves pass the
  // first level unchanged and the others are paired into Q/2 - s nodes.
  uint64_t q = 1;
  while (q <= count) q <<= 1;
  const uint64_t s = q - count;
  Hash32 current = leaf;
  size_t used = 0;
  // With count 5, q is 8 and s is 3: leaves 0 to 2 skip this step, while leaf 3 is hashed with
  // leaf 4 and becomes node 3 of 4. When count is a power of two, s equals count and no leaf is
  // paired here.
  if (index >= s) {
    if (branch.empty()) return Fail(ErrMoneroBadMerkleProof);
    const uint64_t j = index - s;
    current = (j & 1) ? hashPair(branch[0], current) : hashPair(current, branch[0]);
    index = s + j / 2;
    used = 1;
  }
  // The level now has q / 2 nodes, a power of two, so each halving uses exactly one branch hash;
  // an odd index means the sibling is on the left.
  for (uint64_t width = q / 2; width >= 2; width /= 2) {
    if (used == branch.size()) return Fail(ErrMoneroBadMerkleProof);
    const Hash32& h = branch[used];
    current = (index & 1) ? hashPair(h, current) : hashPair(current, h);
    index /= 2;
    ++used;
  }
  // Leftover hashes are refused, so each position accepts one branch length only.
  if (used != branch.size()) return Fail(ErrMoneroBadMerkleProof);
  return current;
}

base::Status VerifyAuxProof(std::span<const Hash32> branch, const MergeMiningTag& tag,
                            const Hash32& chainId, const Hash32& auxHash) {
  const auto [count, nonce] = tag.MergeMiningParams();
  const uint32_t slot = AuxSlot(chainId, nonce, count);
  auto root = RootFromBranch(branch, slot, count, auxHash);
  // A branch of the wrong shape and a wrong root give the same error; the inner one is not passed
  // on.
  if (!root || *root != tag.AuxRoot) {
    return Fail(Errorf("%w: aux hash not at slot %d of %d", ErrMoneroBadMerkleProof, slot, count));
  }
  return base::Ok();
}

base::Bytes BuildHashingBlob(ByteView headerRaw, const Hash32& txRoot, uint64_t txCount) {
  base::Bytes blob;
  // Ten bytes is the longest varint of a 64-bit number.
  blob.reserve(headerRaw.size() + txRoot.size() + 10);
  blob.insert(blob.end(), headerRaw.begin(), headerRaw.end());
  blob.insert(blob.end(), txRoot.begin(), txRoot.end());
  AppendVarint(blob, txCount);
  return blob;
}

Result<ParentBlob> ParentHashingBlob(ByteView header, ByteView minerTx,
                                     std::span<const Hash32> branch, uint64_t txCount) {
  auto h = ParseMoneroHeader(header);
  if (!h) return Fail(h.error());
  if (h->consumed != header.size()) return Fail(Errorf("header: %w", ErrMoneroTrailing));
  auto tx = ParseMinerTx(minerTx);
  if (!tx) return Fail(tx.error());
  if (tx->consumed != minerTx.size()) return Fail(Errorf("miner tx: %w", ErrMoneroTrailing));
  if (txCount < 1 || txCount > kMaxTreeLeaves) return Fail(ErrMoneroTxCount);
  // The miner transaction is always leaf 0 of the transaction tree.
  auto root = RootFromBranch(branch, 0, txCount, tx->value.Hash());
  if (!root) return Fail(root.error());
  return ParentBlob{BuildHashingBlob(h->value.Raw, *root, txCount), std::move(tx->value)};
}

Hash32 BlockIDFromHashingBlob(ByteView blob) {
  base::Bytes buf;
  buf.reserve(blob.size() + 10);
  AppendVarint(buf, blob.size());
  buf.insert(buf.end(), blob.begin(), blob.end());
  return Keccak256(buf);
}

uint64_t SeedHeight(uint64_t height) {
  // Without this guard heights below 65 would wrap around in the subtraction. From there on the
  // formula joins up: 2112 - 65 = 2047 still rounds to 0, and 2113 gives 2048.
  if (height <= 2112) return 0;
  return (height - 65) & ~static_cast<uint64_t>(2047);
}

mpz_class hashToInt(const Hash32& hash) {
  mpz_class n;
  // Least significant byte first.
  mpz_import(n.get_mpz_t(), hash.size(), -1, 1, 0, 0, hash.data());
  return n;
}

bool MeetsTarget(const mpz_class& target, const Hash32& hash) { return hashToInt(hash) <= target; }

}  // namespace quarlex::pow::randomx
