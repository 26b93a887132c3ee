#pragma once
// Helpers shared by every method handler: coded errors, parameter
// conversion, coin amounts, addresses and the wallet guard. Parameter
// positions in messages count from 1.
//
// Every p* function takes the parameter list and a 0-based index. The index
// must lie inside the list (check with argCount or the list's size first);
// an index beyond it throws std::out_of_range, which the server answers with
// -32603 "internal error".

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/json/json.h"
#include "node/rpc/server.h"

namespace quarlex::rpc {

// The error value that carries a JSON-RPC code; recognised through wrapping.
base::Error makeError(int64_t code, std::string message);
// The JSON-RPC error inside err (its outermost coded layer), if any.
std::optional<Error> asRPCError(const base::Error& err);

// newErr(code, format, args...): a coded error with a formatted message.
template <class... Args>
base::Error newErr(int64_t code, std::string_view fmt, const Args&... args) {
  return makeError(code, base::Sprintf(fmt, args...));
}

// The raw text of parameter i; throws std::out_of_range beyond the list.
const std::string& param(const Params& params, size_t i);

// -1 "wrong number of parameters; usage: %s" outside [min, max].
base::Status argCount(const Params& params, size_t min, size_t max, std::string_view usage);
// A JSON string (null gives ""); else -3 "parameter %d must be a string".
base::Result<std::string> pString(const Params& params, size_t i);
// A number, or a string holding one, read as a base-10 signed 64-bit integer
// (a leading sign allowed); -3 "parameter %d must be a number" for booleans,
// arrays and objects, -3 "parameter %d must be an integer" for fractions,
// exponents, null, white space and values out of range.
base::Result<int64_t> pInt(const Params& params, size_t i);
// Absent or null: def; true 1, false 0; anything else through pInt.
base::Result<int64_t> pVerbosity(const Params& params, size_t i, int64_t def);
// A coin amount given as a number or a quoted number; -3 "invalid amount",
// -3 "amount must be positive".
base::Result<int64_t> pAmount(const Params& params, size_t i);
// Coin text to base units: "bad amount", "too many decimals", "amount too
// large". Both parts of a decimal text are digits only.
base::Result<int64_t> parseAmount(std::string_view text);
// An address of this network to its key hash; -5 "Invalid Quarlex address: %v".
base::Result<std::array<uint8_t, 20>> decodeAddr(const Server& s, std::string_view text);
// -32601 "Method not found (wallet disabled)" when the node has no wallet.
base::Status requireWallet(const Server& s);

// A coin amount for a result: written as a number with exactly eight decimals.
inline json::Node Amount(int64_t units) { return json::Node::Amount(units); }

}  // namespace quarlex::rpc
