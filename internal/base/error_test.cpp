/*
 * Checks that errors compare by identity, that this identity survives layers of wrapping, and that
 * a code stays on the layer it was attached to. The wrapping cases go through Errorf, so they also
 * cover how the formatter hands the %w argument on as the cause.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace quarlex::base {
namespace {

const Error ErrFixedA = Error::Fixed("store: not found");
const Error ErrFixedB = Error::Fixed("store: not found");

TEST(Error, FixedValuesHaveIdentityNotText) {
  EXPECT_TRUE(ErrFixedA.Is(ErrFixedA));
  EXPECT_FALSE(ErrFixedA.Is(ErrFixedB)) << "same text must not mean same error";
  EXPECT_EQ(ErrFixedA.Message(), ErrFixedB.Message());
}

TEST(Error, IdentitySurvivesWrapping) {
  Error inner = Errorf("read block %d: %w", 7, ErrFixedA);
  Error outer = Errorf("store block: %w", inner);
  EXPECT_EQ(outer.Message(), "store block: read block 7: store: not found");
  EXPECT_TRUE(outer.Is(ErrFixedA));
  // inner is not a fixed value, yet it matches because wrapping copies the handle and so keeps the
  // same node.
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(ErrFixedB));
  ASSERT_NE(outer.Unwrap(), nullptr);
  EXPECT_TRUE(*outer.Unwrap() == inner);
}

TEST(Error, PlainFormattingDoesNotWrap) {
  Error e = Errorf("context: %v", ErrFixedA);
  EXPECT_EQ(e.Message(), "context: store: not found");
  EXPECT_FALSE(e.Is(ErrFixedA)) << "%v formats the text only";
  // No %w was seen, so Errorf builds a fresh error without a cause.
  EXPECT_EQ(e.Unwrap(), nullptr);
}

TEST(Error, CodeBelongsToItsLayer) {
  // Reusing the cause's text attaches a code without changing what is printed. Code looks at one
  // layer only, so the caller has to unwrap outer once to find 100.
  Error scored = Error::WrapWithCode(ErrFixedA.Message(), ErrFixedA, 100);
  Error outer = Errorf("peer: %w", scored);
  EXPECT_EQ(outer.Message(), "peer: store: not found");
  EXPECT_FALSE(outer.Code().has_value());
  ASSERT_NE(outer.Unwrap(), nullptr);
  EXPECT_EQ(outer.Unwrap()->Code(), 100);
  EXPECT_TRUE(outer.Is(ErrFixedA));
  EXPECT_FALSE(ErrFixedA.Code().has_value());
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(ErrFixedA);
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  ASSERT_FALSE(f(false));
  EXPECT_TRUE(f(false).error().Is(ErrFixedA));
}

TEST(ErrorDeath, PanicAborts) { EXPECT_DEATH(Panic("broken invariant"), "broken invariant"); }

}  // namespace
}  // namespace quarlex::base
