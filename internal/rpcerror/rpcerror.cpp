/*
 * Carries an RPC error's code and message through the general error type: MakeRPCError wraps the
 * marker error with a text and the code, and AsRPCError walks the chain to find that layer and
 * split it up again.
 */
#include "internal/rpcerror/rpcerror.h"

#include "internal/base/format.h"

namespace quarlex::rpcerror {

namespace {
// Marks the layer of a node error; its code rides on that layer.
const base::Error kRPCErrorMark = base::Error::Fixed("rpc error");
}  // namespace

std::string RPCError::String() const { return base::Sprintf("rpc error %d: %s", Code, Message); }

base::Error MakeRPCError(const RPCError& e) {
  return base::Error::WrapWithCode(e.String(), kRPCErrorMark, e.Code);
}

base::Error MakeRPCError(int64_t code, std::string_view message) {
  return MakeRPCError(RPCError{code, std::string(message)});
}

std::optional<RPCError> AsRPCError(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Unwrap()) {
    const base::Error* cause = e->Unwrap();
    // The first layer directly above the marker that has a code wins; codes on other layers are
    // ignored.
    if (cause != nullptr && *cause == kRPCErrorMark && e->Code()) {
      RPCError r;
      r.Code = *e->Code();
      std::string prefix = base::Sprintf("rpc error %d: ", r.Code);
      const std::string& m = e->Message();
      r.Message = m.starts_with(prefix) ? m.substr(prefix.size()) : m;
      return r;
    }
  }
  return std::nullopt;
}

}  // namespace quarlex::rpcerror
