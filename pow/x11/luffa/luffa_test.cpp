#include "pow/x11/luffa/luffa.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::luffa {
namespace {

TEST(Luffa, Vectors) {
  digesttest::ExpectVectors<Digest>("testdata/luffa512.json");
  digesttest::ExpectVectors<Digest>("testdata/luffa512_extra.json");
}

TEST(Luffa, Contract) { digesttest::ExpectContract<Digest>("Luffa"); }

}  // namespace
}  // namespace quarlex::pow::x11::luffa
