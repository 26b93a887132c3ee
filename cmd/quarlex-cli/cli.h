#pragma once
// quarlex-cli: one JSON-RPC 1.0 call to a running quarlexd, its answer
// printed. The steps are split out so that tests can check each of them.

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarlex::cli {

// The longest -stdin line taken (the node's request body limit).
inline constexpr size_t kMaxStdinLine = 67'108'864;

// One command-line argument as a JSON parameter: an argument that is exactly
// one valid JSON value and not exactly 64 bytes long goes in as that value
// (compacted, literals unchanged); any other argument becomes a JSON string.
std::string ParamJSON(std::string_view arg);

// The request body: {"id":"quarlex-cli","jsonrpc":"1.0","method":…,"params":[…]}.
std::string RequestBody(std::string_view method, const std::vector<std::string>& params);

// The cookie's user and password: the content trimmed of white space, split
// at the first ':' (no colon: all of it is the user).
std::pair<std::string, std::string> SplitCookie(std::string_view content);

// Appends the lines of `in` to `args` (line ends dropped, a final "\r" too);
// fails on a line longer than kMaxStdinLine (maxLine for tests).
base::Status ReadStdinLines(std::istream& in, std::vector<std::string>& args, size_t maxLine = kMaxStdinLine);

struct Outcome {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Turns an HTTP answer into what the program prints and its exit status.
Outcome Answer(int httpStatus, std::string_view body);

// The whole program after the program name; `in` is standard input.
Outcome Run(const std::vector<std::string>& args, std::istream& in);

}  // namespace quarlex::cli
