#include "consensus/registry.h"

#include <gtest/gtest.h>

#include <limits>

namespace quarlex::consensus {
namespace {

ParentTag Tag(std::string_view s) {
  ParentTag t{};
  for (size_t i = 0; i < s.size() && i < t.size(); ++i) t[i] = static_cast<uint8_t>(s[i]);
  return t;
}

types::Hash H(uint64_t n) {
  types::Hash h{};
  base::StoreLE64(h.data(), n);
  h[31] = 0xee;
  return h;
}

// The parent block at height h of parent branch `branch`, whose predecessor is
// the block of the same branch at h - 1.
RegistryEntry Parent(const ParentTag& tag, int64_t h, uint64_t branch = 0) {
  RegistryEntry e;
  e.Tag = tag;
  e.ParentHash = H(branch << 40 | static_cast<uint64_t>(h));
  e.ParentPrev = H(branch << 40 | static_cast<uint64_t>(h - 1));
  e.ParentHeight = h;
  e.QlxHeight = h + 1000;
  e.QlxHash = H(1ULL << 62 | static_cast<uint64_t>(h));
  return e;
}

TEST(Registry, RecordsEachParentBlockOncePerTag) {
  Registry r;
  const auto a = Tag("btc"), b = Tag("ltc");
  EXPECT_TRUE(r.Record(Parent(a, 5)).empty());
  EXPECT_TRUE(r.Record(Parent(a, 5)).empty());
  EXPECT_EQ(r.Entries(a).size(), 1u);
  EXPECT_TRUE(r.Record(Parent(b, 5)).empty());
  EXPECT_EQ(r.Entries(b).size(), 1u);
  EXPECT_TRUE(r.Entries(Tag("none")).empty());
  auto tags = r.Tags();
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<ParentTag>{a, b}));
}

TEST(Registry, UnknownHeightNeverCanonical) {
  Registry r;
  const auto t = Tag("xmr");
  RegistryEntry e = Parent(t, 7);
  e.ParentHeight = -1;
  EXPECT_TRUE(r.Record(e).empty());
  RegistryEntry f = Parent(t, 7, 1);
  f.ParentHeight = -1;
  EXPECT_TRUE(r.Record(f).empty());
  EXPECT_EQ(r.Entries(t), (std::vector<RegistryEntry>{e, f}));
  EXPECT_TRUE(r.Alerts().empty());
}

TEST(Registry, SamePredecessorKeepsFirstCanonical) {
  Registry r;
  const auto t = Tag("btc");
  r.Record(Parent(t, 10));
  RegistryEntry sibling = Parent(t, 10);
  sibling.ParentHash = H(999);  // another block on the same predecessor
  EXPECT_TRUE(r.Record(sibling).empty());
  // A reorg at 10 now reports the first entry as the old canonical one.
  auto alerts = r.Record(Parent(t, 10, 1));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Old, Parent(t, 10));
}

TEST(Registry, DepthExample) {
  struct Case {
    int64_t at;
    int64_t depth;
    bool deep;
  };
  for (const Case c : {Case{100, 2, false}, Case{99, 3, true}}) {
    SCOPED_TRACE(c.at);
    Registry r;
    const auto t = Tag("btc");
    for (int64_t h = 0; h <= 100; ++h) r.Record(Parent(t, h));
    const RegistryEntry fork = Parent(t, c.at, 1);
    auto alerts = r.Record(fork);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].Tag, t);
    EXPECT_EQ(alerts[0].ParentHeight, c.at);
    EXPECT_EQ(alerts[0].Depth, c.depth);
    EXPECT_EQ(alerts[0].Deep, c.deep);
    EXPECT_EQ(alerts[0].Old, Parent(t, c.at));
    EXPECT_EQ(alerts[0].New, fork);
    EXPECT_EQ(r.Alerts(), alerts);

    // Canonical heights above the fork are gone: the new branch grows above it
    // without alerts, and the old branch's blocks are already seen.
    for (int64_t h = c.at + 1; h <= 101; ++h) EXPECT_TRUE(r.Record(Parent(t, h, 1)).empty());
    EXPECT_TRUE(r.Record(Parent(t, 100)).empty());
    EXPECT_EQ(r.Alerts().size(), 1u);
    // Back on the old branch one above the fork: a fresh reorg against the new one.
    RegistryEntry back = Parent(t, c.at + 1, 2);
    back.ParentPrev = Parent(t, c.at).ParentHash;
    EXPECT_EQ(r.Record(back).size(), 1u);
  }
}

