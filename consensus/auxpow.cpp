/*
 * Verifies that a parent chain's block commits to one of our blocks and carries enough work for
 * it. The full check tests flag, nonce and bits, then the link from block hash through chain
 * branch, coinbase script and coinbase branch to the parent header, and last the parent's proof of
 * work; the link check leaves that last step out. The algorithm selects a parent format, and the
 * format a verifier that supplies the link and work steps. The standard link used by the
 * Bitcoin-style verifier is implemented here as well.
 */
#include "consensus/auxpow.h"

#include <algorithm>
#include <cstring>

#include "consensus/compact.h"
#include "consensus/kawpow_parent.h"
#include "consensus/monero_parent.h"
#include "consensus/pow_check.h"
#include "consensus/script.h"
#include "consensus/zcash_parent.h"
#include "core/types/merkle.h"
#include "core/types/tx.h"
#include "core/types/varint.h"
#include "internal/base/format.h"
#include "internal/base/sha256.h"
#include "pow/pow.h"

namespace quarlex::consensus {

namespace {

types::Hash ToHash(const base::Digest32& d) {
  types::Hash h;
  std::copy(d.begin(), d.end(), h.begin());
  return h;
}

// Does no bounds check: the caller must have made sure that offset plus the hash size fits in
// data.
types::Hash HashAt(base::ByteView data, size_t offset) {
  types::Hash h;
  std::memcpy(h.data(), data.data() + offset, h.size());
  return h;
}

// Holds no state, so one shared constant instance serves all callers.
class Bitcoin80Verifier final : public ParentVerifier {
 public:
  base::Status CheckLink(int algo, const types::AuxPow& proof, const types::Hash& blockHash,
                         const AuxIDs& ids) const override {
    return checkStdLink(algo, proof, blockHash, ids);
  }

  base::Status CheckPow(int algo, const types::AuxPow& proof, const BigInt& target) const override {
    return checkParentPow(algo, proof.ParentHeader, target);
  }

  types::ParentFormat Format() const override { return types::FormatBitcoin80; }

