#include "pow/x11/echo/echo.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::echo {
namespace {

namespace dt = digesttest;

TEST(Echo, KnownAnswers) {
  dt::CheckVectors<Digest>("testdata/echo512.json");
  dt::CheckVectors<Digest>("testdata/echo512_extra.json");
}

TEST(Echo, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

TEST(Echo, ShortDestination) { dt::CheckShortDestination<Digest>("Echo"); }

TEST(Echo, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(Echo, CopyForks) { dt::CheckCopyForks<Digest>(); }

TEST(Echo, ExtraBits) { dt::CheckExtraBits<Digest>("Echo"); }

}  // namespace
}  // namespace quarlex::pow::x11::echo
