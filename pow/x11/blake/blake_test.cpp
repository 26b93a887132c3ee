#include "pow/x11/blake/blake.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::blake {
namespace {

namespace dt = digesttest;

// The table covers tails of 111 bytes (padding in the block), 112 to 127
// bytes (a second padding block) and 128 bytes (a padding block that carries
// no message bits and is compressed with counter zero).
TEST(Blake, KnownAnswers) { dt::CheckVectors<Digest>("testdata/blake512.json"); }

// Messages of many blocks (1000 to 4097 bytes): counters past the first block.
TEST(Blake, LongMessages) { dt::CheckVectors<Digest>("testdata/blake512_long.json"); }

TEST(Blake, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

TEST(Blake, ShortDestination) { dt::CheckShortDestination<Digest>("Blake"); }

TEST(Blake, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(Blake, CopyForks) { dt::CheckCopyForks<Digest>(); }

TEST(Blake, ExtraBits) { dt::CheckExtraBits<Digest>("Blake"); }

}  // namespace
}  // namespace quarlex::pow::x11::blake