  // Reads the parent's fields without checking link or work. A field that cannot be read keeps its
  // default.
  ParentData Info(int algo, const types::AuxPow& proof) const override {
    ParentData d;
    const base::ByteView header = proof.ParentHeader;
    if (header.size() < types::HeaderSize) return d;
    d.Hash = types::DoubleSHA256(header);
    // X11 and Groestl parent chains name their blocks by the proof-of-work
    // hash; the others by the double SHA-256 of the header.
    if ((algo == types::AlgoX11 || algo == types::AlgoGroestl) &&
        header.size() == types::HeaderSize) {
      // If the hash cannot be computed, the double SHA-256 set above stays.
      if (auto h = pow::Hash(algo, header)) d.Hash = ToHash(*h);
    }
    // The previous block hash follows the 4-byte version.
    d.PrevHash = HashAt(header, 4);
    if (auto script = parseParentCoinbase(proof.ParentCoinbase)) {
      if (auto height = ParseBIP34Height(*script); height.ok) d.Height = height.height;
    }
    return d;
  }
};

// The verifiers of the four parent formats, by format.
const std::array<const ParentVerifier*, 4>& Registry() {
  // The position in the array is the format's Value, by which ParentVerifierFor indexes, so the
  // order must match those values.
  static const std::array<const ParentVerifier*, 4> registry = {&bitcoin80Parent(), &kawpowParent(),
                                                                &zcashParent(), &moneroParent()};
  return registry;
}

// Steps shared by the full check and the link check: flag, proof, nonce and
// bits. Returns the target.
base::Result<BigInt> checkAuxFrame(const types::Header& header, const types::AuxPow* proof,
                                   const Params& params) {
  if (!header.IsAuxPow() || proof == nullptr) return base::Fail(ErrAuxMissing);
  // The work is done on the parent header, so the block's own nonce is fixed at zero.
  if (header.Nonce != 0) return base::Fail(ErrAuxNonce);
  return targetForAlgo(header.Bits, header.Algo(), params);
}

}  // namespace

std::span<const base::Error> BadAuxPowErrors() {
  static const std::array<base::Error, 14> list = {
      ErrAuxMissing,       ErrAuxNonce,          ErrAuxCoinbaseIndex,  ErrAuxChainBranch,
      ErrAuxParentHeader,  ErrAuxParentCoinbase, ErrAuxCoinbaseBranch, ErrAuxMagicMissing,
      ErrAuxMagicMultiple, ErrAuxRootPosition,   ErrAuxSizeMissing,    ErrAuxSizeMismatch,
      ErrAuxChainIndex,    ErrAuxDataNoFlag};
  return list;
}

// Also finds an error that was wrapped with more detail. The pointer leads into a static list and
// stays valid; null means err is not one of them, as with ErrParentPow.
const base::Error* FindBadAuxPowError(const base::Error& err) {
  for (const base::Error& e : BadAuxPowErrors()) {
    if (err.Is(e)) return &e;
  }
  return nullptr;
}

const ParentVerifier& bitcoin80Parent() {
  static const Bitcoin80Verifier v;
  return v;
}

// Gives null for a value beyond the registry, which callers must test.
const ParentVerifier* ParentVerifierFor(types::ParentFormat format) {
  const auto& reg = Registry();
  return format.Value < reg.size() ? reg[format.Value] : nullptr;
}

size_t ParentHeaderLen(types::ParentFormat format) {
  if (format == types::FormatBitcoin80) return types::HeaderSize;
  if (format == types::FormatKawpow) return KawPowParentHeaderSize;
  return 0;
}

// checkAuxFrame must come first: it refuses a null proof, which is dereferenced afterwards.
base::Status CheckAuxPowHeader(const types::Header& header, const types::AuxPow* proof,
                               const Params& params) {
  auto target = checkAuxFrame(header, proof, params);
  if (!target) return base::Fail(target.error());
  return checkAuxPow(header.Algo(), *target, *proof, header.Hash(), params.AuxIDs());
}

// The target is computed only so that bad bits are refused; the parent's work is not checked.
base::Status CheckAuxPowLink(const types::Header& header, const types::AuxPow* proof,
                             const Params& params) {
  auto target = checkAuxFrame(header, proof, params);
  if (!target) return base::Fail(target.error());
  auto verifier = checkAuxLink(header.Algo(), *proof, header.Hash(), params.AuxIDs());
  if (!verifier) return base::Fail(verifier.error());
  return base::Ok();
}

// The link goes first, so the parent's proof-of-work hash is computed only for a proof that
// commits to this block.
base::Status checkAuxPow(int algo, const BigInt& target, const types::AuxPow& proof,
                         const types::Hash& blockHash, const AuxIDs& ids) {
  auto verifier = checkAuxLink(algo, proof, blockHash, ids);
  if (!verifier) return base::Fail(verifier.error());
  return (*verifier)->CheckPow(algo, proof, target);
}

// Runs the checks common to all formats, then the format's own link. Returns the verifier so that
// checkAuxPow can go on to the work check without a second lookup.
base::Result<const ParentVerifier*> checkAuxLink(int algo, const types::AuxPow& proof,
                                                 const types::Hash& blockHash, const AuxIDs& ids) {
  if (!types::ValidAlgo(algo)) return base::Fail(ErrUnknownAlgo);
  const ParentVerifier* verifier = ParentVerifierFor(types::AlgoParentFormat(algo));
  if (verifier == nullptr) return base::Fail(ErrAuxFormatUnsupported);
  if (proof.CoinbaseIndex != 0) return base::Fail(ErrAuxCoinbaseIndex);
  if (proof.ChainBranch.size() > MaxAuxChainBranch) return base::Fail(ErrAuxChainBranch);
  if (auto s = verifier->CheckLink(algo, proof, blockHash, ids); !s) return base::Fail(s.error());
  return verifier;
}

// Proves that the coinbase is in the parent block and that its script commits to blockHash.
base::Status checkStdLink(int algo, const types::AuxPow& proof, const types::Hash& blockHash,
                          const AuxIDs& ids) {
  const size_t want = ParentHeaderLen(types::AlgoParentFormat(algo));
  // A length of 0 names a format without a standard header: no header of
  // it holds a merkle root at bytes 36..67.
  if (want == 0 || proof.ParentHeader.size() != want) {
    return base::Fail(base::Errorf("%w: %d for %s", ErrAuxParentHeader, proof.ParentHeader.size(),
                                   types::AlgoName(algo)));
  }
  auto script = parseParentCoinbase(proof.ParentCoinbase);
  if (!script) return base::Fail(script.error());
  const types::Hash leaf = ParentTxLeaf(algo, proof.ParentCoinbase);
  // Index 0 because the coinbase is the first transaction, so its branch runs up the left edge of
  // the tree.
  const types::Hash root = types::MerkleBranchRoot(leaf, proof.CoinbaseBranch, 0);
  // The merkle root follows the 4-byte version and the 32-byte previous hash.
  if (root != HashAt(proof.ParentHeader, 36)) return base::Fail(ErrAuxCoinbaseBranch);
  return checkNamecoinCommitment(*script, proof, ids.ChainID, blockHash);
}

// Returns the script of the first input, and refuses bytes left over after the transaction unless
// they are a well-formed extra payload.
base::Result<base::Bytes> parseParentCoinbase(base::ByteView coinbase) {
  base::Reader r(coinbase);
  auto tx = types::DeserializeTx(r);
  if (!tx || tx->Inputs.empty()) return base::Fail(ErrAuxParentCoinbase);
  if (r.Remaining() != 0) {
    const uint32_t version = static_cast<uint32_t>(tx->Version);
    // Only a version with a nonzero upper half and a lower half of at least 3 may carry a payload:
    // 0x00050003 may, a plain 2 may not. The payload's length prefix must then cover exactly the
    // remaining bytes.
    if ((version >> 16) == 0 || (version & 0xFFFF) < 3) return base::Fail(ErrAuxParentCoinbase);
    auto len = types::ReadVarInt(r);
    if (!len || *len != r.Remaining()) return base::Fail(ErrAuxParentCoinbase);
  }
  return std::move(tx->Inputs[0].ScriptSig);
}

// Groestl parents hash transactions with a single SHA-256, the others with a double one. The whole
// coinbase is hashed, any extra payload included.
types::Hash ParentTxLeaf(int algo, base::ByteView coinbase) {
  if (algo == types::AlgoGroestl) return ToHash(base::Sha256(coinbase));
  return types::DoubleSHA256(coinbase);
}

// Rebuilds the chain root from blockHash and looks for it in the script. The committed size must
// be two to the power of the branch length, so 3 branch hashes need size 8, and the index must be
// the one derived from nonce and chain ID.
base::Status checkNamecoinCommitment(base::ByteView script, const types::AuxPow& proof,
                                     uint32_t chainID, const types::Hash& blockHash) {
  const types::Hash root = types::MerkleBranchRoot(blockHash, proof.ChainBranch, proof.ChainIndex);
  auto fields = findCommitment(script, root);
  if (!fields) return base::Fail(fields.error());
  // The branch length is at most 30 here, but the standard link may be asked
  // directly: a longer branch can match no 32-bit size.
  if (proof.ChainBranch.size() >= 32 || fields->Size != (uint32_t{1} << proof.ChainBranch.size())) {
    return base::Fail(ErrAuxSizeMismatch);
  }
  if (ExpectedChainIndex(fields->Nonce, chainID, fields->Size) != proof.ChainIndex) {
    return base::Fail(ErrAuxChainIndex);
  }
  return base::Ok();
}

// Expects the magic, the root in reversed byte order, then size and nonce as little-endian 32-bit
// numbers. The magic must occur exactly once, so a script cannot offer two commitments.
base::Result<AuxCommitmentFields> findCommitment(base::ByteView script,
                                                 const types::Hash& chainRoot) {
  const auto first = std::search(script.begin(), script.end(), AuxMagic.begin(), AuxMagic.end());
  if (first == script.end()) return base::Fail(ErrAuxMagicMissing);
  // Starts one byte after the first match, so an overlapping second one is found too.
  if (std::search(first + 1, script.end(), AuxMagic.begin(), AuxMagic.end()) != script.end()) {
    return base::Fail(ErrAuxMagicMultiple);
  }
  const size_t at = static_cast<size_t>(first - script.begin()) + AuxMagic.size();
  // The root must follow the magic directly. The length is tested first, so the comparison stays
  // inside the script.
  if (script.size() - at < chainRoot.size() ||
      !std::equal(chainRoot.rbegin(), chainRoot.rend(), script.begin() + at)) {
    return base::Fail(ErrAuxRootPosition);
  }
  if (script.size() - at - chainRoot.size() < 8) return base::Fail(ErrAuxSizeMissing);
  return AuxCommitmentFields{base::LoadLE32(script.data() + at + 32),
                             base::LoadLE32(script.data() + at + 36)};
}

// Unsigned arithmetic wraps at 32 bits, which is part of the rule. Nonce 0, chain ID 1 and size 8
// give slot 3. Size 0 returns 0 instead of dividing by zero.
uint32_t ExpectedChainIndex(uint32_t nonce, uint32_t chainID, uint32_t size) {
  uint32_t r = nonce * 1103515245u + 12345u;
  r += chainID;
  r = r * 1103515245u + 12345u;
  return size == 0 ? 0 : r % size;
}

// Writes the layout that findCommitment reads: magic at 0, reversed root at 4, size at 36, nonce
// at 40.
std::array<uint8_t, AuxCommitmentSize> BuildAuxCommitment(const types::Hash& chainRoot,
                                                          uint32_t size, uint32_t nonce) {
  std::array<uint8_t, AuxCommitmentSize> c{};
  std::copy(AuxMagic.begin(), AuxMagic.end(), c.begin());
  std::copy(chainRoot.rbegin(), chainRoot.rend(), c.begin() + 4);
  base::StoreLE32(c.data() + 36, size);
  base::StoreLE32(c.data() + 40, nonce);
  return c;
}

// A hash that could not be computed and one that misses the target both give ErrParentPow; the
// first also carries the cause.
base::Status checkParentPow(int algo, base::ByteView parentHeader, const BigInt& target) {
  auto meets = memoPowVerify(algo, parentHeader, target);
  if (!meets) return base::Fail(base::Errorf("%w: %v", ErrParentPow, meets.error()));
  if (!*meets) return base::Fail(ErrParentPow);
  return base::Ok();
}

// A missing proof, an unknown algorithm or a format without a verifier gives an empty result, not
// an error.
ParentData ParentInfo(const types::AuxPow* proof, int algo) {
  if (proof == nullptr || !types::ValidAlgo(algo)) return {};
  const ParentVerifier* verifier = ParentVerifierFor(types::AlgoParentFormat(algo));
  if (verifier == nullptr) return {};
  return verifier->Info(algo, *proof);
}

}  // namespace quarlex::consensus
