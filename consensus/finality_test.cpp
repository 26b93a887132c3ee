#include "consensus/finality.h"

#include <gtest/gtest.h>

#include "consensus/testutil/chain_builder.h"

namespace quarlex::consensus {
namespace {

using testutil::ChainBuilder;

// A chain of the given algorithms above genesis (heights 1, 2, ...).
BlockIndex* Build(ChainBuilder& chain, const std::vector<int>& algos) {
  for (int a : algos) chain.Add(testutil::OfAlgo(a));
  return chain.Last();
}

TEST(Finality, WorkedExample) {
  // Tip at 100; sha256d at 100 and 97, scrypt at 98 and 90, kawpow at 99 and
  // 95, no x11 and no groestl block; every other block is sha256d.
  const Params main = MainNetParams();
  ChainBuilder chain(main);
  std::vector<int> algos(100, 0);
  auto at = [&](int h, int a) { algos[static_cast<size_t>(h - 1)] = a; };
  at(90, 1);
  at(98, 1);
  at(95, 2);
  at(99, 2);
  BlockIndex* tip = Build(chain, algos);
  ASSERT_EQ(tip->Height, 100);
  EXPECT_EQ(tip->LastOfAlgo(3), nullptr);
  EXPECT_EQ(tip->LastOfAlgo(0)->Height, 100);
  EXPECT_EQ(tip->LastOfAlgo(0)->prevSameAlgo()->Height, 97);
  EXPECT_EQ(finalHeight(tip, main), 90);
  EXPECT_EQ(LastFinal(tip, main), tip->Ancestor(90));
}

TEST(Finality, Cases) {
  struct Case {
    const char* name;
    std::vector<int> algos;  // heights 1.. in order
    int perFamily;
    int families;
    int64_t want;
  };
  std::vector<int> asicOnly(50, 0);
  for (size_t i = 0; i < asicOnly.size(); ++i) asicOnly[i] = static_cast<int>(i % 2 == 0 ? 0 : 3);
  std::vector<int> mixed;
  for (int i = 0; i < 50; ++i) mixed.push_back(i % 5);     // 0 1 2 3 4 ...
  std::vector<int> shallow = {0, 2, 0, 2, 0, 2, 0, 2, 0};  // tip at 9
  const Case cases[] = {
      {"tip at nine", shallow, 2, 2, -1},
      {"only asic blocks", asicOnly, 2, 2, -1},
      {"mixed, depth decides", mixed, 2, 2, 40},
      {"one family required", asicOnly, 2, 1, 40},
      {"no family required", asicOnly, 2, 0, 40},
      {"no family, tip at nine", shallow, 2, 0, -1},
      {"k = 0", asicOnly, 0, 2, 40},
      {"F = 0 and k = 0", mixed, 0, 0, 40},
      {"three families needed on mainnet", mixed, 2, 3, -1},
  };
  for (const auto& c : cases) {
    Params p = MainNetParams();
    p.FinalityPerFamily = c.perFamily;
    p.FinalityFamilies = c.families;
    ChainBuilder chain(p);
    BlockIndex* tip = Build(chain, c.algos);
    EXPECT_EQ(finalHeight(tip, p), c.want) << c.name;
    if (c.want < 0) {
      EXPECT_EQ(LastFinal(tip, p), nullptr) << c.name;
    } else {
      EXPECT_EQ(LastFinal(tip, p)->Height, c.want) << c.name;
    }
  }
  EXPECT_EQ(finalHeight(nullptr, MainNetParams()), -1);
  EXPECT_EQ(LastFinal(nullptr, MainNetParams()), nullptr);
}

TEST(Finality, FamilyValueIsSecondHighestOfItsAlgorithms) {
  // The families decide, not the depth. asic: sha256d at 60 and 10, scrypt
  // at 59 and 11, x11 at 58 and 13, so its value is 59 (second highest of
  // six); gpu: groestl fills everything else, kawpow at 57 and 56.
  const Params main = MainNetParams();
  ChainBuilder chain(main);
  std::vector<int> algos(100, 4);  // groestl filler
  auto at = [&](int h, int a) { algos[static_cast<size_t>(h - 1)] = a; };
  for (int a : {0, 1, 3}) at(10 + a, a);
  at(60, 0);
  at(59, 1);
  at(58, 3);
  at(57, 2);
  at(56, 2);
  BlockIndex* tip = Build(chain, algos);
  // groestl's two latest are 100 and 99: gpu is 99, 100, 57, 56 -> 99.
  EXPECT_EQ(finalHeight(tip, main), std::min<int64_t>(90, 59 - 1));
}

}  // namespace
}  // namespace quarlex::consensus
