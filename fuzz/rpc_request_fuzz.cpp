// Request decoding of the JSON-RPC server: the JSON facade's reader, checker,
// printer and compaction, and the envelope decoding of single requests,
// batches and parameter lists.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/json/json.h"
#include "node/rpc/envelope/envelope.h"

namespace {

using namespace quarlex;

void DecodeOne(const json::Value& v) {
  auto rq = rpc::decodeRequest(v);
  if (!rq) return;
  if (rq->id != nullptr && !json::Valid(json::Compact(rq->id->Raw()))) __builtin_trap();
  auto params = rpc::splitParams(rq->params);
  if (params) {
    for (const std::string& p : *params) {
      if (!json::Valid(p)) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::Parse(text);
  if (json::Valid(text) != doc.has_value()) __builtin_trap();
  auto pretty = json::Indent(text);
  if (pretty.has_value() != doc.has_value()) __builtin_trap();
  if (!doc) return 0;
  if (!json::Valid(*pretty)) __builtin_trap();
  if (!json::Valid(json::Compact(doc->Source()))) __builtin_trap();
  const json::Value& r = doc->Root();
  if (r.IsArray()) {
    for (const auto& el : r.Items()) DecodeOne(el);
  } else {
    DecodeOne(r);
  }
  return 0;
}
