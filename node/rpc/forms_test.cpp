/*
 * Checks the pure helpers of the result forms against fixed values, with no chain or server
 * running. Difficulty is compared bit for bit, target and tag texts at their padding and length
 * limits, and script objects by parsing the JSON that scriptJSON produces.
 */
#include <gtest/gtest.h>

#include "consensus/params.h"
#include "internal/base/hex.h"
#include "node/rpc/forms.h"

namespace quarlex::rpc {
namespace {

// Expected values: the exact fraction 0x1d00ffff-target / target converted
// to the nearest double (Python's fractions.Fraction, float()).
TEST(Forms, DifficultyIsTheRoundedQuotient) {
  // 0x1d00ffff is the reference divided by itself, hence 1. 0x03000001 encodes target 1, so the
  // result is the reference target itself, the large end of the table.
  struct Case {
    uint32_t bits;
    double want;
  } cases[] = {
      {0x1d00ffff, 1.0},
      {0x1b0404cb, 16307.420938523983},
      {0x207fffff, 4.6565423739069247e-10},
      {0x1d00fffe, 1.000015259254738},
      {0x1e0fffff, 0.00024413713253701452},
      {0x03000001, 2.695953529101131e+67},
      // Truncating the quotient would give one unit in the last place less.
      {0x1a2de47e, 365570.465678109},
      {0x1c586090, 2.89663059782924},
      {0x1d5eb500, 0.010558717003505878},
      {0x1d80ffff, 0.0},  // sign bit
      {0x1d000000, 0.0},  // zero mantissa
      {0x00000000, 0.0},
  };
  // EXPECT_EQ, not a tolerance, so an error of one unit in the last place fails.
  for (const auto& c : cases) EXPECT_EQ(Difficulty(c.bits), c.want) << std::hex << c.bits;
}

TEST(Forms, TargetsAndTags) {
  // Sets the highest of 256 bits and two unequal low bytes, so that a wrong byte order or a lost
  // top byte shows.
  consensus::BigInt t = (consensus::BigInt(1) << 255) + 0x1234;
  EXPECT_EQ(targetHexBE(t), "8000000000000000000000000000000000000000000000000000000000001234");
  EXPECT_EQ(targetHexLE(t), "3412000000000000000000000000000000000000000000000000000000000080");
  // A small number shows the padding: zeros in front for BE, behind for LE.
  EXPECT_EQ(targetHexBE(consensus::BigInt(5)), std::string(63, '0') + "5");
  EXPECT_EQ(targetHexLE(consensus::BigInt(5)), "05" + std::string(62, '0'));

  EXPECT_EQ(tagString(Tag{'N', 'M', 'C', 0, 0, 0, 0, 0}), "NMC");
  EXPECT_EQ(tagString(Tag{'a', 0, 'b', 0, 0, 0, 0, 0}), std::string("a\0b", 3));
  EXPECT_EQ(tagString(Tag{}), "");
  EXPECT_EQ(*tagFromString("abc"), (Tag{'a', 'b', 'c', 0, 0, 0, 0, 0}));
  EXPECT_TRUE(tagFromString("12345678"));
  EXPECT_FALSE(tagFromString("123456789"));
}

TEST(Forms, ScriptTypes) {
  consensus::Params p = consensus::RegTestParams();
  base::Bytes p2pkh = {0x76, 0xa9, 0x14};
  p2pkh.insert(p2pkh.end(), 20, 0x11);
  p2pkh.push_back(0x88);
  p2pkh.push_back(0xac);
  // Same length and same start as the valid script, only the last opcode differs, so a check that
  // ignored the ending would be caught.
  base::Bytes broken = p2pkh;
  broken.back() = 0xad;
  struct Case {
    base::Bytes script;
    std::string type;
    bool address;
  } cases[] = {{p2pkh, "pubkeyhash", true}, {broken, "nonstandard", false}, {{}, "nonstandard", false},
               {{0x6a}, "nulldata", false}, {{0x6a, 0x01, 0x02}, "nulldata", false}, {{0x51}, "nonstandard", false}};
  for (const auto& c : cases) {
    // Goes through the written text and back, so the streamed JSON must also parse.
    auto doc = json::Parse(*scriptJSON(c.script, p).ToJSON());
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Root().Find("type")->Text(), c.type);
    EXPECT_EQ(doc->Root().Find("hex")->Text(), base::HexEncode(c.script));
    EXPECT_EQ(doc->Root().Find("address") != nullptr, c.address);
  }
}

}  // namespace
}  // namespace quarlex::rpc
