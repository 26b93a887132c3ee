/*
 * Runs the shared digest checks on the CubeHash record: known answers from two JSON files, then
 * its behaviour around Write and Close. The word given to two of the checks must match the name
 * opening Close's error messages.
 */
#include "pow/x11/cubehash/cubehash.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::cubehash {
namespace {

namespace dt = digesttest;

TEST(CubeHash, KnownAnswers) {
  dt::CheckVectors<Digest>("testdata/cubehash512.json");
  dt::CheckVectors<Digest>("testdata/cubehash512_extra.json");
}

TEST(CubeHash, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

TEST(CubeHash, ShortDestination) { dt::CheckShortDestination<Digest>("Cubed"); }

TEST(CubeHash, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(CubeHash, CopyForks) { dt::CheckCopyForks<Digest>(); }

TEST(CubeHash, ExtraBits) { dt::CheckExtraBits<Digest>("Cubed"); }

}  // namespace
}  // namespace quarlex::pow::x11::cubehash
