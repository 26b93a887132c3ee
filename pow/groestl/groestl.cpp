#include "pow/groestl/groestl.h"

#include "internal/base/error.h"

namespace quarlex::pow::groestl {

std::array<uint8_t, 32> GroestlcoinHash(std::span<const uint8_t>) {
  base::Panic("groestl: not built yet");
}

}  // namespace quarlex::pow::groestl
