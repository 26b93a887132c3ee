#include "node/rpc/envelope/envelope.h"

#include "internal/base/strings.h"

namespace quarlex::rpc {

std::optional<Request> decodeRequest(const json::Value& v) {
  if (v.IsNull()) return Request{};
  if (!v.IsObject()) return std::nullopt;
  const json::Value* version = v.FindFold("jsonrpc");
  const json::Value* method = v.FindFold("method");
  if ((version && !version->IsString()) || (method && !method->IsString())) return std::nullopt;
  Request r;
  r.v2 = version && version->Text() == "2.0";
  if (method) r.method = method->Text();
  r.id = v.FindFold("id");
  if (const json::Value* p = v.FindFold("params")) r.params = p->Raw();
  return r;
}

base::Result<Params> splitParams(std::string_view text) {
  Params list;
  std::string_view p = base::TrimSpace(text);
  if (p.empty() || p == "null" || p == "{}") return list;
  if (p.front() == '{') {
    list.emplace_back(p);
    return list;
  }
  auto doc = json::Parse(p);
  if (!doc || !doc->Root().IsArray()) return base::Fail("Params must be an array or object");
  for (const json::Value& el : doc->Root().Items()) list.emplace_back(el.Raw());
  return list;
}

}  // namespace quarlex::rpc
