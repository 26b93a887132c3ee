#include "pow/x11/x11.h"

#include <algorithm>

#include "pow/groestl/groestl.h"
#include "pow/x11/blake/blake.h"
#include "pow/x11/bmw/bmw.h"
#include "pow/x11/cubehash/cubehash.h"
#include "pow/x11/echo/echo.h"
#include "pow/x11/jh/jh.h"
#include "pow/x11/keccak/keccak.h"
#include "pow/x11/luffa/luffa.h"
#include "pow/x11/shavite/shavite.h"
#include "pow/x11/simd/simd.h"
#include "pow/x11/skein/skein.h"

namespace quarlex::pow::x11 {
namespace {

// One step of the chain: a fresh record, one Write of the whole input, one
// Close into the 64-byte output.
template <class D>
inline void Step(std::span<const uint8_t> in, std::span<uint8_t, 64> out) {
  D d;
  d.Write(in);
  d.Close64(out);
}

}  // namespace

std::array<uint8_t, 32> Sum(std::span<const uint8_t> data) {
  // Two buffers serve in turn as input and output of the steps.
  std::array<uint8_t, 64> a, b;
  Step<blake::Digest>(data, a);
  Step<bmw::Digest>(a, b);
  Step<groestl::Digest>(b, a);
  Step<skein::Digest>(a, b);
  Step<jh::Digest>(b, a);
  Step<keccak::Digest>(a, b);
  Step<luffa::Digest>(b, a);
  Step<cubehash::Digest>(a, b);
  Step<shavite::Digest>(b, a);
  Step<simd::Digest>(a, b);
  Step<echo::Digest>(b, a);
  std::array<uint8_t, 32> out;
  std::copy_n(a.begin(), out.size(), out.begin());
  return out;
}

}  // namespace quarlex::pow::x11
