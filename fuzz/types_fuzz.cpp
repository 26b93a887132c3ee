// Decodes the input as a transaction and as a block. Whatever decodes must
// re-serialise into bytes that decode to an equal value and serialise to the
// same bytes again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_util.h"
#include "core/types/block.h"
#include "core/types/tx.h"

namespace {

using quarlex::fuzztest::Check;
using quarlex::base::Bytes;
using quarlex::base::Reader;

template <class T, class Decode>
void RoundTrip(const uint8_t* data, size_t size, Decode decode, const char* what) {
  Reader r({data, size});
  auto v = decode(r);
  if (!v) return;
  Check(r.Pos() <= size, what);
  Bytes once = v->Bytes();
  Reader again(once);
  auto back = decode(again);
  Check(back.has_value(), what);
  Check(again.Empty(), what);
  // A flagged block without a proof decodes with an empty one; every decoded
  // flagged block holds a proof, so the values compare equal.
  Check(*back == *v, what);
  Check(back->Bytes() == once, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RoundTrip<quarlex::types::Tx>(
      data, size, [](Reader& r) { return quarlex::types::DeserializeTx(r); }, "tx");
  RoundTrip<quarlex::types::Block>(
      data, size, [](Reader& r) { return quarlex::types::DeserializeBlock(r); }, "block");
  return 0;
}
