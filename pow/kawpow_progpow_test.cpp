/*
 * Checks the ProgPoW building blocks one at a time, so that a wrong hash can be traced to a single
 * step. The fixture tests replay vectors from one JSON document, loaded once and only read
 * afterwards. The plain tests use hand-worked values for edge cases of the math, the merge
 * rotations and the register counters.
 */
#include "pow/kawpow_progpow.h"

#include <gtest/gtest.h>

#include <map>

#include "pow/kawpow_testdata.h"

namespace quarlex::pow {
namespace {

namespace td = testdata;

// The document is static so that the whole suite shares one parse. The cases are used through
// pointers, so doc_ must stay unchanged while a test runs.
class ProgPowVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { doc_ = td::Load("testdata/kawpow_components.json"); }
  static rapidjson::Document doc_;
};
rapidjson::Document ProgPowVectors::doc_;

TEST_F(ProgPowVectors, Kiss99Draws) {
  const auto cases = td::Cases(doc_, "kiss99");
  ASSERT_EQ(cases.size(), 1u);
  const auto& c = *cases[0];
  kiss99 rng{c["z"].GetUint(), c["w"].GetUint(), c["jsr"].GetUint(), c["jcong"].GetUint()};
  uint32_t last = 0;
  int drawn = 0;
  // JSON keys are strings; as map keys of type int they are visited in numeric order. The loop
  // below only draws forwards, so it needs them ascending: in text order "10" would come before
  // "2".
  std::map<int, uint32_t> want;
  for (const auto& m : c["outputs"].GetObject())
    want[std::stoi(m.name.GetString())] = m.value.GetUint();
  for (const auto& [n, value] : want) {
    // Draws only the difference from the previous checkpoint; going from draw 3 to draw 10 takes
    // seven more calls.
    while (drawn < n) {
      last = rng();
      ++drawn;
    }
    EXPECT_EQ(last, value) << "draw " << n;
  }
}

TEST_F(ProgPowVectors, Fnv1a) {
  for (const auto* c : td::Cases(doc_, "fnv1a")) {
    EXPECT_EQ(fnv1a(td::Word((*c)["h"]), td::Word((*c)["d"])), td::Word((*c)["result"]));
  }
}

TEST_F(ProgPowVectors, InitMixLane0) {
  const auto cases = td::Cases(doc_, "fill_mix");
  ASSERT_EQ(cases.size(), 1u);
  const auto& c = *cases[0];
  const uint64_t seed = std::stoull(c["seed"].GetString(), nullptr, 16);
  // The 64-bit hex seed is split with its low word as s0 and its high word as s1; exchanging them
  // would change every register.
  const progpowMix mix = initMix(static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32));
  const auto& want = c["mix"].GetArray();
  ASSERT_EQ(want.Size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(mix[c["lane_id"].GetInt()][i], td::Word(want[i])) << i;
}

TEST_F(ProgPowVectors, ProgramOfPeriod600) {
  const auto cases = td::Cases(doc_, "progpow_init");
  ASSERT_EQ(cases.size(), 1u);
  const auto& c = *cases[0];
  const mixRngState state(c["prog_seed"].GetUint());
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(state.srcSeq()[i], c["mix_seq_src"][i].GetUint()) << i;
    EXPECT_EQ(state.dstSeq()[i], c["mix_seq_dst"][i].GetUint()) << i;
  }
  // Comparing the generator after the shuffle also fixes how many draws the constructor makes,
  // since later draws of the program start from this state.
  const auto& rng = c["kiss99_state_after_shuffle"];
  EXPECT_EQ(state.rng().z, td::Word(rng["z"]));
  EXPECT_EQ(state.rng().w, td::Word(rng["w"]));
  EXPECT_EQ(state.rng().jsr, td::Word(rng["jsr"]));
  EXPECT_EQ(state.rng().jcong, td::Word(rng["jcong"]));
}

