/*
 * Runs the Luffa-512 Digest through the shared digesttest checks, with stored vectors for known
 * answers.
 */
#include "pow/x11/luffa/luffa.h"

#include <gtest/gtest.h>

#include "pow/x11/internal/digesttest/digesttest.h"

namespace quarlex::pow::x11::luffa {
namespace {

namespace dt = digesttest;

TEST(Luffa, KnownAnswers) {
  dt::CheckVectors<Digest>("testdata/luffa512.json");
  dt::CheckVectors<Digest>("testdata/luffa512_extra.json");
}

// 300 is nine 32-byte blocks plus 12 bytes, so it is not block-aligned.
TEST(Luffa, SplitWritesEqualOneWrite) { dt::CheckEverySplit<Digest>(300); }

// "Luffa" matches the name Digest::Close passes to digest::CheckClose; change both together.
TEST(Luffa, ShortDestination) { dt::CheckShortDestination<Digest>("Luffa"); }

TEST(Luffa, CloseResets) { dt::CheckCloseResets<Digest>(); }

TEST(Luffa, CopyForks) { dt::CheckCopyForks<Digest>(); }

TEST(Luffa, ExtraBits) { dt::CheckExtraBits<Digest>("Luffa"); }

}  // namespace
}  // namespace quarlex::pow::x11::luffa
