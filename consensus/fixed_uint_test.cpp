// The fixed-width arithmetic against the arbitrary-precision forms: the limb
// algorithms themselves, then every per-header computation that runs on them
// (compact conversions, work, integer roots, difficulty, weight, reward), on
// edge values and on many random inputs.

#include "consensus/fixed_uint.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "consensus/arith_reference.h"
#include "consensus/compact.h"
#include "consensus/difficulty.h"
#include "consensus/reward.h"
#include "consensus/testutil/chain_builder.h"
#include "consensus/testutil/lwma_table.h"
#include "consensus/weight.h"

namespace quarlex::consensus {
namespace {

using testutil::BlockPlan;
using testutil::ChainBuilder;

// Limb patterns that stress carries and quotient estimates, mixed with
// random limbs.
uint64_t randomLimb(std::mt19937_64& rng) {
  // All-ones limbs force the longest carries, a lone top bit gives a divisor that needs no shift,
  // zeros leave gaps or shorten the value, and the shifted draw gives small magnitudes.
  switch (rng() % 6) {
    case 0: return ~uint64_t{0};
    case 1: return uint64_t{1} << 63;
    case 2: return 0;
    case 3: return rng() >> (rng() % 64);
    default: return rng();
  }
}

template <size_t Cap>
UInt<Cap> randomValue(std::mt19937_64& rng, size_t maxLimbs) {
  UInt<Cap> v;
  // The draw is 1 to maxLimbs limbs, and maxLimbs must not exceed Cap. Zero limbs at the top are
  // trimmed, so the value can be shorter than n or even zero, which callers have to allow for.
  const size_t n = 1 + rng() % maxLimbs;
  for (size_t i = 0; i < n; ++i) v.MutableData()[i] = randomLimb(rng);
  v.normalize(n);
  return v;
}

TEST(FixedUInt, MulAndDivAgreeWithGmp) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; ++i) {
    // Both operands have at most 18 limbs, so the product needs at most 36 and fits Mul<36>
    // without reaching the overflow panic. Dividends shorter than the divisor also occur, which
    // exercises the early return in Div.
    const auto a = randomValue<36>(rng, 18);
    const auto b = randomValue<18>(rng, 18);
    const BigInt ba = ToBig(a), bb = ToBig(b);
    ASSERT_EQ(ToBig(Mul<36>(a, b)), ba * bb) << i;
    // GMP promises just the sign of cmp, while Compare returns exactly -1, 0 or 1.
    ASSERT_EQ(a.Compare(b), cmp(ba, bb) < 0 ? -1 : cmp(ba, bb) > 0 ? 1 : 0) << i;
    // Div panics on a zero divisor, which would end the whole test process.
    if (b.IsZero()) continue;
    UInt<18> rem;
    const auto q = Div(a, b, &rem);
    ASSERT_EQ(ToBig(q), ba / bb) << BigHex(ba) << " / " << BigHex(bb);
    ASSERT_EQ(ToBig(rem), ba % bb) << BigHex(ba) << " % " << BigHex(bb);
  }
}

TEST(FixedUInt, ShiftsSmallOpsAndConversions) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 50000; ++i) {
    // Four limbs in a capacity of eight leave room for the left shift: 256 bits shifted by at most
    // 255 need 511 of the 512 available.
    const auto a = randomValue<8>(rng, 4);
    const BigInt ba = ToBig(a);
    const size_t s = rng() % 256;
    ASSERT_EQ(ToBig(a.Shr(s)), ba >> s);
    ASSERT_EQ(ToBig(a.Shl(s)), ba << s);
    // Setting the low bit keeps the factor non-zero, since it also serves as the divisor below.
    const uint64_t f = randomLimb(rng) | 1;
    auto m = a;
    m.MulSmall(f);
    ASSERT_EQ(ToBig(m), ba * BigFromU64(f));
    auto d = a;
    const uint64_t r = d.DivSmall(f);
    ASSERT_EQ(ToBig(d), ba / BigFromU64(f));
    ASSERT_EQ(BigFromU64(r), ba % BigFromU64(f));
    auto sum = a;
    sum += randomValue<8>(rng, 4);
    UInt<8> back;
    ASSERT_TRUE(FromBig(ToBig(sum), back));
    ASSERT_TRUE(back == sum);
    ASSERT_EQ(a.BitLen(), BitLen(ba));
    const BigInt other = ToBig(randomValue<8>(rng, 4));
    ASSERT_EQ(CompareBig(a, other) < 0, ba < other);
    ASSERT_EQ(CompareBig(a, other) == 0, ba == other);
  }
  UInt<4> none;
  // One refusal for the sign and one for the width: 2^256 has 257 bits, one more than four limbs
  // hold.
  EXPECT_FALSE(FromBig(BigInt(-1), none));
  EXPECT_FALSE(FromBig(Pow2(256), none));
}

