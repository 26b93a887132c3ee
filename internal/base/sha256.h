#pragma once
#include <array>
#include <cstdint>

#include "internal/base/bytes.h"

namespace quarlex::base {

using Digest32 = std::array<uint8_t, 32>;

Digest32 Sha256(ByteView data);
// SHA-256 applied twice.
Digest32 DoubleSha256(ByteView data);

// Incremental SHA-256 (no allocation).
class Sha256Ctx {
 public:
  Sha256Ctx();
  void Write(ByteView data);
  Digest32 Finish();

 private:
  alignas(8) unsigned char state_[128];
};

}  // namespace quarlex::base
