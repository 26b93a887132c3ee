// The control methods: stop, help and uptime.

#include <thread>

#include "node/rpc/methods.h"
#include "node/rpc/params.h"

namespace quarlex::rpc {

namespace {

// Answers three methods that concern the node rather than the chain, and enters them in the method
// table with their help texts. Help reads those texts back through the server, so a method added
// to the table shows up there without further work.
base::Result<json::Node> stopMethod(Server& s, const Params&) {
  // The answer goes out before the node stops.
  s.ShutdownSoon(100ms);
  return json::Node::String("Quarlex server stopping");
}

base::Result<json::Node> helpMethod(Server& s, const Params& params) {
  if (!params.empty()) {
    auto name = pString(params, 0);
    if (!name) return base::Fail(name.error());
    const Method* m = s.Methods().Find(*name);
    // An unknown command is answered with a normal result, not an RPC error.
    if (m == nullptr) return json::Node::String("help: unknown command: " + *name);
    return json::Node::String(m->Help.empty() ? *name : m->Help);
  }
  std::string out = "Quarlex (QLX) RPC commands:";
  for (const std::string& n : s.MethodNames()) {
    const Method* m = s.Methods().Find(n);
    out.push_back('\n');
    out += m->Help.empty() ? n : m->Help;
  }
  return json::Node::String(std::move(out));
}

base::Result<json::Node> uptimeMethod(Server& s, const Params&) {
  // The steady clock keeps the uptime right when the system time is changed; fractions of a second
  // are cut off.
  auto d = std::chrono::steady_clock::now() - s.backend().Started;
  return json::Node::Int(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

void registerControlMethods(MethodTable& t) {
  t.Add("stop", "stop: shut quarlexd down", stopMethod);
  t.Add("help", "help [command]", helpMethod);
  t.Add("uptime", "uptime: seconds since start", uptimeMethod);
}

}  // namespace quarlex::rpc
