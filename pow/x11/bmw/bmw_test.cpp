#include "pow/x11/bmw/bmw.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::bmw {
namespace {

namespace dt = digesttest;

// The table covers tails of 119 bytes (padding in the block) and 120 to 127
// bytes (the length takes a further block).
TEST(Bmw, KnownAnswers) { dt::CheckVectors<Digest>("testdata/bmw512.json"); }

// Messages of many blocks (1000 to 4097 bytes): counters past the first block.
TEST(Bmw, LongMessages) { dt::CheckVectors<Digest>("testdata/bmw512_long.json"); }

TEST(Bmw, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

TEST(Bmw, ShortDestination) { dt::CheckShortDestination<Digest>("Bmw"); }

TEST(Bmw, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(Bmw, CopyForks) { dt::CheckCopyForks<Digest>(); }

TEST(Bmw, ExtraBits) { dt::CheckExtraBits<Digest>("Bmw"); }

}  // namespace
}  // namespace quarlex::pow::x11::bmw
