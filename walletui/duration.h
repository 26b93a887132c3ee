#pragma once
// Durations as people write them on the command line and as the wallet
// writes them in messages: "30m0s", "1h30m", "500ms".

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarlex::walletui {

// "1h2m3s": leading zero units left out, the seconds always present (60 s
// is "1m0s", 30 minutes "30m0s"); under a second "250ms"; zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// One or more numbers (decimals allowed), each with a unit: h, m, s, ms, us
// (or µs), ns; "0" alone is zero. "1h30m", "2.5s". Negative values refused.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace quarlex::walletui
