#include "pow/randomx/jit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "internal/base/hex.h"
#include "pow/randomx/superscalar.h"
#include "pow/randomx/test_support.h"

namespace quarlex::pow::randomx {
namespace {

using testing::Bytes;
using testing::CacheStore;

std::string Hex(const uint64_t item[8]) {
  uint8_t b[64];
  std::memcpy(b, item, 64);
  return base::HexEncode(b);
}

TEST(RandomXJit, SupportNeedsX86AndSse2) {
  struct Case {
    cpuFeatures f;
    bool want;
  };
  const Case cases[] = {
      {{.x86_64 = true, .sse2 = true}, true},
      {{.x86_64 = true, .sse2 = false}, false},
      {{.x86_64 = false, .sse2 = true}, false},
      {{.x86_64 = false, .sse2 = false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(jitSupported(c.f), c.want);
}

// A cache whose memory is all zero (untouched pages) and whose programs are
// given: the compiled item must equal the interpreted one for every
// operation, register pairing and immediate.
std::shared_ptr<cache> ZeroCache(const std::array<ssProgram, kCacheAccesses>& progs) {
  auto c = std::make_shared<cache>();
  c->mem.reset(static_cast<uint64_t*>(std::calloc(kCacheWords, sizeof(uint64_t))));
  c->progs = progs;
  return c;
}

TEST(RandomXJit, SuperscalarOperationsMatchTheInterpreter) {
  if (!jitAvailable()) GTEST_SKIP() << "no code generation on this machine";
  std::mt19937_64 rng(7);
  std::array<ssProgram, kCacheAccesses> progs;
  for (int p = 0; p < kCacheAccesses; ++p) {
    ssProgram& prog = progs[p];
    prog.addressReg = p;
    for (int i = 0; i < 400; ++i) {
      ssOp o;
      o.op = static_cast<uint8_t>(i % 10);
      o.dst = static_cast<uint8_t>(rng() % 8);
      // Every tenth pair uses one register as source and destination.
      o.src = (i / 10) % 10 == 0 ? o.dst : static_cast<uint8_t>(rng() % 8);
      switch (o.op) {
        case ssOp::kIaddRs:
          o.imm = rng() % 4;
          break;
        case ssOp::kIrorC:
          o.imm = 1 + rng() % 63;
          break;
        case ssOp::kIaddC:
        case ssOp::kIxorC:
          // Sign-extended 32-bit constants of both signs.
          o.imm = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rng())));
          break;
        case ssOp::kImulRcp:
          o.imm = reciprocal(static_cast<uint32_t>(rng() | 3) & 0x7FFFFFFF);
          break;
        default:
          break;
      }
      prog.ops.push_back(o);
    }
    prog.instrCount = static_cast<int>(prog.ops.size());
  }
  const auto c = ZeroCache(progs);
  auto code = itemCode::Compile(c->mem.get(), c->progs);
  ASSERT_TRUE(code) << code.error().Message();
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{12345}, kDatasetItemCount - 1}) {
    uint64_t want[8], got[8];
    initDatasetItem(*c, want, n);
    (*code)->item(got, n);
    EXPECT_EQ(Hex(got), Hex(want)) << "item " << n;
  }
}

TEST(RandomXJit, DatasetItemsOfRealCachesMatchTheInterpreter) {
  if (!jitAvailable()) GTEST_SKIP() << "no code generation on this machine";
  std::mt19937_64 rng(11);
  // Dataset item 0 of "test key 000" as published.
  const auto c0 = CacheStore::Get().Ours(Bytes("test key 000"));
  ASSERT_NE(c0->items, nullptr);
  uint64_t first[8];
  c0->items->item(first, 0);
  EXPECT_EQ(first[0], 0x680588a85ae222dbULL);
  for (const char* key : {"test key 000", "jit key"}) {
    const auto c = CacheStore::Get().Ours(Bytes(key));
    ASSERT_NE(c->items, nullptr);
    std::vector<uint64_t> numbers = {0, 1, kDatasetItemCount - 1};
    for (int i = 0; i < 200; ++i) numbers.push_back(rng() % kDatasetItemCount);
    for (uint64_t n : numbers) {
      uint64_t want[8], got[8];
      initDatasetItem(*c, want, n);
      c->items->item(got, n);
      ASSERT_EQ(Hex(got), Hex(want)) << key << " item " << n;
    }
  }
}

TEST(RandomXJit, NoItemCodeWithoutExecutableMemory) {
  internal::failExecMapsForTesting(true);
  const auto refused = itemCode::Compile(nullptr, {});
  internal::failExecMapsForTesting(false);
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace quarlex::pow::randomx
