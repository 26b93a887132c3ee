/*
 * Runs the SIMD-512 digest through the shared digest checks, comparing it with stored vectors and
 * exercising its write, close and copy behaviour.
 */
#include "pow/x11/simd/simd.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::simd {
namespace {

namespace dt = digesttest;

TEST(Simd, KnownAnswers) { dt::CheckVectors<Digest>("testdata/simd512.json"); }

// Messages of many blocks (1000 to 4097 bytes): counters past the first block.
TEST(Simd, LongMessages) { dt::CheckVectors<Digest>("testdata/simd512_long.json"); }

TEST(Simd, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

TEST(Simd, ShortDestination) { dt::CheckShortDestination<Digest>("Simd"); }

TEST(Simd, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(Simd, CopyForks) { dt::CheckCopyForks<Digest>(); }

// Extra bits force a padded block even when the buffer is empty: 3 bits alone take two
// compressions, the last over a length of 3.
TEST(Simd, ExtraBits) { dt::CheckExtraBits<Digest>("Simd"); }

}  // namespace
}  // namespace quarlex::pow::x11::simd
