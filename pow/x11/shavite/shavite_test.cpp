#include "pow/x11/shavite/shavite.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::shavite {
namespace {

TEST(Shavite, Vectors) {
  digesttest::ExpectVectors<Digest>("testdata/shavite512.json");
  digesttest::ExpectVectors<Digest>("testdata/shavite512_extra.json");
}

TEST(Shavite, Contract) { digesttest::ExpectContract<Digest>("Shavite"); }

}  // namespace
}  // namespace quarlex::pow::x11::shavite
