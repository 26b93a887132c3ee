#include "pow/x11/shavite/shavite.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::shavite {
namespace {

namespace dt = digesttest;

TEST(Shavite, KnownAnswers) {
  dt::CheckVectors<Digest>("testdata/shavite512.json");
  dt::CheckVectors<Digest>("testdata/shavite512_extra.json");
}

TEST(Shavite, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

TEST(Shavite, ShortDestination) { dt::CheckShortDestination<Digest>("Shavite"); }

TEST(Shavite, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(Shavite, CopyForks) { dt::CheckCopyForks<Digest>(); }

TEST(Shavite, ExtraBits) { dt::CheckExtraBits<Digest>("Shavite"); }

}  // namespace
}  // namespace quarlex::pow::x11::shavite
