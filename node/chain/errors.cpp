#include "node/chain/errors.h"

namespace quarlex::chain {

// A rule error is one layer over err with err's own text and the score
// attached, so Is() still finds every fixed error inside err.
base::Error RuleError(const base::Error& err, int64_t ban) {
  return base::Error::WrapWithCode(err.Message(), err, ban);
}

std::optional<int64_t> RuleBan(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Unwrap()) {
    if (auto ban = e->Code()) return ban;
  }
  return std::nullopt;
}

int64_t BanScore(const base::Error& err) {
  if (auto ban = RuleBan(err)) return *ban;
  if (err.Is(ErrKnownInvalid)) return 100;
  return 0;
}

}  // namespace quarlex::chain
