#include "pow/groestl/groestl.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::groestl {
namespace {

namespace dt = digesttest;

TEST(Groestl, KnownAnswers) { dt::CheckVectors<Digest>("testdata/groestl512.json"); }

// Messages of many blocks (1000 to 4097 bytes): counters past the first block.
TEST(Groestl, LongMessages) { dt::CheckVectors<Digest>("testdata/groestl512_long.json"); }

// Cuts at every position of a 300-byte message: inside, at the edges of and
// between its two full blocks and its tail.
TEST(Groestl, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

TEST(Groestl, ShortDestination) { dt::CheckShortDestination<Digest>("Groest"); }

TEST(Groestl, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(Groestl, CopyForks) { dt::CheckCopyForks<Digest>(); }

TEST(Groestl, ExtraBits) { dt::CheckExtraBits<Digest>("Groest"); }

TEST(GroestlcoinHash, KnownAnswers) {
  for (const auto& c : dt::LoadCases("testdata/groestl_double.json")) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dt::Hex(GroestlcoinHash(c.message)), dt::Hex(c.digest));
  }
}

// The second pass hashes the whole 64-byte first digest, not its first half.
TEST(GroestlcoinHash, HashesTheFullFirstDigest) {
  const auto header = dt::Pattern(80);
  const auto first = dt::Hash<Digest>(header);
  const auto second = dt::Hash<Digest>(first);
  EXPECT_EQ(dt::Hex(GroestlcoinHash(header)), dt::Hex(std::span(second).first(32)));
}

}  // namespace
}  // namespace quarlex::pow::groestl
