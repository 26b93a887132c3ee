#pragma once
// The outcomes of block processing that callers tell apart by identity, and
// the rule errors that carry a misbehaviour score for the block's sender.

#include <cstdint>
#include <optional>

#include "internal/base/error.h"

namespace quarlex::chain {

inline const base::Error ErrDuplicateBlock = base::Error::Fixed("duplicate block");
inline const base::Error ErrOrphanBlock = base::Error::Fixed("orphan block (unknown parent)");
inline const base::Error ErrKnownInvalid = base::Error::Fixed("block is known to be invalid");
inline const base::Error ErrRandomXDeferred = base::Error::Fixed(
    "randomx: side-branch block with an unknown seed key deferred (cache build rate limit)");
// ProcessBlock after Close.
inline const base::Error ErrClosed = base::Error::Fixed("chain: closed");
// ProcessBlock from inside a chain listener, which would wait for its own
// delivery forever.
inline const base::Error ErrReentrant =
    base::Error::Fixed("chain: ProcessBlock called from a chain listener");

// A block rejected for breaking a rule: the returned error's text is err's
// text and Is() finds every fixed error inside err. `ban` is the score the
// sender earns.
base::Error RuleError(const base::Error& err, int64_t ban);
// The score of the outermost rule error in err's wrap chain, if any.
std::optional<int64_t> RuleBan(const base::Error& err);

// The misbehaviour score of an error from ProcessBlock: the score of the first
// rule error found by unwrapping; else 100 for ErrKnownInvalid; else 0.
int64_t BanScore(const base::Error& err);

}  // namespace quarlex::chain
