#include "pow/x11/cubehash/cubehash.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::cubehash {
namespace {

TEST(CubeHash, Vectors) {
  digesttest::ExpectVectors<Digest>("testdata/cubehash512.json");
  digesttest::ExpectVectors<Digest>("testdata/cubehash512_extra.json");
}

TEST(CubeHash, Contract) { digesttest::ExpectContract<Digest>("Cubed"); }

}  // namespace
}  // namespace quarlex::pow::x11::cubehash
