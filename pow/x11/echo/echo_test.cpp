#include "pow/x11/echo/echo.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::echo {
namespace {

TEST(Echo, Vectors) {
  digesttest::ExpectVectors<Digest>("testdata/echo512.json");
  digesttest::ExpectVectors<Digest>("testdata/echo512_extra.json");
}

TEST(Echo, Contract) { digesttest::ExpectContract<Digest>("Echo"); }

}  // namespace
}  // namespace quarlex::pow::x11::echo
