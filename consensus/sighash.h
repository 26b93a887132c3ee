#pragma once
// The legacy signature digest (SIGHASH_ALL only).

#include <cstdint>

#include "core/types/hash.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

inline constexpr uint32_t SigHashAll = 1;

// The digest of tx for input `index` with `subScript` (code separators
// removed) in that input's place, every other scriptSig empty and hashType
// appended. An index outside the inputs gives the value one (01 00 .. 00):
// callers check the index first.
types::Hash signatureHash(const types::Tx& tx, int64_t index, base::ByteView subScript,
                          uint32_t hashType);

// signatureHash with SIGHASH_ALL; an index outside the inputs is refused with
// ErrInputIndex rather than producing the constant digest.
base::Result<types::Hash> SignatureHash(const types::Tx& tx, int64_t index,
                                        base::ByteView prevScript);

}  // namespace quarlex::consensus
