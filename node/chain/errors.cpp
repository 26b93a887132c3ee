#include "node/chain/errors.h"

#include <charconv>
#include <string>
#include <string_view>

namespace quarlex::chain {

// base::Error carries only a message and a cause, so a rule error is two
// nodes: the outer one with err's text, then a carrier node whose message
// holds the score behind a marker that formatted texts never contain, whose
// cause is err. Is() walks through both.
namespace {
constexpr std::string_view kMarker =
    "\x1f"
    "chain-rule-ban\x1f";
}  // namespace

base::Error RuleError(const base::Error& err, int64_t ban) {
  std::string carrier(kMarker);
  carrier += std::to_string(ban);
  return base::Error::Wrap(err.Message(), base::Error::Wrap(std::move(carrier), err));
}

std::optional<int64_t> RuleBan(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Unwrap()) {
    const std::string& m = e->Message();
    if (!m.starts_with(kMarker) || e->Unwrap() == nullptr) continue;
    int64_t ban = 0;
    const char* first = m.data() + kMarker.size();
    const char* last = m.data() + m.size();
    auto [p, ec] = std::from_chars(first, last, ban);
    if (ec == std::errc() && p == last) return ban;
  }
  return std::nullopt;
}

int64_t BanScore(const base::Error& err) {
  if (auto ban = RuleBan(err)) return *ban;
  if (err.Is(ErrKnownInvalid)) return 100;
  return 0;
}

}  // namespace quarlex::chain
