#pragma once
// Decoding of JSON-RPC request envelopes, apart from the server so that it
// can be fuzzed without a chain: the members of one request and the forms of
// its parameters.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace quarlex::rpc {

// The raw JSON text of each parameter, in order.
using Params = std::vector<std::string>;

// One decoded request. Views point into the parsed document.
struct Request {
  bool v2 = false;              // "jsonrpc" is exactly "2.0"
  std::string_view method;      // empty when missing
  const json::Value* id = nullptr;  // nullptr when missing or null
  std::string_view params;      // raw text; empty when missing or null
};

// Members matched without regard to case (a null member counts as absent,
// the last one wins). Nothing for a value other than an object or null, or a
// non-text "method" or "jsonrpc" (the caller answers -32700). null decodes
// into an empty request.
std::optional<Request> decodeRequest(const json::Value& v);

// The parameter list of a params text: nothing, null or exactly "{}" give an
// empty list; another object is passed whole as the one parameter; an array
// gives its elements. Anything else fails with "Params must be an array or
// object".
base::Result<Params> splitParams(std::string_view text);

// Walks a batch without building its tree: when `text` is exactly one valid
// JSON array (white space around it allowed), calls `fn` with the exact text
// of each element in order and returns true; otherwise calls nothing and
// returns false.
bool forEachBatchElement(std::string_view text, const std::function<void(std::string_view)>& fn);

}  // namespace quarlex::rpc