// Every exponent, with mantissas at the edges and at random, signs included.
std::vector<uint32_t> compactCases(std::mt19937_64& rng, int randomPerExponent) {
  std::vector<uint32_t> out;
  for (uint32_t e = 0; e < 256; ++e) {
    // The fixed mantissas sit on both sides of each byte boundary and of the 0x800000 sign bit,
    // where the encoded length or the sign changes.
    for (uint32_t m : {0u, 1u, 0x7fu, 0x80u, 0xffu, 0x100u, 0xffffu, 0x10000u, 0x7fffffu,
                       0x800000u, 0x800001u, 0xffffffu}) {
      out.push_back(e << 24 | m);
    }
    for (int i = 0; i < randomPerExponent; ++i) {
      out.push_back(e << 24 | static_cast<uint32_t>(rng() & 0xffffff));
    }
  }
  return out;
}

TEST(FixedCompact, ConversionsAndWorkAgreeOnEveryExponent) {
  std::mt19937_64 rng(1);
  UInt<6> sum;
  BigInt refSum;
  for (uint32_t bits : compactCases(rng, 1200)) {
    const BigInt ref = CompactToBig(bits);
    // The copy lets the test prove that a refused addition leaves the sum untouched, not just that
    // it returns false.
    const UInt<6> before = sum;
    const bool added = AddCompact(sum, bits);
    if (added) refSum += ref;
    ASSERT_TRUE(added || sum == before) << std::hex << bits;
    ASSERT_EQ(ToBig(sum), refSum) << std::hex << bits;
    // Keep the sum in range of a window's worth of targets.
    if (sum.BitLen() > 300) {
      // Both sums restart together, or they would differ from here on. Resetting above 300 bits
      // leaves ample room in 384, as an accepted target adds at most 256 bits.
      sum = UInt<6>();
      refSum = 0;
    }
    U256 v;
    const bool fits = CompactToU256(bits, v);
    ASSERT_EQ(fits, sgn(ref) >= 0 && BitLen(ref) <= 256) << std::hex << bits;
    ASSERT_EQ(added, fits) << std::hex << bits;
    if (fits) {
      ASSERT_EQ(ToBig(v), ref) << std::hex << bits;
      ASSERT_EQ(FixedToCompact(v), BigToCompact(ref)) << std::hex << bits;
    }
    // This stands outside the branch so that both work functions must also agree on bits that are
    // negative or too wide.
    ASSERT_EQ(Work(bits), WorkReference(bits)) << std::hex << bits;
  }
}

TEST(FixedCompact, ToCompactAgreesOnRandomValues) {
  std::mt19937_64 rng(2);
  for (int i = 0; i < 200000; ++i) {
    // Shifting six limbs right by 0 to 299 bits spreads the lengths from zero up to 384 bits, so
    // the leading byte falls at varying positions.
    const auto v = randomValue<6>(rng, 6).Shr(rng() % 300);
    ASSERT_EQ(FixedToCompact(v), BigToCompact(ToBig(v))) << BigHex(ToBig(v));
  }
}

