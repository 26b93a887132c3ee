#pragma once
// Merged-mining proofs: the frame of the check, the verifiers of the parent
// formats, and the standard link of 80-byte and 124-byte parents (the parent
// coinbase commits to a merkle root of merge-mined chains that holds this
// block's hash in this chain's slot).

#include <array>
#include <cstdint>
#include <span>

#include "consensus/bigint.h"
#include "consensus/params.h"
#include "core/types/algo.h"
#include "core/types/auxpow.h"
#include "core/types/hash.h"
#include "core/types/header.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

inline const base::Error ErrAuxMissing = base::Error::Fixed("auxpow: missing");
inline const base::Error ErrAuxNonce = base::Error::Fixed("auxpow: Quarlex header nonce must be 0");
inline const base::Error ErrAuxCoinbaseIndex =
    base::Error::Fixed("auxpow: coinbase index must be 0");
inline const base::Error ErrAuxChainBranch =
    base::Error::Fixed("auxpow: chain merkle branch too long");
inline const base::Error ErrAuxParentHeader =
    base::Error::Fixed("auxpow: bad parent header length");
inline const base::Error ErrAuxParentCoinbase = base::Error::Fixed("auxpow: bad parent coinbase");
inline const base::Error ErrAuxCoinbaseBranch =
    base::Error::Fixed("auxpow: coinbase merkle branch does not match parent merkle root");
inline const base::Error ErrAuxMagicMissing =
    base::Error::Fixed("auxpow: merged mining magic missing");
inline const base::Error ErrAuxMagicMultiple =
    base::Error::Fixed("auxpow: multiple merged mining magics");
inline const base::Error ErrAuxRootPosition =
    base::Error::Fixed("auxpow: chain merkle root not right after magic");
inline const base::Error ErrAuxSizeMissing =
    base::Error::Fixed("auxpow: missing merkle size and nonce");
inline const base::Error ErrAuxSizeMismatch =
    base::Error::Fixed("auxpow: merkle size does not match chain branch");
inline const base::Error ErrAuxChainIndex = base::Error::Fixed("auxpow: wrong chain index");
inline const base::Error ErrParentPow =
    base::Error::Fixed("auxpow: parent pow does not meet Quarlex target");
inline const base::Error ErrAuxFormatUnsupported =
    base::Error::Fixed("auxpow: parent format not yet supported");

// The fourteen values a block submission answers as "bad-auxpow: " followed
// by the value's own message (ErrAuxDataNoFlag among them).
std::span<const base::Error> BadAuxPowErrors();
// The first of BadAuxPowErrors that err's chain holds, or null.
const base::Error* FindBadAuxPowError(const base::Error& err);

// Most hashes a chain branch of the standard link may hold.
inline constexpr size_t MaxAuxChainBranch = 30;
// Length of the merged-mining commitment and its leading magic.
inline constexpr size_t AuxCommitmentSize = 44;
inline constexpr std::array<uint8_t, 4> AuxMagic = {0xfa, 0xbe, 0x6d, 0x6d};

// What a parent block reveals of itself: zero hashes when its data cannot be
// read, height -1 when unknown.
struct ParentData {
  types::Hash Hash{};
  types::Hash PrevHash{};
  int64_t Height = -1;
};

// The checks of one parent format. Implementations hold no data.
class ParentVerifier {
 public:
  virtual ~ParentVerifier() = default;
  // Whether the parent data commits to this block.
  virtual base::Status CheckLink(int algo, const types::AuxPow& proof, const types::Hash& blockHash,
                                 const AuxIDs& ids) const = 0;
  // Whether the parent meets the target; runs only after CheckLink passed.
  virtual base::Status CheckPow(int algo, const types::AuxPow& proof,
                                const BigInt& target) const = 0;
  virtual types::ParentFormat Format() const = 0;
  virtual ParentData Info(int algo, const types::AuxPow& proof) const = 0;
};

// The verifier of a parent format; null for a format without one.
const ParentVerifier* ParentVerifierFor(types::ParentFormat format);

// The verifier of 80-byte Bitcoin-style parents, hashed with the block's own
// algorithm.
const ParentVerifier& bitcoin80Parent();

// Parent header length of the standard link: 80 for bitcoin80, 124 for
// kawpow, 0 for the other formats.
size_t ParentHeaderLen(types::ParentFormat format);

// The full check of a merge-mined header: flag and proof present, nonce 0,
// valid bits, then the link and the parent's proof of work against the
// header's own target.
base::Status CheckAuxPowHeader(const types::Header& header, const types::AuxPow* proof,
                               const Params& params);
// CheckAuxPowHeader without the parent's proof of work: the cheap part.
base::Status CheckAuxPowLink(const types::Header& header, const types::AuxPow* proof,
                             const Params& params);

base::Status checkAuxPow(int algo, const BigInt& target, const types::AuxPow& proof,
                         const types::Hash& blockHash, const AuxIDs& ids);
// The link through the verifier of algo's parent format; that verifier.
base::Result<const ParentVerifier*> checkAuxLink(int algo, const types::AuxPow& proof,
                                                 const types::Hash& blockHash, const AuxIDs& ids);
// The standard link of 80-byte and 124-byte parents.
base::Status checkStdLink(int algo, const types::AuxPow& proof, const types::Hash& blockHash,
                          const AuxIDs& ids);

// The first input's scriptSig of a legacy-form parent coinbase. Bytes after
// the transaction are allowed only as one length-prefixed special-transaction
// payload of a version with non-zero upper 16 bits and lower 16 bits >= 3.
base::Result<base::Bytes> parseParentCoinbase(base::ByteView coinbase);

// The coinbase's leaf in the parent's transaction tree: single SHA-256 for
// groestl, double SHA-256 for every other algorithm.
types::Hash ParentTxLeaf(int algo, base::ByteView coinbase);

base::Status checkNamecoinCommitment(base::ByteView script, const types::AuxPow& proof,
                                     uint32_t chainID, const types::Hash& blockHash);

struct AuxCommitmentFields {
  uint32_t Size = 0;
  uint32_t Nonce = 0;
};
// Finds the one commitment to chainRoot in script and reads its merkle size
// and nonce.
base::Result<AuxCommitmentFields> findCommitment(base::ByteView script,
                                                 const types::Hash& chainRoot);

// The slot a chain takes in the merged-mining tree of the given size and
// nonce (arithmetic modulo 2^32; 0 for size 0).
uint32_t ExpectedChainIndex(uint32_t nonce, uint32_t chainID, uint32_t size);

// The magic, the chain root reversed, then size and nonce little-endian.
std::array<uint8_t, AuxCommitmentSize> BuildAuxCommitment(const types::Hash& chainRoot,
                                                          uint32_t size, uint32_t nonce);

// The parent header's hash under algo against the target, through powVerify.
base::Status checkParentPow(int algo, base::ByteView parentHeader, const BigInt& target);

// The parent's hash, previous hash and height as its format's verifier reads
// them; zero hashes and height -1 without a proof, for an invalid algorithm
// or a format without a verifier.
ParentData ParentInfo(const types::AuxPow* proof, int algo);

}  // namespace quarlex::consensus
