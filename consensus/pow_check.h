#pragma once
// The context-free proof-of-work check of a header: its own hash for
// directly mined algorithms, the merged-mining proof otherwise.

#include "consensus/bigint.h"
#include "consensus/params.h"
#include "core/types/auxpow.h"
#include "core/types/header.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

inline const base::Error ErrUnknownAlgo = base::Error::Fixed("block: unknown algo");
inline const base::Error ErrAlgoNotEnabled =
    base::Error::Fixed("block: algo not enabled on this network at this height");
inline const base::Error ErrAuxDataNoFlag =
    base::Error::Fixed("pow: auxpow data on a non-auxpow block");
inline const base::Error ErrHashAboveTarget = base::Error::Fixed("pow: hash above target");
inline const base::Error ErrMergeMinedOnly =
    base::Error::Fixed("pow: this algo can only be merged-mined (auxpow)");

// Hashes header bytes with an algorithm and tells whether the hash is at most
// the target. Every proof-of-work check of the consensus code goes through
// powVerify; it is set before any thread starts and only read afterwards.
// Its default is the proof-of-work dispatch (pow::Verify).
using PowVerifyFn = base::Result<bool> (*)(int algo, base::ByteView header, const BigInt& target);
base::Result<bool> defaultPowVerify(int algo, base::ByteView header, const BigInt& target);
inline PowVerifyFn powVerify = defaultPowVerify;

// powVerify behind the proof memo: a pass remembered for these bytes, this
// algorithm and this target is answered without hashing. Passes are only
// remembered inside a PowPrecheckScope. sha256d is always hashed: its hash
// costs no more than the memo's key.
base::Result<bool> memoPowVerify(int algo, base::ByteView header, const BigInt& target);

// While one lives on a thread, the proof-of-work passes found on that thread
// are remembered in the proof memo.
class PowPrecheckScope {
 public:
  PowPrecheckScope();
  ~PowPrecheckScope();
  PowPrecheckScope(const PowPrecheckScope&) = delete;
  PowPrecheckScope& operator=(const PowPrecheckScope&) = delete;

 private:
  bool saved_;
};

// Checks, in order: the algorithm id, that the algorithm exists on this
// network, the merged-mining proof when the header's flag is set, no proof
// without the flag, then the header's own hash for a directly mined
// algorithm; other algorithms may only be merge-mined.
base::Status CheckHeaderPow(const types::Header& header, const types::AuxPow* proof,
                            const Params& params);

}  // namespace quarlex::consensus
