#include "pow/x11/shavite/shavite.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "pow/x11/internal/aesr/aesr.h"
#include "pow/x11/internal/digesttest/digesttest.h"
#include "pow/x11/shavite/compress.h"

namespace quarlex::pow::x11::shavite {
namespace {

namespace dt = digesttest;

// The table rounds in effect for the life of the object.
class TablesOnly {
 public:
  TablesOnly() { aesr::SetTablesOnly(true); }
  ~TablesOnly() { aesr::SetTablesOnly(false); }
};

TEST(Shavite, KnownAnswers) {
  dt::CheckVectors<Digest>("testdata/shavite512.json");
  dt::CheckVectors<Digest>("testdata/shavite512_extra.json");
}

// Where the processor has AES instructions the test above ran on them; these
// known answers take the table rounds.
TEST(Shavite, KnownAnswersOnTables) {
  TablesOnly tables;
  ASSERT_FALSE(aesr::UseHardware());
  dt::CheckVectors<Digest>("testdata/shavite512.json");
  dt::CheckVectors<Digest>("testdata/shavite512_extra.json");
}

TEST(Shavite, HardwareAesMatchesTables) {
  if (!aesr::CpuHasAes()) GTEST_SKIP() << "CPU without AES instructions";
  dt::CheckPathsAgree<Digest>([](bool tables) { aesr::SetTablesOnly(tables); }, 20261222);
  EXPECT_TRUE(aesr::UseHardware());
}

// The compressions themselves on random chaining values and blocks, with
// counters of every size, including ones whose high words are set and ones
// that carry between words: messages of test size leave those words zero.
TEST(Shavite, CompressionsAgree) {
  if (!aesr::CpuHasAes()) GTEST_SKIP() << "CPU without AES instructions";
  std::mt19937_64 rng(8);
  const std::array<uint32_t, 4> counters[] = {
      {0, 0, 0, 0},
      {1024, 0, 0, 0},
      {0xffffff80, 0, 0, 0},
      {0xffffff5f, 0xffffffff, 0, 0},
      {0xffffff60, 0xffffffff, 0, 0},
      {0xffffff80, 0xffffffff, 0, 0},
      {0xffffff80, 0xffffffff, 0xffffffff, 0xffffffff},
      {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210},
  };
  for (int trial = 0; trial < 200; trial++) {
    std::array<uint32_t, 16> chain;
    for (auto& w : chain) w = static_cast<typename std::array<uint32_t, 16>::value_type>(rng());
    std::array<uint8_t, 128> block;
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    std::array<uint32_t, 4> counter = counters[trial % std::size(counters)];
    if (trial >= 100) {
      for (auto& w : counter) w = static_cast<uint32_t>(rng());
    }
    auto tables = chain, hardware = chain;
    internal::CompressTables(tables, block.data(), counter);
    internal::CompressAesNi(hardware, block.data(), counter);
    ASSERT_EQ(tables, hardware) << "trial " << trial;
  }
}

TEST(Shavite, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

TEST(Shavite, ShortDestination) { dt::CheckShortDestination<Digest>("Shavite"); }

TEST(Shavite, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(Shavite, CopyForks) { dt::CheckCopyForks<Digest>(); }

TEST(Shavite, ExtraBits) { dt::CheckExtraBits<Digest>("Shavite"); }

}  // namespace
}  // namespace quarlex::pow::x11::shavite
