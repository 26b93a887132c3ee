/*
 * Checks how a misbehaviour score survives error wrapping: a table runs BanScore over scored,
 * fixed and plain errors, and a second test confirms that RuleError changes neither the text nor
 * what Is() finds.
 */
#include "node/chain/errors.h"

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace quarlex::chain {
namespace {

inline const base::Error ErrInner = base::Error::Fixed("block: inner rule");

TEST(BanScoreTest, RuleErrorsKnownInvalidAndTheRest) {
  const base::Error rule100 = RuleError(base::Errorf("block x: %w", ErrInner), 100);
  const base::Error rule0 = RuleError(base::Errorf("block x: %w", ErrInner), 0);
  // The search runs from the outside in, so 7 wrapped around 100 gives 7. A score of 0 still
  // counts as found: 0 around ErrKnownInvalid gives 0, because the fallback of 100 applies only
  // when no layer carries a score.
  struct Case {
    const char* name;
    base::Error err;
    int64_t score;
  } cases[] = {
      {"rule 100", rule100, 100},
      {"rule 0", rule0, 0},
      {"wrapped rule", base::Errorf("p2p: %w", rule100), 100},
      {"outermost rule wins", RuleError(base::Errorf("again: %w", rule100), 7), 7},
      {"known invalid", ErrKnownInvalid, 100},
      {"wrapped known invalid", base::Errorf("p2p: %w", ErrKnownInvalid), 100},
      {"rule around known invalid", RuleError(ErrKnownInvalid, 0), 0},
      {"duplicate", ErrDuplicateBlock, 0},
      {"orphan", ErrOrphanBlock, 0},
      {"deferred", ErrRandomXDeferred, 0},
      {"plain", base::Error::New("store block: disk full"), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(BanScore(c.err), c.score) << c.name;
}

TEST(BanScoreTest, RuleErrorKeepsTextAndIdentity) {
  const base::Error inner = base::Errorf("block x: %w", ErrInner);
  const base::Error rule = RuleError(inner, 100);
  // The rule layer repeats the inner text and adds no prefix of its own, unlike the Errorf layer
  // below.
  EXPECT_EQ(rule.Message(), "block x: block: inner rule");
  EXPECT_TRUE(rule.Is(ErrInner));
  EXPECT_TRUE(rule.Is(inner));
  EXPECT_EQ(base::Errorf("p2p: %w", rule).Message(), "p2p: block x: block: inner rule");
  // A text that merely looks like a score is not one.
  EXPECT_EQ(RuleBan(base::Error::New("\x1f"
                                     "chain-rule-ban\x1f"
                                     "100")),
            std::nullopt);
}

}  // namespace
}  // namespace quarlex::chain