TEST(Registry, DepthSaturatesOnHugeParentHeights) {
  Registry r;
  const auto t = Tag("btc");
  r.Record(Parent(t, 1));
  r.Record(Parent(t, std::numeric_limits<int64_t>::max()));
  auto alerts = r.Record(Parent(t, 1, 1));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Depth, std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(alerts[0].Deep);
}

TEST(Registry, TrimsToNewestEntries) {
  Registry r;
  const auto t = Tag("btc");
  for (int64_t h = 0; h < 200'000; ++h) r.Record(Parent(t, h));
  EXPECT_EQ(r.Entries(t).size(), 200'000u);
  r.Record(Parent(t, 200'000));
  const auto kept = r.Entries(t);
  ASSERT_EQ(kept.size(), 100'000u);
  EXPECT_EQ(kept.front(), Parent(t, 100'001));
  EXPECT_EQ(kept.back(), Parent(t, 200'000));

  // Heights within MaxKeep of the top stay canonical.
  EXPECT_EQ(r.Record(Parent(t, 150'000, 1)).size(), 1u);
  // A trimmed parent hash can be recorded again; its canonical height was
  // dropped too (below maxHeight - MaxKeep), so it becomes canonical quietly.
  EXPECT_TRUE(r.Record(Parent(t, 5)).empty());
  EXPECT_EQ(r.Entries(t).size(), 100'002u);
  EXPECT_EQ(r.Record(Parent(t, 5, 1)).size(), 1u);
}

TEST(Registry, KeepsNewestAlerts) {
  Registry r;
  r.MaxAlerts = 3;
  const auto t = Tag("btc");
  r.Record(Parent(t, 1));
  std::vector<Alert> all;
  for (uint64_t b = 1; b <= 4; ++b) {
    auto a = r.Record(Parent(t, 1, b));
    ASSERT_EQ(a.size(), 1u);
    all.push_back(a[0]);
  }
  EXPECT_EQ(r.Alerts(), (std::vector<Alert>{all[1], all[2], all[3]}));
}

TEST(Registry, TenThousandAndFirstAlertDropsOldest) {
  Registry r;
  const auto t = Tag("btc");
  r.Record(Parent(t, 1));
  for (uint64_t b = 1; b <= 10'001; ++b) ASSERT_EQ(r.Record(Parent(t, 1, b)).size(), 1u);
  const auto kept = r.Alerts();
  ASSERT_EQ(kept.size(), 10'000u);
  EXPECT_EQ(kept.front().New, Parent(t, 1, 2));
  EXPECT_EQ(kept.back().New, Parent(t, 1, 10'001));
}

TEST(Registry, AlertLogLineQuotesTag) {
  Alert a;
  a.Tag = {'b', 't', '"', '\n', 0, 'x', 'y', 'z'};
  a.ParentHeight = 99;
  a.Depth = 3;
  a.Deep = true;
  EXPECT_EQ(tagString(a.Tag), "bt\"\n");
  EXPECT_EQ(AlertLogLine(a),
            "registry ALERT: parent \"bt\\\"\\n\" reorg at height 99, depth 3 (deep=true)");
  a.Tag = Tag("dogecoin");  // eight bytes, no zero
  a.Deep = false;
  EXPECT_EQ(AlertLogLine(a),
            "registry ALERT: parent \"dogecoin\" reorg at height 99, depth 3 (deep=false)");
}

TEST(Registry, EntryWithoutProof) {
  types::Block b;
  b.Header.Version = 0x20000000;
  const RegistryEntry e = NewRegistryEntry(b, nullptr, 12);
  EXPECT_EQ(e.Tag, ParentTag{});
  EXPECT_TRUE(e.ParentHash.IsZero());
  EXPECT_EQ(e.ParentHeight, -1);
  EXPECT_EQ(e.QlxHeight, 12);
  EXPECT_EQ(e.QlxHash, b.Hash());
}

}  // namespace
}  // namespace quarlex::consensus
