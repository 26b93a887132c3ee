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

TEST(Shavite, KnownAnswers) {
  dt::CheckVectors<Digest>("testdata/shavite512.json");
  dt::CheckVectors<Digest>("testdata/shavite512_extra.json");
}

// Where the processor has AES instructions the test above ran on them; these
// known answers take the table rounds.
TEST(Shavite, KnownAnswersOnTables) {
  aesr::ScopedTablesOnly tables;
  ASSERT_FALSE(aesr::UseHardware());
  dt::CheckVectors<Digest>("testdata/shavite512.json");
  dt::CheckVectors<Digest>("testdata/shavite512_extra.json");
}

TEST(Shavite, HardwareAesMatchesTables) {
  if (!aesr::CpuHasAes()) GTEST_SKIP() << "CPU without AES instructions";
  dt::CheckPathsAgree<Digest>([](bool tables) { aesr::SetTablesOnly(tables); }, 20261222);
  EXPECT_TRUE(aesr::UseHardware());
}

// The compressions themselves, with counters whose high words are set or
// carry between words: messages of test size leave those words zero.
TEST(Shavite, CompressionsAgree) {
  if (!aesr::CpuHasAes()) GTEST_SKIP() << "CPU without AES instructions";
  using Chain = std::array<uint32_t, 16>;
  dt::CheckCompressionsAgree<Chain>(
      8,
      [](Chain& c, const uint8_t* b, const std::array<uint32_t, 4>& n) {
        internal::CompressTables(c, b, n);
      },
      [](Chain& c, const uint8_t* b, const std::array<uint32_t, 4>& n) {
        internal::CompressAesNi(c, b, n);
      });
}

TEST(Shavite, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

TEST(Shavite, ShortDestination) { dt::CheckShortDestination<Digest>("Shavite"); }

TEST(Shavite, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(Shavite, CopyForks) { dt::CheckCopyForks<Digest>(); }

TEST(Shavite, ExtraBits) { dt::CheckExtraBits<Digest>("Shavite"); }

}  // namespace
}  // namespace quarlex::pow::x11::shavite
