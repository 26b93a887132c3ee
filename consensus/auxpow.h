#pragma once
// The frame of the merged-mining proof check: the header's own conditions,
// then the parent verifier of the algorithm's parent format for the link and
// the parent's proof of work. Verifiers are registered per parent format; a
// format without one refuses every proof.

#include <cstdint>

#include "consensus/bigint.h"
#include "consensus/params.h"
#include "core/types/algo.h"
#include "core/types/auxpow.h"
#include "core/types/hash.h"
#include "core/types/header.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

inline const base::Error ErrAuxMissing = base::Error::Fixed("auxpow: missing");
inline const base::Error ErrAuxNonce = base::Error::Fixed("auxpow: Quarlex header nonce must be 0");
inline const base::Error ErrAuxCoinbaseIndex =
    base::Error::Fixed("auxpow: coinbase index must be 0");
inline const base::Error ErrAuxChainBranch =
    base::Error::Fixed("auxpow: chain merkle branch too long");
inline const base::Error ErrAuxFormatUnsupported =
    base::Error::Fixed("auxpow: parent format not yet supported");

// Longest chain branch a proof may carry.
inline constexpr size_t MaxAuxChainBranch = 30;

struct ParentInfoResult {
  types::Hash hash{};
  types::Hash prevHash{};
  int64_t height = -1;
};

// The verifier of one parent format. Verifiers hold no data.
class ParentVerifier {
 public:
  virtual ~ParentVerifier() = default;
  // Does the parent data commit to this block?
  virtual base::Status CheckLink(int algo, const types::AuxPow& proof, const types::Hash& blockHash,
                                 const AuxIDs& ids) const = 0;
  // Does the parent meet the target?
  virtual base::Status CheckPow(int algo, const types::AuxPow& proof,
                                const BigInt& target) const = 0;
  virtual types::ParentFormat Format() const = 0;
  virtual ParentInfoResult Info(int algo, const types::AuxPow& proof) const = 0;
};

// The verifier of a parent format; nullptr when the format has none.
const ParentVerifier* ParentVerifierFor(types::ParentFormat format);

// The full check: flag and proof present, header nonce 0, bits within the
// algorithm's limit, then link and parent proof of work.
base::Status CheckAuxPowHeader(const types::Header& header, const types::AuxPow* proof,
                               const Params& params);
// The same without the parent's proof of work.
base::Status CheckAuxPowLink(const types::Header& header, const types::AuxPow* proof,
                             const Params& params);

base::Status checkAuxPow(int algo, const BigInt& target, const types::AuxPow& proof,
                         const types::Hash& blockHash, const AuxIDs& ids);
// The verifier whose link check accepted the proof.
base::Result<const ParentVerifier*> checkAuxLink(int algo, const types::AuxPow& proof,
                                                 const types::Hash& blockHash, const AuxIDs& ids);

}  // namespace quarlex::consensus
