#include "pow/x11/echo/echo.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>

#include "pow/x11/echo/compress.h"
#include "pow/x11/internal/aesr/aesr.h"
#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::echo {
namespace {

namespace dt = digesttest;

TEST(Echo, KnownAnswers) {
  dt::CheckVectors<Digest>("testdata/echo512.json");
  dt::CheckVectors<Digest>("testdata/echo512_extra.json");
}

// Where the processor has AES instructions the test above ran on them; these
// known answers take the table rounds.
TEST(Echo, KnownAnswersOnTables) {
  aesr::ScopedTablesOnly tables;
  ASSERT_FALSE(aesr::UseHardware());
  dt::CheckVectors<Digest>("testdata/echo512.json");
  dt::CheckVectors<Digest>("testdata/echo512_extra.json");
}

TEST(Echo, HardwareAesMatchesTables) {
  if (!aesr::CpuHasAes()) GTEST_SKIP() << "CPU without AES instructions";
  dt::CheckPathsAgree<Digest>([](bool tables) { aesr::SetTablesOnly(tables); }, 20261221);
  EXPECT_TRUE(aesr::UseHardware());
}

// The compressions themselves, with counters whose high words are set or
// carry between words: messages of test size leave those words zero.
TEST(Echo, CompressionsAgree) {
  if (!aesr::CpuHasAes()) GTEST_SKIP() << "CPU without AES instructions";
  using Chain = std::array<uint64_t, 16>;
  dt::CheckCompressionsAgree<Chain>(
      7,
      [](Chain& c, const uint8_t* b, const std::array<uint32_t, 4>& n) {
        internal::CompressTables(c, b, n);
      },
      [](Chain& c, const uint8_t* b, const std::array<uint32_t, 4>& n) {
        internal::CompressAesNi(c, b, n);
      });
}

TEST(Echo, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

TEST(Echo, ShortDestination) { dt::CheckShortDestination<Digest>("Echo"); }

TEST(Echo, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(Echo, CopyForks) { dt::CheckCopyForks<Digest>(); }

TEST(Echo, ExtraBits) { dt::CheckExtraBits<Digest>("Echo"); }

}  // namespace
}  // namespace quarlex::pow::x11::echo
