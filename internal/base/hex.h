#pragma once
#include <string>
#include <string_view>

#include "internal/base/bytes.h"

namespace quarlex::base {

// Lower-case hexadecimal of the bytes.
std::string HexEncode(ByteView data);
// Decodes hexadecimal of either case; fails on odd length or a non-hex digit.
Result<Bytes> HexDecode(std::string_view text);

}  // namespace quarlex::base
