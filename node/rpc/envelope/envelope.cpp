#include "node/rpc/envelope/envelope.h"

namespace quarlex::rpc {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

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
  std::string_view p = TrimSpace(text);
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