TEST(FixedRoot, AgreesWithTheReferenceRoot) {
  std::mt19937_64 rng(3);
  // A failed ASSERT inside the lambda returns from the lambda alone, so the loops carry on with
  // their next value.
  auto check = [](const UInt<32>& x, int k) {
    ASSERT_EQ(ToBig(IntRootFixed(x, k)), IntRoot(ToBig(x), k)) << BigHex(ToBig(x)) << " k=" << k;
  };
  // Products of works of every size, up to eight works of 2^255.
  for (int i = 0; i < 30000; ++i) {
    const int k = 1 + static_cast<int>(rng() % 8);
    // Starting from one, up to eight factors of at most 256 bits are multiplied in. Before the
    // eighth the product has at most 28 limbs, and 28 + 4 just fits the 32-limb capacity.
    UInt<32> x(1);
    for (int j = 0; j < k; ++j) {
      const size_t bits = 1 + rng() % 255;
      U256 w = randomValue<4>(rng, 4).Shr(rng() % 256);
      if (bits < 255 && rng() % 2 == 0) w = U256::Pow2(bits);
      // A single zero factor would turn the whole product into zero and waste the case.
      if (w.IsZero()) w = U256(1);
      x = Mul<32>(x, w);
    }
    check(x, k);
  }
  // Exact powers and their neighbours, where the root changes.
  for (int k = 1; k <= 8; ++k) {
    for (int i = 0; i < 500; ++i) {
      U256 r = randomValue<4>(rng, 4).Shr(rng() % 256);
      if (r.IsZero()) continue;
      UInt<32> p(1);
      // p becomes r^k, whose root is exactly r. With r = 3 and k = 2 the values checked are 9, 10
      // and 8, with roots 3, 3 and 2, so a root that is off by one shows up.
      for (int j = 0; j < k; ++j) p = Mul<32>(p, r);
      check(p, k);
      UInt<32> above = p;
      above += UInt<32>(1);
      check(above, k);
      // One is left out because its lower neighbour is zero, which the last line of this test
      // covers.
      if (!(p == UInt<32>(1))) {
        BigInt below = ToBig(p) - 1;
        UInt<32> b;
        ASSERT_TRUE(FromBig(below, b));
        check(b, k);
      }
    }
  }
  // The top of the range: eight works of 2^255 and all-ones products.
  UInt<32> top(1);
  for (int j = 0; j < 8; ++j) top = Mul<32>(top, U256::Pow2(255));
  check(top, 8);
  UInt<32> ones;
  for (size_t i = 0; i < 32; ++i) ones.MutableData()[i] = ~uint64_t{0};
  ones.normalize(32);
  // The shift leaves 255 * k one-bits: 510 for k = 2 and 2040 for k = 8, so the root stays within
  // 255 bits or so for each k.
  for (int k = 2; k <= 8; ++k) check(ones.Shr(static_cast<size_t>(2048 - 255 * k)), k);
  EXPECT_TRUE(IntRootFixed(UInt<32>(), 3).IsZero());
}

// The chains' per-header values on both paths.
void expectPathsAgree(const Params& p, const BlockIndex* parent, const types::Header& header) {
  // The loop includes -1 and NumAlgos itself, so the two paths must also agree on identifiers just
  // outside the valid range.
  for (int algo = -1; algo <= types::NumAlgos; ++algo) {
    ASSERT_EQ(NextBits(parent, algo, p), NextBitsReference(parent, algo, p)) << algo;
    ASSERT_EQ(BlockReward(parent, algo, p), BlockRewardReference(parent, algo, p)) << algo;
  }
  ASSERT_EQ(BlockWeight(parent, header, p), BlockWeightReference(parent, header, p));
}

// Chains with random algorithms, solve times (negative and far too slow
// included) and, now and then, bits that are not what the rule asks: huge,
// negative, zero and absurd exponents, as a stored header may carry.
TEST(FixedPaths, RandomChainsAgreeWithTheReference) {
  std::mt19937_64 rng(4);
  std::vector<Params> nets = {MainNetParams(), TestNetParams(), RegTestParams()};
  Params shortWindow = TestNetParams();
  shortWindow.LWMAWindow = 5;
  shortWindow.FastStartLWMA = true;
  nets.push_back(shortWindow);
  Params longWindow = MainNetParams();
  longWindow.LWMAWindow = 70;  // beyond the fixed-width buffer
  nets.push_back(longWindow);
  for (const Params& p : nets) {
    ChainBuilder chain(p);
    const std::vector<int> algos = p.EnabledAlgos(1).List();
    for (int i = 0; i < 1500; ++i) {
      BlockPlan plan;
      plan.algo = algos[rng() % algos.size()];
      const int64_t t = p.TargetSpacingAlgo(1);
      // The solve time lies between -4t and 12t - 1. With a spacing of 60 that is -240 to 719, so
      // timestamps can run backwards.
      plan.dt = static_cast<int64_t>(rng() % static_cast<uint64_t>(16 * t)) - 4 * t;
      // Five of the forty outcomes replace the bits, about one block in eight; otherwise the plan
      // keeps its default.
      const uint64_t pick = rng() % 40;
      if (pick == 0) plan.bits = static_cast<uint32_t>(rng());
      if (pick == 1) plan.bits = 0x22000000u | static_cast<uint32_t>(rng() & 0x7fffff);
      if (pick == 2) plan.bits = 0x04800001u;  // negative
      if (pick == 3) plan.bits = 0;
      if (pick == 4) plan.bits = 0x207fffffu;
      // The header is compared against its parent before it is linked. Once linked, its odd bits
      // and times become history that later iterations compute from.
      const types::Header h = chain.MakeHeader(chain.Last(), plan);
      expectPathsAgree(p, chain.Last(), h);
      chain.Link(chain.Last(), h);
    }
  }
}

