// Request decoding of the JSON-RPC server: the JSON facade's reader, printer
// and compaction, and the server's handling of single requests and batches
// (only the control methods run, which need no chain).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/json/json.h"
#include "node/rpc/server.h"

namespace {

using namespace quarlex;

bool Harmless(const json::Value& v) {
  if (!v.IsObject()) return true;
  const json::Value* m = v.FindFold("method");
  if (m == nullptr || !m->IsString()) return true;
  const std::string& n = m->Text();
  // Unknown names only reach "Method not found"; of the known ones only the
  // control methods run without a chain.
  if (n == "help" || n == "uptime" || n == "stop") return true;
  return std::find(rpc::kMethodNames.begin(), rpc::kMethodNames.end(), n) == rpc::kMethodNames.end();
}

rpc::Server& TheServer() {
  static std::unique_ptr<rpc::Server> s = [] {
    rpc::Config cfg;
    cfg.User = "u";
    cfg.Password = "p";
    return std::move(*rpc::Server::New(cfg, rpc::Backend{}));
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::Parse(text);
  if (json::Valid(text) != doc.has_value()) __builtin_trap();
  auto pretty = json::Indent(text);
  if (pretty.has_value() != doc.has_value()) __builtin_trap();
  if (!doc) {
    (void)TheServer().handleOne(text);
    return 0;
  }
  if (!json::Valid(json::Compact(doc->Source()))) __builtin_trap();
  const json::Value& r = doc->Root();
  bool ok = Harmless(r);
  if (r.IsArray()) {
    for (const auto& el : r.Items()) ok = ok && Harmless(el);
  }
  if (!ok) return 0;
  if (r.IsArray()) {
    for (const auto& el : r.Items()) (void)TheServer().handleValue(&el);
  } else {
    auto [reply, status] = TheServer().handleOne(text);
    auto out = reply.ToJSON();
    if (!out || !json::Valid(*out)) __builtin_trap();
  }
  return 0;
}
