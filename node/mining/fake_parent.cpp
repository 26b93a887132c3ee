/*
 * Builds merged-mining proofs around locally made parents and tries parent nonces until a hash
 * meets the caller's target. Data flows one way: the coinbase commits to the block hash, its leaf
 * becomes the parent's merkle root, and only then does a search start, so the commitment stays
 * fixed while the nonce moves. FakeAuxPowForBlock reads the algorithm from the block header,
 * handles Monero parents itself and hands every other id to FakeParentAuxPow. No state is shared
 * between calls. A search ends with the first hit, a hash error, ErrCancelled or
 * ErrNoFakeSolution.
 */
#include "node/mining/fake_parent.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "consensus/auxpow.h"
#include "consensus/compact.h"
#include "consensus/monero_parent.h"
#include "consensus/monero_synthetic.h"
#include "consensus/script.h"
#include "core/types/algo.h"
#include "core/types/header.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "pow/kawpow.h"
#include "pow/pow.h"

namespace quarlex::mining {

namespace {

// Distinct 80-byte headers a 32-bit nonce can give.
constexpr uint64_t kNonceSpace = uint64_t{1} << 32;

// The parent coinbase: the BIP34 height and the commitment to blockHash in a
// null-outpoint input, one output of 50 units to the script 51.
types::Tx fakeParentCoinbase(int64_t height, const types::Hash& blockHash) {
  // The arguments 1 and 0 go together with the empty chain branch and ChainIndex 0 of the finished
  // proof; changing one side alone would break the link between block and parent.
  const auto commitment = consensus::BuildAuxCommitment(blockHash, 1, 0);
  types::TxIn in;
  in.Prev.Index = 0xFFFFFFFF;
  // BIP34 reads the height from the start of the script, so its push has to precede the
  // commitment.
  in.ScriptSig = consensus::BIP34HeightScript(height);
  const base::Bytes push = consensus::PushData(commitment);
  in.ScriptSig.insert(in.ScriptSig.end(), push.begin(), push.end());
  in.Sequence = 0xFFFFFFFF;

  types::Tx tx;
  tx.Version = 1;
  tx.Inputs.push_back(std::move(in));
  tx.Outputs.push_back(types::TxOut{FakeParentCoinbaseValue, {FakeParentCoinbaseScript}});
  tx.LockTime = 0;
  return tx;
}

types::Header fakeParentHeader(uint32_t height, std::string_view tag, const types::Hash& root) {
  types::Header h;
  h.Version = FakeParentVersion;
  base::StoreLE32(h.PrevBlock.data(), height);
  // Four of the 32 bytes are taken by the height, so at most 28 bytes of tag fit; without the
  // bound a long tag would be written past the hash.
  const size_t n = std::min<size_t>(tag.size(), h.PrevBlock.size() - 4);
  std::copy_n(tag.begin(), n, h.PrevBlock.begin() + 4);
  h.MerkleRoot = root;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The wall clock goes in, so two calls for the same block can yield different parents.
  h.Time = static_cast<uint32_t>(now.count());
  h.Bits = FakeParentBits;
  h.Nonce = 0;
  return h;
}

// The 124-byte KawPoW parent of the first nonce below tries whose final hash
// meets target.
base::Result<base::Bytes> searchKawpow(const types::Header& header, uint32_t height,
                                       const consensus::BigInt& target, uint64_t tries,
                                       const Cancel& cancel) {
  // Serialised once: the KawPoW nonce lies outside these 80 bytes, and the header's own nonce
  // stays 0.
  const auto bytes80 = header.Bytes();
  CancelPoll stop(cancel);
  for (uint64_t n = 0; n < tries; ++n) {
    if (stop()) return base::Fail(ErrCancelled);
    auto r = pow::KawPowCompute(bytes80, height, n);
    if (!r) return base::Fail(r.error());
    if (pow::HashToBig(r->final) <= target) {
      // The layout is 80 + 4 + 8 + 32 = 124 bytes. The mix must come from the same attempt as the
      // nonce, since the two belong together.
      base::Writer w;
      w.WriteBytes(bytes80);
      w.WriteU32(height);
      w.WriteU64(n);
      w.WriteBytes(r->mix);
      return w.Take();
    }
  }
  return base::Fail(ErrNoFakeSolution);
}

// The 80-byte parent of the first nonce whose hash under algo meets target.
base::Result<base::Bytes> searchHeader80(int algo, types::Header header,
                                         const consensus::BigInt& target, uint64_t tries,
                                         const Cancel& cancel) {
  // Past 2^32 tries the nonces repeat and so would every hash.
  tries = std::min(tries, kNonceSpace);
  CancelPoll stop(cancel);
  for (uint64_t i = 0; i < tries; ++i, ++header.Nonce) {
    if (stop()) return base::Fail(ErrCancelled);
    // Here the nonce is part of the 80 bytes, so they are serialised again for every try.
    const auto bytes = header.Bytes();
    auto h = pow::Hash(algo, bytes);
    if (!h) return base::Fail(h.error());
    if (pow::HashToBig(*h) <= target) return base::Bytes(bytes.begin(), bytes.end());
  }
  return base::Fail(ErrNoFakeSolution);
}

// A short tag is padded with zero bytes and a long one cut to eight.
std::array<uint8_t, 8> chainTag(std::string_view tag) {
  std::array<uint8_t, 8> out{};
  std::copy_n(tag.begin(), std::min(tag.size(), out.size()), out.begin());
  return out;
}

}  // namespace

base::Result<types::AuxPow> FakeParentAuxPow(int algo, const consensus::BigInt& target,
                                             std::string_view tag, int64_t height, uint64_t tries,
                                             const types::Hash& blockHash, const Cancel& cancel) {
  // This check also serves FakeAuxPowForBlock, which passes unknown ids on without testing them.
  if (!types::ValidAlgo(algo)) return base::Fail(pow::ErrNoSuchAlgorithm);
  const types::ParentFormat format = types::AlgoParentFormat(algo);
  if (format == types::FormatZcash) return base::Fail(ErrNoSyntheticParent);
  if (format == types::FormatMonero) return base::Fail(ErrMoneroNeedsBlock);
  // The height goes into the parent as an unsigned 32-bit field.
  if (height < 0 || height > std::numeric_limits<uint32_t>::max()) {
    return base::Fail(base::Errorf("fake parent: height %d out of range", height));
  }
  const auto h32 = static_cast<uint32_t>(height);

  // The same bytes are hashed for the leaf and stored in the proof, so the two cannot differ.
  const base::Bytes coinbase = fakeParentCoinbase(height, blockHash).Bytes();
  // With the coinbase as the only transaction its leaf is the merkle root.
  const types::Header header = fakeParentHeader(h32, tag, consensus::ParentTxLeaf(algo, coinbase));

  auto parent = algo == types::AlgoKawpow ? searchKawpow(header, h32, target, tries, cancel)
                                          : searchHeader80(algo, header, target, tries, cancel);
  if (!parent) return base::Fail(parent.error());

  types::AuxPow proof;
  proof.ParentCoinbase = coinbase;
  proof.CoinbaseIndex = 0;
  proof.ChainIndex = 0;
  proof.ParentHeader = std::move(*parent);
  proof.ParentChainTag = chainTag(tag);
  return proof;
}

base::Result<types::AuxPow> FakeAuxPowForBlock(const types::Block& block,
                                               const consensus::BigInt& target,
                                               std::string_view tag, int64_t height,
                                               uint64_t tries, const Cancel& cancel) {
  const int algo = block.Header.Algo();
  // Only the format is compared here, so Equihash and unknown ids get their refusal from
  // FakeParentAuxPow.
  if (types::AlgoParentFormat(algo) != types::FormatMonero) {
    return FakeParentAuxPow(algo, target, tag, height, tries, block.Hash(), cancel);
  }
  // The proof is built once with nonce 0 and then patched in place. The height argument plays no
  // part on this path; the parent carries RegtestMoneroHeight.
  types::AuxPow proof =
      consensus::BuildMoneroAuxPow(consensus::RegtestMoneroHeight, block.Header.Time, 0, tag,
                                   block.Hash(), consensus::RegtestRandomXSeed());
  // Every 32-bit nonce once at most.
  tries = std::min(tries, kNonceSpace);
  CancelPoll stop(cancel);
  for (uint64_t n = 0; n < tries; ++n) {
    if (stop()) return base::Fail(ErrCancelled);
    consensus::SetMoneroNonce(proof, static_cast<uint32_t>(n));
    auto hash = consensus::MoneroPowHash(proof);
    if (!hash) return base::Fail(hash.error());
    // The proof already holds the winning nonce, because it was set before hashing.
    if (consensus::HashToBig(*hash) <= target) return proof;
  }
  return base::Fail(ErrNoFakeSolution);
}

}  // namespace quarlex::mining
