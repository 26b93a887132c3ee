// Parameter conversion of the JSON-RPC methods: the input is a params text,
// split as the server splits it; every element then goes through each
// converter (texts, integers, verbosity, amounts, algorithms, hashes,
// addresses). Each either converts or refuses with its coded error, and what
// it accepts agrees with the element.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "consensus/address.h"
#include "consensus/params.h"
#include "internal/base/strings.h"
#include "internal/json/json.h"
#include "node/rpc/envelope/envelope.h"
#include "node/rpc/forms.h"
#include "node/rpc/params.h"

namespace {

using quarlex::fuzztest::Check;
using namespace quarlex;

// The converter failed with one of the codes its callers may see.
void Coded(const base::Error& e, std::initializer_list<int64_t> codes) {
  auto r = rpc::asRPCError(e);
  Check(r.has_value(), "uncoded error");
  bool known = false;
  for (int64_t c : codes) known = known || r->Code == c;
  Check(known, "unexpected code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const consensus::Params regtest = consensus::RegTestParams();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The server hands on the params member of a request it parsed: always
  // one valid JSON value.
  if (!json::Valid(text)) return 0;
  auto params = rpc::splitParams(text);
  if (!params) return 0;
  for (size_t i = 0; i < params->size(); ++i) {
    const std::string& el = (*params)[i];
    Check(json::Valid(el), "element not JSON");
    auto doc = json::Parse(el);
    Check(doc.has_value(), "element does not parse");
    const json::Value& v = doc->Root();

    if (auto s = rpc::pString(*params, i)) {
      Check(v.IsString() || v.IsNull(), "text from a non-string");
      Check(*s == (v.IsNull() ? std::string() : v.Text()), "text changed");
    } else {
      Coded(s.error(), {-3});
    }
    if (auto n = rpc::pInt(*params, i)) {
      Check(v.IsNumber() || v.IsString(), "integer from a non-number");
      std::string_view t = v.Text();
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      int64_t want = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), want);
      Check(r.ec == std::errc() && r.ptr == t.data() + t.size() && want == *n, "integer differs from its text");
    } else {
      Coded(n.error(), {-3});
    }
    if (auto n = rpc::pVerbosity(*params, i, 7); !n) Coded(n.error(), {-3});
    if (auto a = rpc::pAmount(*params, i)) {
      Check(*a > 0 && *a <= 2102400000000000 + 99999999, "amount out of range");
    } else {
      Coded(a.error(), {-3});
    }
    std::string_view raw = base::TrimSpace(el);
    while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
    while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
    if (auto a = rpc::parseAmount(raw)) Check(*a >= 0 && *a <= 2102400099999999, "parsed amount out of range");
    if (auto g = rpc::parseAlgo(*params, i, 3)) {
      Check(*g >= 0 && *g < 8, "algorithm out of range");
    } else {
      Coded(g.error(), {-3, -8});
    }
    if (auto h = rpc::hashParam(*params, i)) {
      Check(v.IsString() && v.Text().size() == 64, "hash from another text");
    } else {
      Coded(h.error(), {-3, -8});
    }
    if (v.IsString()) {
      if (auto k = consensus::DecodeAddress(v.Text(), regtest)) {
        Check(consensus::EncodeAddress(*k, regtest) == v.Text(), "address does not encode back");
      }
    }
  }
  return 0;
}
