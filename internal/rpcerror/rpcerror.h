#pragma once
// The error value that the node's clients (explorer, desktop wallet) make of
// the node's JSON-RPC error object: its text is "rpc error <code>: <message>"
// and AsRPCError finds code and message again through any number of wrapping
// layers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarlex::rpcerror {

// The node's error object {"code", "message"}.
struct RPCError {
  int64_t Code = 0;
  std::string Message;
  std::string String() const;  // "rpc error %d: %s"
};

base::Error MakeRPCError(const RPCError& e);
base::Error MakeRPCError(int64_t code, std::string_view message);
// The node's error answer inside err, if any.
std::optional<RPCError> AsRPCError(const base::Error& err);

}  // namespace quarlex::rpcerror
