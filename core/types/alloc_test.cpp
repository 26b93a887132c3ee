// Forged counts and lengths must not make the decoders allocate ahead of the
// data. The global allocator is replaced to record the largest single request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/types/auxpow.h"
#include "core/types/block.h"
#include "core/types/tx.h"
#include "core/types/varint.h"

namespace {
std::atomic<bool> tracking{false};
std::atomic<size_t> largest{0};
}  // namespace

void* operator new(size_t n) {
  if (tracking.load(std::memory_order_relaxed)) {
    size_t cur = largest.load(std::memory_order_relaxed);
    while (n > cur && !largest.compare_exchange_weak(cur, n)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quarlex::types {
namespace {

// Largest allocation made while decoding `data` with `decode`, which must fail.
template <class F>
size_t LargestAllocation(const base::Bytes& data, F decode) {
  base::Reader r(data);
  largest = 0;
  tracking = true;
  bool ok = decode(r);
  tracking = false;
  EXPECT_FALSE(ok);
  return largest;
}

constexpr size_t kBound = 100 * 1024;

TEST(AllocationTest, ForgedTxCountsReserveLittle) {
  base::Writer in;
  in.WriteI32(1);
  WriteVarInt(in, MaxTxInputs);
  in.WriteBytes(base::Bytes(100, 0));
  EXPECT_LT(
      LargestAllocation(in.Data(), [](base::Reader& r) { return DeserializeTx(r).has_value(); }),
      kBound);

  base::Writer out;
  out.WriteI32(1);
  WriteVarInt(out, 0);
  WriteVarInt(out, MaxTxOutputs);
  out.WriteBytes(base::Bytes(100, 0));
  EXPECT_LT(
      LargestAllocation(out.Data(), [](base::Reader& r) { return DeserializeTx(r).has_value(); }),
      kBound);
}

TEST(AllocationTest, ForgedBlockCountReservesLittle) {
  base::Writer w;
  Header{}.Serialize(w);
  WriteVarInt(w, MaxBlockTxs);
  w.WriteBytes(base::Bytes(100, 0));
  EXPECT_LT(
      LargestAllocation(w.Data(), [](base::Reader& r) { return DeserializeBlock(r).has_value(); }),
      kBound);
}

TEST(AllocationTest, ForgedVarBytesLengthReservesLittle) {
  base::Writer w;
  WriteVarInt(w, MaxVarBytesLen);
  w.WriteBytes(base::Bytes(10, 0));
  EXPECT_LT(
      LargestAllocation(w.Data(), [](base::Reader& r) { return ReadVarBytes(r).has_value(); }),
      kBound);

  // A coinbase script inside a proof: the same bound holds through the layers.
  base::Writer aux;
  WriteVarInt(aux, MaxVarBytesLen);
  aux.WriteBytes(base::Bytes(70000, 0));
  EXPECT_LT(LargestAllocation(aux.Data(),
                              [](base::Reader& r) { return DeserializeAuxPow(r).has_value(); }),
            2 * kBound);
}

}  // namespace
}  // namespace quarlex::types