TEST_F(ProgPowVectors, MergeAndMath) {
  const auto merges = td::Cases(doc_, "merge");
  const auto maths = td::Cases(doc_, "math");
  ASSERT_FALSE(merges.empty());
  ASSERT_FALSE(maths.empty());
  for (const auto* c : merges) {
    // randomMerge updates its first argument in place, so each case starts from a fresh copy of
    // "a".
    uint32_t reg = td::Word((*c)["a"]);
    randomMerge(reg, td::Word((*c)["b"]), td::Word((*c)["r"]));
    EXPECT_EQ(reg, td::Word((*c)["result"])) << (*c)["path"].GetString();
  }
  for (const auto* c : maths) {
    EXPECT_EQ(randomMath(td::Word((*c)["a"]), td::Word((*c)["b"]), td::Word((*c)["r"])),
              td::Word((*c)["result"]))
        << (*c)["operation"].GetString();
  }
}

TEST_F(ProgPowVectors, KeccakF800OfZeroState) {
  const auto cases = td::Cases(doc_, "keccak_f800");
  ASSERT_EQ(cases.size(), 1u);
  uint32_t st[25];
  for (int i = 0; i < 25; ++i) st[i] = td::Word((*cases[0])["input_state"][i]);
  keccakF800(st);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(st[i], td::Word((*cases[0])["output_state"][i])) << i;
}

// The operations the published vectors do not reach, at their edges.
TEST(ProgPowMath, EdgeOperations) {
  // Worked rows: 0x10000 squared is 2^32, whose low word is 0. 0xFFFFFFFF squared is
  // 0xFFFFFFFE00000001, whose high word is 0xFFFFFFFE. The bit counts of 0xFFFFFFFF and 1 add up
  // to 32 + 1 = 33.
  struct Case {
    uint32_t a, b, sel, want;
  } cases[] = {
      {0xFFFFFFFF, 2, 0, 1},                    // add wraps
      {0x10000, 0x10000, 1, 0},                 // low product
      {0xFFFFFFFF, 0xFFFFFFFF, 2, 0xFFFFFFFE},  // high product
      {0x80000001, 33, 4, 0x00000003},          // rotate left by 33 mod 32
      {0x80000001, 32, 5, 0x80000001},          // rotate by 0
      {0x80000001, 1, 5, 0xC0000000},
      {0xF0, 0x0F, 7, 0xFF},
      {0, 0, 9, 64},  // a zero word has 32 leading zeros
      {0xFFFFFFFF, 1, 10, 33},
      {7, 9, 11 + 3, 7},  // selectors are taken modulo 11
  };
  for (const auto& c : cases) {
    EXPECT_EQ(randomMath(c.a, c.b, c.sel), c.want) << c.a << " " << c.b << " " << c.sel;
  }
}

TEST(ProgPowMerge, RotationNeverZero) {
  // (sel >> 16) % 31 == 0 still rotates by 1; 30 rotates by 31.
  uint32_t reg = 0x80000000;
  // sel = 2 picks the left rotation and has a zero high half, so the amount is 0 + 1 and the top
  // bit wraps to bit 0. Merging the value 0 leaves the rotation alone visible.
  randomMerge(reg, 0, 2);
  EXPECT_EQ(reg, 1u);
  reg = 1;
  // The low bits 3 pick the right rotation, by 30 + 1 = 31, which equals a left rotation by 1 and
  // turns 1 into 2.
  randomMerge(reg, 0, (30u << 16) | 3);
  EXPECT_EQ(reg, 2u);
  reg = 5;
  randomMerge(reg, 7, 4);  // sel % 4 == 0
  EXPECT_EQ(reg, 5u * 33 + 7);
}

TEST(ProgPowProgram, CountersWrapAfter32) {
  // Any period would do, because the sequence is compared with itself.
  mixRngState state(0);
  uint32_t first[32];
  for (uint32_t& d : first) d = state.nextDst();
  // Call 33 uses counter 32, and 32 % 32 = 0 starts the sequence again.
  for (uint32_t d : first) EXPECT_EQ(state.nextDst(), d);
  // The source counter is independent of the destination counter.
  EXPECT_EQ(state.nextSrc(), state.srcSeq()[0]);
}

}  // namespace
}  // namespace quarlex::pow
