// Parameter conversion, coded errors and amounts shared by the handlers.

#include "node/rpc/params.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "consensus/address.h"
#include "internal/base/strings.h"

namespace quarlex::rpc {

namespace {

// Marks the layer of an error that carries a JSON-RPC code.
const base::Error kCoded = base::Error::Fixed("rpc: coded error");

// True for empty text too: parseAmount relies on that for ".5" and "1.", while ParseInt64 tests
// for emptiness itself.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Base-10 signed 64-bit integer, an optional leading sign, nothing else.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !AllDigits(s)) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative range reaches one further than the positive: 9223372036854775808 is allowed
    // here and refused below.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Negated as unsigned, where wrapping is defined: 9223372036854775808 keeps its bits and
    // converts to INT64_MIN, while negating that value as int64_t would overflow.
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

// kCoded as the direct cause is the mark asRPCError looks for; the " (code N)" ending shows in
// plain messages and is cut off again there.
base::Error makeError(int64_t code, std::string message) {
  return base::Error::WrapWithCode(base::Sprintf("%s (code %d)", message, code), kCoded, code);
}

std::optional<Error> asRPCError(const base::Error& err) {
  // A layer counts when its direct cause is kCoded, so wrapping without a code around it is passed
  // over.
  for (const base::Error* e = &err; e != nullptr; e = e->Unwrap()) {
    const base::Error* cause = e->Unwrap();
    if (cause == nullptr || !(*cause == kCoded)) continue;
    auto code = e->Code();
    if (!code) continue;
    std::string msg = e->Message();
    std::string suffix = base::Sprintf(" (code %d)", *code);
    if (msg.size() >= suffix.size() && msg.compare(msg.size() - suffix.size(), suffix.size(), suffix) == 0) {
      msg.resize(msg.size() - suffix.size());
    }
    return Error{*code, std::move(msg)};
  }
  return std::nullopt;
}

const std::string& param(const Params& params, size_t i) {
  if (i >= params.size()) {
    throw std::out_of_range(base::Sprintf("parameter index %d beyond the %d given", static_cast<int64_t>(i),
                                          static_cast<int64_t>(params.size())));
  }
  return params[i];
}

base::Status argCount(const Params& params, size_t min, size_t max, std::string_view usage) {
  if (params.size() < min || params.size() > max) {
    return base::Fail(newErr(-1, "wrong number of parameters; usage: %s", usage));
  }
  return base::Ok();
}

base::Result<std::string> pString(const Params& params, size_t i) {
  auto doc = json::Parse(param(params, i));
  if (doc && doc->Root().IsString()) return doc->Root().Text();
  if (doc && doc->Root().IsNull()) return std::string();
  return base::Fail(newErr(-3, "parameter %d must be a string", static_cast<int64_t>(i + 1)));
}

base::Result<int64_t> pInt(const Params& params, size_t i) {
  auto doc = json::Parse(param(params, i));
  std::string_view text;
  if (doc && (doc->Root().IsNumber() || doc->Root().IsString())) {
    text = doc->Root().Text();
  } else if (doc && doc->Root().IsNull()) {
    // Null goes on as empty text, which ParseInt64 refuses, so it is answered with "must be an
    // integer" and not "must be a number".
    text = {};
  } else {
    return base::Fail(newErr(-3, "parameter %d must be a number", static_cast<int64_t>(i + 1)));
  }
  auto v = ParseInt64(text);
  if (!v) return base::Fail(newErr(-3, "parameter %d must be an integer", static_cast<int64_t>(i + 1)));
  return *v;
}

base::Result<int64_t> pVerbosity(const Params& params, size_t i, int64_t def) {
  if (i >= params.size()) return def;
  auto doc = json::Parse(params[i]);
  if (doc && doc->Root().IsNull()) return def;
  if (doc && doc->Root().IsBool()) return doc->Root().Bool() ? 1 : 0;
  return pInt(params, i);
}

base::Result<int64_t> parseAmount(std::string_view text) {
  if (text.empty() || text.front() == '-') return base::Fail("bad amount");
  if (text.find_first_of("eE") != std::string_view::npos) {
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The ptr check refuses leftovers: for "1e" the number ends before the e. Values above
    // 21024000 fail here as "bad amount", unlike in the decimal branch.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v) || v < 0 ||
        v > 21024000.0) {
      return base::Fail("bad amount");
    }
    // Rounded, since a product such as 1e-8 * 1e8 need not come out as a whole number in binary
    // floating point.
    return static_cast<int64_t>(std::round(v * 1e8));
  }
  std::string_view whole = text, frac;
  if (size_t dot = text.find('.'); dot != std::string_view::npos) {
    whole = text.substr(0, dot);
    frac = text.substr(dot + 1);
  }
  if (frac.size() > 8) return base::Fail("too many decimals");
  // Digits only: a sign in either part would turn "1.-5" or "+1" into a payment.
  if (!AllDigits(frac) || !AllDigits(whole)) return base::Fail("bad amount");
  int64_t f = 0;
  // Fills the fraction up to eight places: "5" becomes 50000000 and an empty one 0.
  for (size_t k = 0; k < 8; ++k) f = f * 10 + (k < frac.size() ? frac[k] - '0' : 0);
  int64_t w = 0;
  if (!whole.empty()) {
    auto v = ParseInt64(whole);
    // Digits beyond the int64 range, such as 99999999999999999999, end here and so give "bad
    // amount", not "amount too large".
    if (!v) return base::Fail("bad amount");
    w = *v;
  }
  // The limit is on the whole part, so 21024000.99999999 passes and gives 2102400099999999; it
  // also keeps the product below far inside int64.
  if (w >= 21024001) return base::Fail("amount too large");
  return w * 100000000 + f;
}

base::Result<int64_t> pAmount(const Params& params, size_t i) {
  // Works on the raw JSON text, so 0.1 and "0.1" end up as the same characters and a plain decimal
  // does not go through a double.
  std::string_view t = base::TrimSpace(param(params, i));
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  auto v = parseAmount(t);
  if (!v) return base::Fail(newErr(-3, "invalid amount"));
  // Minus signs were refused by parseAmount, so this catches zero, including amounts rounded to
  // it: 1e-9 is 0.1 units and becomes 0.
  if (*v <= 0) return base::Fail(newErr(-3, "amount must be positive"));
  return *v;
}

base::Result<std::array<uint8_t, 20>> decodeAddr(const Server& s, std::string_view text) {
  // The backend's Params must be set: they decide which network's addresses are accepted.
  auto r = consensus::DecodeAddress(text, *s.backend().Params);
  if (!r) return base::Fail(newErr(-5, "Invalid Quarlex address: %s", r.error().Message()));
  return *r;
}

base::Status requireWallet(const Server& s) {
  if (s.backend().Wallet == nullptr) return base::Fail(newErr(-32601, "Method not found (wallet disabled)"));
  return base::Ok();
}

}  // namespace quarlex::rpc
