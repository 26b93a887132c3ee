/*
 * Pins the algorithm table, the fallbacks for ids outside it, the text conversions and the mask
 * operations to literal expected values. The expected rows are written out again rather than taken
 * from the table, so a change to a name, family or parameter there has to be repeated here.
 */
#include "core/types/algo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/format.h"

namespace quarlex::types {
namespace {

TEST(AlgoTest, Table) {
  struct Row {
    const char* name;
    int family;
    const char* format;
    bool direct;
    int n, k;
  } rows[] = {
      {"sha256d", 0, "bitcoin80", true, 0, 0},    {"scrypt", 0, "bitcoin80", true, 0, 0},
      {"kawpow", 1, "kawpow", false, 0, 0},       {"x11", 0, "bitcoin80", true, 0, 0},
      {"groestl", 1, "bitcoin80", true, 0, 0},    {"equihash200", 0, "zcash", false, 200, 9},
      {"equihash144", 1, "zcash", false, 144, 5}, {"randomx", 2, "monero", false, 0, 0},
  };
  for (int id = 0; id < NumAlgos; ++id) {
    // The row's position is the expected id, so the rows follow the order of the Algo constants.
    const Row& want = rows[id];
    AlgoSpec got = Algo(id);
    EXPECT_TRUE(ValidAlgo(id));
    EXPECT_EQ(got.ID, id);
    EXPECT_EQ(got.Name, want.name);
    EXPECT_EQ(got.Family, want.family);
    EXPECT_EQ(got.Format.String(), want.format);
    EXPECT_EQ(got.Direct, want.direct);
    EXPECT_EQ(got.EquihashN, want.n);
    EXPECT_EQ(got.EquihashK, want.k);
    EXPECT_EQ(AlgoName(id), want.name);
    EXPECT_EQ(AlgoFamily(id), want.family);
    EXPECT_EQ(AlgoParentFormat(id), got.Format);
    EXPECT_EQ(AlgoDirect(id), want.direct);
    EXPECT_EQ(AlgoFromName(want.name), id);
  }
}

TEST(AlgoTest, InvalidIds) {
  // 8 is the first id past the table, and -1 becomes 4294967295 once ValidAlgo converts it to
  // unsigned, so one comparison rejects both.
  for (int id : {8, 15, -1, 1 << 30}) {
    EXPECT_FALSE(ValidAlgo(id)) << id;
    AlgoSpec row = Algo(id);
    EXPECT_EQ(row.ID, id);
    EXPECT_EQ(row.Name, "unknown");
    EXPECT_EQ(row.Family, -1);
    EXPECT_EQ(row.Format, 0);
    EXPECT_FALSE(row.Direct);
    EXPECT_EQ(row.EquihashN, 0);
    EXPECT_EQ(row.EquihashK, 0);
    EXPECT_EQ(AlgoName(id), "unknown");
    EXPECT_EQ(AlgoFamily(id), -1);
    EXPECT_EQ(AlgoParentFormat(id), 255);
    EXPECT_EQ(AlgoParentFormat(id).String(), "unknown");
    EXPECT_FALSE(AlgoDirect(id));
  }
  EXPECT_EQ(AlgoParentFormat(9).String(), "unknown");
}

TEST(AlgoTest, NamesAndTexts) {
  EXPECT_EQ(AlgoFromName("sha256d"), 0);
  // Near misses: other case, a trailing space, an empty text, the fallback name and a cut-off
  // "x11" all have to fail, as the match is exact.
  for (const char* bad : {"SHA256D", "sha256d ", "", "unknown", "x1"}) {
    EXPECT_FALSE(AlgoFromName(bad)) << bad;
  }
  const char* families[] = {"asic", "gpu", "cpu", "unknown", "unknown"};
  int ids[] = {0, 1, 2, 3, -1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(FamilyName(ids[i]), families[i]);
  const char* formats[] = {"bitcoin80", "kawpow", "zcash", "monero", "unknown", "unknown"};
  uint8_t values[] = {0, 1, 2, 3, 4, 255};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ParentFormat(values[i]).String(), formats[i]);
  EXPECT_EQ(base::Sprintf("%s", FormatMonero), "monero");
}

TEST(AlgoMaskTest, Operations) {
  EXPECT_EQ(MaskOf({0, 1, 2, 3, 4}), AlgoMask(0x1F));
  // 9 is skipped, leaving bit 3, which is 8.
  EXPECT_EQ(MaskOf({3, 9}), AlgoMask(0x08));
  EXPECT_EQ(MaskOf({-1, 8, 16}), AlgoMask(0));
  EXPECT_EQ(AlgoMask(0x1FF).Count(), 8);
  EXPECT_EQ(AlgoMask(0).Count(), 0);
  EXPECT_EQ(AllAlgos.Count(), 8);
  EXPECT_TRUE(AlgoMask(0x80).Has(7));
  // 0x180 has bits 7 and 8 set, yet 8 is no valid id and so never a member.
  EXPECT_FALSE(AlgoMask(0x180).Has(8));
  EXPECT_FALSE(AlgoMask(0xFFFF).Has(-1));
  // 0x1A5 is 256 + 128 + 32 + 4 + 1, bits 8, 7, 5, 2 and 0; bit 8 names no algorithm and is left
  // out.
  EXPECT_EQ(AlgoMask(0x1A5).List(), (std::vector<int>{0, 2, 5, 7}));
  EXPECT_EQ(AlgoMask(0x81).Names(), (std::vector<std::string_view>{"sha256d", "randomx"}));
  std::vector<std::string_view> all = AllAlgos.Names();
  ASSERT_EQ(all.size(), 8u);
  for (int id = 0; id < NumAlgos; ++id) EXPECT_EQ(all[id], AlgoName(id));
}

}  // namespace
}  // namespace quarlex::types
