#pragma once
// Byte-building helpers shared by the Monero reader tests.

#include <initializer_list>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/hex.h"
#include "pow/randomx/monero.h"

namespace quarlex::pow::randomx::testutil {

inline base::Bytes H(std::string_view hex) { return *base::HexDecode(hex); }

inline base::Bytes Cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const base::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The Monero varint of v.
inline base::Bytes V(uint64_t v) {
  base::Bytes b;
  AppendVarint(b, v);
  return b;
}

}  // namespace quarlex::pow::randomx::testutil