// The LWMA table of the difficulty tests, on both paths.
TEST(FixedPaths, DifficultyTableAgrees) {
  std::string error;
  const auto cases = testutil::ReadLWMACases("testdata/lwma_cases.txt", &error);
  ASSERT_EQ(error, "");
  for (const auto& c : cases) {
    ChainBuilder chain(c.params);
    for (const BlockPlan& plan : c.blocks) {
      const types::Header h = chain.MakeHeader(chain.Last(), plan);
      expectPathsAgree(c.params, chain.Last(), h);
      chain.Link(chain.Last(), h);
    }
    // Besides agreeing with each other, both paths are held to the table's stored answer, which
    // exposes an error they might share.
    EXPECT_EQ(NextBits(chain.Last(), 1, c.params), c.want) << c.name;
    EXPECT_EQ(NextBitsReference(chain.Last(), 1, c.params), c.want) << c.name;
  }
  // A truncated table would otherwise pass with few checks or none.
  EXPECT_GE(cases.size(), 20u);
}

// Half of the selector's values give extremes: the top of the range, small negatives from -1 to
// -3, and full 63-bit numbers. These would expose a 64-bit overflow in sums or products, while
// three in eight draws stay below 400.
int64_t randomCount(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0: return INT64_MAX;
    case 1: return INT64_MAX - 1;
    case 2: return -static_cast<int64_t>(rng() % 3) - 1;
    case 3: return static_cast<int64_t>(rng() >> 1);
    case 4: return 0;
    default: return static_cast<int64_t>(rng() % 400);
  }
}

TEST(FixedPaths, BalancedRewardAgreesOnRandomWindows) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 300000; ++i) {
    AlgoCountArray c{};
    for (auto& x : c) x = randomCount(rng);
    // All sixteen mask bits are random, so the mask may be empty or name algorithms that do not
    // exist.
    const types::AlgoMask enabled(static_cast<uint16_t>(rng() & 0xffff));
    int64_t n = rng() % 4 == 0 ? randomCount(rng) : static_cast<int64_t>(rng() % 361);
    // Negation cannot overflow, because randomCount goes no lower than -3 and so never yields
    // INT64_MIN.
    if (rng() % 10 == 0) n = -n;
    int64_t subsidy = rng() % 3 == 0 ? static_cast<int64_t>(rng() >> 1)
                                     : static_cast<int64_t>(rng() % 2'000'000'000);
    if (rng() % 50 == 0) subsidy = -subsidy;
    // Gives -1 to 8, so a negative identifier is tried as well.
    const int algo = static_cast<int>(rng() % 10) - 1;
    ASSERT_EQ(BalancedReward(subsidy, algo, n, enabled, c),
              BalancedRewardReference(subsidy, algo, n, enabled, c))
        << "subsidy " << subsidy << " algo " << algo << " n " << n << " mask " << enabled.Bits;
  }
}

// The switch sends the public functions to the reference forms.
TEST(FixedPaths, ReferenceSwitch) {
  const Params p = MainNetParams();
  ChainBuilder chain(p);
  chain.Extend(std::vector<int>{0, 1, 2, 3, 4}, 400, 30);
  const uint32_t fixed = NextBits(chain.Last(), 2, p);
  UseReferenceArithmetic(true);
  EXPECT_TRUE(ReferenceArithmetic());
  EXPECT_EQ(NextBits(chain.Last(), 2, p), fixed);
  // The switch outlives this test, so it is put back for whatever runs later in the process. The
  // checks above use EXPECT, which lets execution reach this line even after a mismatch.
  UseReferenceArithmetic(false);
  EXPECT_FALSE(ReferenceArithmetic());
}

}  // namespace
}  // namespace quarlex::consensus
