#include "pow/x11/skein/skein.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::skein {
namespace {

namespace dt = digesttest;

// The table covers the empty message (one all-zero final block), exactly 64
// and 128 bytes (the last full block waits for Close and is processed as the
// final one) and 65 bytes (a second, nearly empty final block).
TEST(Skein, KnownAnswers) { dt::CheckVectors<Digest>("testdata/skein512.json"); }

// Messages of many blocks (1000 to 4097 bytes): counters past the first block.
TEST(Skein, LongMessages) { dt::CheckVectors<Digest>("testdata/skein512_long.json"); }

TEST(Skein, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

TEST(Skein, ShortDestination) { dt::CheckShortDestination<Digest>("Skein"); }

TEST(Skein, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(Skein, CopyForks) { dt::CheckCopyForks<Digest>(); }

TEST(Skein, ExtraBits) { dt::CheckExtraBits<Digest>("Skein"); }

}  // namespace
}  // namespace quarlex::pow::x11::skein
