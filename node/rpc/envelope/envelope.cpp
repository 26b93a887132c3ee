/*
 * Cuts JSON-RPC text into the pieces a call needs. A batch is split by a flat scan that hands out
 * each element's exact text. One parsed envelope yields its members as views, and its raw params
 * text is in the form that splitParams breaks into single parameter texts.
 */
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
  // A version text other than "2.0" is accepted and merely leaves v2 false.
  r.v2 = version && version->Text() == "2.0";
  if (method) r.method = method->Text();
  r.id = v.FindFold("id");
  if (const json::Value* p = v.FindFold("params")) r.params = p->Raw();
  return r;
}

base::Result<Params> splitParams(std::string_view text) {
  Params list;
  std::string_view p = base::TrimSpace(text);
  // The match is on exact text: "{ }" with a space inside is not taken as empty and goes on as one
  // parameter.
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

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool forEachBatchElement(std::string_view text, const std::function<void(std::string_view)>& fn) {
  // Checked whole first, so that the scan below may rely on well-formed
  // text: strings closed, brackets matched, one comma between elements.
  if (!json::Valid(text)) return false;
  size_t i = 0, n = text.size();
  while (i < n && IsJSONSpace(text[i])) ++i;
  if (i == n || text[i] != '[') return false;
  ++i;
  while (i < n && IsJSONSpace(text[i])) ++i;
  // Without this exit the loop below would hand fn one empty element for "[]".
  if (i < n && text[i] == ']') return true;
  while (i < n) {
    while (i < n && IsJSONSpace(text[i])) ++i;
    size_t start = i;
    int depth = 0;
    for (; i < n; ++i) {
      char c = text[i];
      if (c == '"') {
        for (++i; i < n && text[i] != '"'; ++i) {
          // Steps over the escaped character, so that \" does not end the string.
          if (text[i] == '\\') ++i;
        }
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        // A closing bracket at depth 0 is the batch's own. For [1,{"a":[2,3]}] the comma inside
        // the inner array is at depth 2, so fn gets 1 and then {"a":[2,3]}.
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    size_t end = i;
    while (end > start && IsJSONSpace(text[end - 1])) --end;
    fn(text.substr(start, end - start));
    if (i >= n || text[i] == ']') break;
    ++i;  // the comma
  }
  return true;
}

}  // namespace quarlex::rpc
