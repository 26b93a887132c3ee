#pragma once
// The proof-of-work check of a header on its own, without the chain: the
// header's own hash for directly mined algorithms, the merged-mining proof
// for merge-mined blocks.

#include <functional>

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

// (algorithm id, header bytes, target) -> whether the hash meets the target.
// A missing or negative target is an error.
using PowVerifyFunc =
    std::function<base::Result<bool>(int algo, base::ByteView data, const BigInt* target)>;

// The hash-and-compare behind every proof-of-work check of headers and
// merged-mining parents; pow::Verify unless replaced. Assigned only before
// any thread starts, read-only afterwards.
extern PowVerifyFunc powVerify;

// Whether the header carries acceptable proof of work: an algorithm this
// network knows, then either the merged-mining proof (flag set; proof may be
// null) or the header's own hash against its target (flag clear; proof must
// be null). Activation heights are not looked at here.
base::Status CheckHeaderPow(const types::Header& header, const types::AuxPow* proof,
                            const Params& params);

}  // namespace quarlex::consensus
