#include "pow/x11/x11.h"

#include "internal/base/error.h"

namespace quarlex::pow::x11 {

std::array<uint8_t, 32> Sum(std::span<const uint8_t>) { base::Panic("x11: not built yet"); }

}  // namespace quarlex::pow::x11
