#include "consensus/headertree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "consensus/compact.h"
#include "consensus/difficulty.h"
#include "consensus/pow_check.h"
#include "consensus/registry.h"
#include "consensus/reward.h"
#include "consensus/testutil/pow_swap.h"
#include "consensus/testutil/proof_builder.h"
#include "consensus/validation.h"
#include "consensus/weight.h"

namespace quarlex::consensus {
namespace {

const Params& Regtest() {
  static const Params p = RegTestParams();
  return p;
}
const Params& Mainnet() {
  static const Params p = MainNetParams();
  return p;
}

constexpr uint32_t kLimit = 0x207fffff;  // regtest limit of every algorithm

// A header on top of parent: algorithm algo, dt seconds after the parent, the
// bits NextBits demands (or the given ones) and a nonce that keeps it apart
// from its siblings.
types::Header Child(const BlockIndex* parent, int algo, uint32_t salt, const Params& p = Regtest(),
                    int64_t dt = 60, std::optional<uint32_t> bits = std::nullopt) {
  types::Header h;
  h.Version = 0x20000000;
  h.SetAlgo(algo);
  h.PrevBlock = parent->Hash;
  h.Time = static_cast<uint32_t>(parent->Header.Time + dt);
  h.Bits = bits ? *bits : NextBits(parent, algo, p);
  h.Nonce = salt;
  return h;
}

// Grinds the nonce until the header's double SHA-256 meets its target.
types::Header Mined(types::Header h) {
  const BigInt target = CompactToBig(h.Bits);
  while (BigFromLE(h.Hash()) > target) ++h.Nonce;
  return h;
}

// Links a stored header and marks its data present.
const BlockIndex* AddConnected(Chain& c, const types::Header& h, ChainChange* change = nullptr) {
  HeaderResult r = c.AcceptStoredHeader(h, nullptr);
  EXPECT_TRUE(r.ok()) << r.Err.error().Message();
  ChainChange ch = c.Connect(r.Node);
  if (change != nullptr) *change = ch;
  return r.Node;
}

// count connected blocks on top of parent, cycling through algos.
const BlockIndex* Extend(Chain& c, const BlockIndex* parent, int count, std::vector<int> algos,
                         uint32_t salt) {
  for (int i = 0; i < count; ++i) {
    parent = AddConnected(c, Child(parent, algos[static_cast<size_t>(i) % algos.size()],
                                   salt + static_cast<uint32_t>(i)));
  }
  return parent;
}

std::vector<const BlockIndex*> Path(const BlockIndex* from, const BlockIndex* to) {
  std::vector<const BlockIndex*> out;
  for (const BlockIndex* b = to; b != from; b = b->Parent) out.push_back(b);
  std::reverse(out.begin(), out.end());
  return out;
}

TEST(HeaderTree, StartsWithGenesis) {
  Chain c(Regtest());
  const BlockIndex* g = c.Genesis();
  EXPECT_EQ(g->Hash, Regtest().GenesisHash);
  EXPECT_EQ(c.Tip(), g);
  EXPECT_EQ(c.Height(), 0);
  EXPECT_EQ(c.BestHeader(), g);
  EXPECT_EQ(c.Get(g->Hash), g);
  EXPECT_EQ(g->status, StatusHaveData | StatusDataChain);
  EXPECT_EQ(g->seq, 0u);
  EXPECT_EQ(c.AtHeight(0), g);
  EXPECT_EQ(c.AtHeight(-1), nullptr);
  EXPECT_EQ(c.AtHeight(1), nullptr);
  EXPECT_EQ(c.LastFinal(), nullptr);
  EXPECT_FALSE(c.IsFinal(g));
}

TEST(HeaderTree, AcceptHeaderChecksAndLinks) {
  Chain c(Regtest());
  const types::Header h = Mined(Child(c.Genesis(), types::AlgoSha256d, 1));
  const int64_t now = h.Time;
  HeaderResult r = c.AcceptHeader(h, nullptr, now);
  ASSERT_TRUE(r.ok()) << r.Err.error().Message();
  const BlockIndex* n = r.Node;
  EXPECT_EQ(n->Parent, c.Genesis());
  EXPECT_EQ(n->seq, 1u);
  EXPECT_EQ(n->status, 0);
  EXPECT_EQ(n->Weight, c.Genesis()->Weight + n->OwnWeight());
  EXPECT_GT(n->Supply, 0);
  EXPECT_EQ(c.BestHeader(), n);
  EXPECT_EQ(c.Tip(), c.Genesis());  // no data yet

  // Accepted again: the same node, no error, no second link.
  HeaderResult again = c.AcceptHeader(h, nullptr, now);
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.Node, n);
  EXPECT_EQ(c.Genesis()->children.size(), 1u);

  ChainChange ch = c.Connect(n);
  ASSERT_TRUE(ch.ok());
  EXPECT_TRUE(ch.Disconnected.empty());
  EXPECT_EQ(ch.Connected, std::vector<const BlockIndex*>{n});
  EXPECT_EQ(c.Tip(), n);

  // After invalidation the header is returned with the invalid error.
  ASSERT_TRUE(c.Invalidate(n).ok());
  HeaderResult bad = c.AcceptHeader(h, nullptr, now);
  EXPECT_EQ(bad.Node, n);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.Err.error().Is(ErrInvalidAncestor));
  // So is a child of it, without a node.
  HeaderResult child = c.AcceptStoredHeader(Child(n, 0, 2), nullptr);
  EXPECT_EQ(child.Node, nullptr);
  EXPECT_TRUE(child.Err.error().Is(ErrInvalidAncestor));
}

TEST(HeaderTree, RefusedHeadersLeaveTreeUnchanged) {
  struct Case {
    std::string name;
    const Params* p;
    types::Header h;
    bool stored;  // through AcceptStoredHeader
    const base::Error* want;
  };
  Chain reg(Regtest());
  Chain main(Mainnet());
  const BlockIndex* rg = reg.Genesis();
  const BlockIndex* mg = main.Genesis();
  types::Header algo8 = Child(rg, 0, 1);
  algo8.Version |= 0x800;  // algorithm id 8
  types::Header badBits = Mined(Child(rg, 0, 2, Regtest(), 60, 0x1f7fffff));
  types::Header future = Mined(Child(rg, 0, 3, Regtest(), 100'000));
  types::Header highHash = Child(rg, 0, 4);
  while (BigFromLE(highHash.Hash()) <= CompactToBig(highHash.Bits)) ++highHash.Nonce;
  const std::vector<Case> cases = {
      {"algo 8 stored", &Regtest(), algo8, true, &ErrUnknownAlgo},
      {"algo 8 checked", &Regtest(), algo8, false, &ErrUnknownAlgo},
      {"randomx on mainnet", &Mainnet(), Child(mg, types::AlgoRandomx, 5, Mainnet()), false,
       &ErrAlgoNotEnabled},
      {"bits", &Regtest(), badBits, false, &ErrBadBits},
      {"future", &Regtest(), future, false, &ErrTimeTooFar},
      {"pow", &Regtest(), highHash, false, &ErrHashAboveTarget},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Chain& c = tc.p == &Mainnet() ? main : reg;
    const int64_t now = c.Genesis()->Header.Time + 60;
    HeaderResult r =
        tc.stored ? c.AcceptStoredHeader(tc.h, nullptr) : c.AcceptHeader(tc.h, nullptr, now);
    EXPECT_EQ(r.Node, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.Err.error().Is(*tc.want)) << r.Err.error().Message();
    EXPECT_EQ(c.Get(tc.h.Hash()), nullptr);
    EXPECT_TRUE(c.Genesis()->children.empty());
    EXPECT_EQ(c.BestHeader(), c.Genesis());
  }
  // Without checks only the algorithm id matters.
  EXPECT_TRUE(reg.AcceptStoredHeader(badBits, nullptr).ok());
  EXPECT_TRUE(reg.AcceptStoredHeader(highHash, nullptr).ok());
}

TEST(HeaderTree, OrphanLinkedWhenParentArrivesCheckedAtItsOwnTime) {
  Chain c(Regtest());
  const BlockIndex* g = c.Genesis();
  // Build parent and two children in a scratch tree to learn their headers.
  Chain scratch(Regtest());
  const types::Header parent = Mined(Child(g, 0, 1));
  const BlockIndex* sp = scratch.AcceptStoredHeader(parent, nullptr).Node;
  const types::Header early = Mined(Child(sp, 0, 2));  // arrives with a time it passes
  const types::Header late = Mined(Child(sp, 0, 3, Regtest(), 61));

  HeaderResult r = c.AcceptHeader(early, nullptr, early.Time);
  EXPECT_EQ(r.Node, nullptr);
  EXPECT_TRUE(r.Err.error().Is(ErrOrphanHeader));
  // late arrives with a clock 200 s behind its time: too far in the future.
  EXPECT_TRUE(c.AcceptHeader(late, nullptr, late.Time - 200).Err.error().Is(ErrOrphanHeader));
  EXPECT_EQ(c.OrphanCount(), 2u);

  // The parent comes with a clock at which early would be too far ahead, but
  // each pooled header is judged by the clock of its own arrival.
  HeaderResult pr = c.AcceptHeader(parent, nullptr, parent.Time - 100);
  ASSERT_TRUE(pr.ok());
  EXPECT_EQ(c.OrphanCount(), 0u);
  const BlockIndex* e = c.Get(early.Hash());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Parent, pr.Node);
  EXPECT_EQ(c.Get(late.Hash()), nullptr);  // refused and dropped
  // Stored headers are pooled without checks and linked without them.
  Chain s(Regtest());
  EXPECT_TRUE(s.AcceptStoredHeader(late, nullptr).Err.error().Is(ErrOrphanHeader));
  ASSERT_TRUE(s.AcceptStoredHeader(parent, nullptr).ok());
  EXPECT_NE(s.Get(late.Hash()), nullptr);
}

TEST(HeaderTree, CheckedOrphanStaysCheckedWhateverItsClock) {
  // A header offered with every check must never be linked without them,
  // even when the clock it came with reads before 1970.
  Chain scratch(Regtest());
  const types::Header parent = Mined(Child(scratch.Genesis(), 0, 1));
  const BlockIndex* sp = scratch.AcceptStoredHeader(parent, nullptr).Node;
  types::Header highHash = Child(sp, 0, 2);
  while (BigFromLE(highHash.Hash()) <= CompactToBig(highHash.Bits)) ++highHash.Nonce;

  for (const int64_t now : {int64_t{-1}, int64_t{-5}}) {
    SCOPED_TRACE(now);
    Chain c(Regtest());
    EXPECT_TRUE(c.AcceptHeader(highHash, nullptr, now).Err.error().Is(ErrOrphanHeader));
    ASSERT_TRUE(c.AcceptStoredHeader(parent, nullptr).ok());
    EXPECT_EQ(c.Get(highHash.Hash()), nullptr);
    EXPECT_EQ(c.OrphanCount(), 0u);
  }
}

TEST(HeaderTree, OrphansAcceptedDepthFirstInArrivalOrder) {
  // Tree of pooled headers under P:  P -> A -> A1, A2 ; P -> B -> B1, with a
  // run of 900 pooled headers below A2. Sequence numbers must follow nested
  // acceptance: A, A1, A2, A2's run, B, B1.
  Chain scratch(Regtest());
  const BlockIndex* g = scratch.Genesis();
  auto add = [&](const BlockIndex* parent, uint32_t salt) {
    types::Header h = Child(parent, 0, salt);
    return std::make_pair(h, scratch.AcceptStoredHeader(h, nullptr).Node);
  };
  auto [P, p] = add(g, 1);
  auto [A, a] = add(p, 2);
  auto [B, b] = add(p, 3);
  auto [A1, a1] = add(a, 4);
  auto [A2, a2] = add(a, 5);
  auto [B1, b1] = add(b, 6);
  std::vector<types::Header> run;
  const BlockIndex* r = a2;
  for (int i = 0; i < 900; ++i) {
    auto [h, n] = add(r, 100 + static_cast<uint32_t>(i));
    run.push_back(h);
    r = n;
  }

  Chain c(Regtest());
  // Arrival: B1, A2's run newest first, A1, B, A2, A.
  std::vector<types::Header> arrival = {B1};
  arrival.insert(arrival.end(), run.rbegin(), run.rend());
  for (const auto& h : {A1, B, A2, A}) arrival.push_back(h);
  for (const auto& h : arrival) {
    EXPECT_TRUE(c.AcceptStoredHeader(h, nullptr).Err.error().Is(ErrOrphanHeader));
  }
  ASSERT_TRUE(c.AcceptStoredHeader(P, nullptr).ok());
  EXPECT_EQ(c.OrphanCount(), 0u);
  // B arrived before A, so B's subtree comes first; within A, A1 before A2.
  std::vector<types::Hash> order = {P.Hash(), B.Hash(), B1.Hash(), A.Hash(), A1.Hash(), A2.Hash()};
  for (const auto& h : run) order.push_back(h.Hash());
  for (size_t i = 0; i < order.size(); ++i) {
    const BlockIndex* n = c.Get(order[i]);
    ASSERT_NE(n, nullptr) << i;
    EXPECT_EQ(n->seq, i + 1) << i;
  }
}

TEST(HeaderTree, OrphanPoolEvictsOldest) {
  Chain c(Regtest());
  Chain scratch(Regtest());
  std::vector<types::Header> orphans;
  std::vector<types::Header> parents;
  for (uint32_t i = 0; i < 1001; ++i) {
    const types::Header ph = Child(scratch.Genesis(), 0, 10'000 + i);
    parents.push_back(ph);
    orphans.push_back(Child(scratch.AcceptStoredHeader(ph, nullptr).Node, 0, i));
  }
  for (size_t i = 0; i < 1000; ++i) c.AcceptStoredHeader(orphans[i], nullptr);
  EXPECT_EQ(c.OrphanCount(), 1000u);
  c.AcceptStoredHeader(orphans[5], nullptr);  // already pooled: nothing changes
  EXPECT_EQ(c.OrphanCount(), 1000u);
  c.AcceptStoredHeader(orphans[1000], nullptr);
  EXPECT_EQ(c.OrphanCount(), 1000u);
  // The first one is gone: its parent links nothing; the second is still there.
  c.AcceptStoredHeader(parents[0], nullptr);
  EXPECT_EQ(c.Get(orphans[0].Hash()), nullptr);
  c.AcceptStoredHeader(parents[1], nullptr);
  EXPECT_NE(c.Get(orphans[1].Hash()), nullptr);
  EXPECT_EQ(c.OrphanCount(), 999u);
}

TEST(HeaderTree, SupplyAndWeightFollowEachBranch) {
  // Two branches of mixed algorithms from one fork: every node adds its own
  // algorithm's reward on top of its own parent, never the tip's.
  Chain c(Regtest());
  const BlockIndex* fork = Extend(c, c.Genesis(), 5, {0, 1, 3}, 1);
  const BlockIndex* a = Extend(c, fork, 12, {0, 0, 2, 4}, 100);
  const BlockIndex* b = Extend(c, fork, 9, {1, 3, 3}, 200);
  ASSERT_NE(a, b);
  EXPECT_EQ(c.Genesis()->Supply, 0);
  int64_t sum = 0;
  for (const BlockIndex* tip : {a, b}) {
    for (const BlockIndex* n = tip; n->Parent != nullptr; n = n->Parent) {
      SCOPED_TRACE(n->Height);
      const BlockIndex* p = n->Parent;
      EXPECT_EQ(n->Supply, p->Supply + BlockReward(p, n->Algo, Regtest()));
      EXPECT_EQ(n->OwnWeight(), BlockWeight(p, n->Header, Regtest()));
      EXPECT_EQ(n->Weight, p->Weight + n->OwnWeight());
      if (tip == a) sum += BlockReward(p, n->Algo, Regtest());
    }
  }
  EXPECT_EQ(a->Supply, sum);
}

TEST(HeaderTree, EqualWeightsPreferEarlierSeq) {
  Chain c(Regtest());
  const BlockIndex* g = c.Genesis();
  const BlockIndex* x = c.AcceptStoredHeader(Child(g, 0, 1), nullptr).Node;
  const BlockIndex* b = c.AcceptStoredHeader(Child(x, 0, 2), nullptr).Node;
  const BlockIndex* a = c.AcceptStoredHeader(Child(x, 0, 3), nullptr).Node;
  ASSERT_EQ(a->Weight, b->Weight);
  ASSERT_LT(b->seq, a->seq);
  EXPECT_EQ(c.BestHeader(), b);
  // Data of a, then b, arrives before x's: neither can become the tip yet.
  EXPECT_TRUE(c.Connect(a).Connected.empty());
  EXPECT_TRUE(c.Connect(b).Connected.empty());
  EXPECT_EQ(a->status, StatusHaveData);
  // x completes both data chains; the tip goes to b (earlier) in one step.
  ChainChange ch = c.Connect(x);
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(ch.Connected, (std::vector<const BlockIndex*>{x, b}));
  EXPECT_EQ(a->status, StatusHaveData | StatusDataChain);
  EXPECT_EQ(c.Tip(), b);
  // A later block of the same weight never replaces the tip.
  const BlockIndex* later = AddConnected(c, Child(x, 0, 4));
  EXPECT_EQ(c.Tip(), b);
  EXPECT_EQ(later->status, StatusHaveData | StatusDataChain);
}

TEST(HeaderTree, ConnectRefusesForeignAndInvalidNodes) {
  Chain c(Regtest());
  Chain other(Regtest());
  const BlockIndex* mine = c.AcceptStoredHeader(Child(c.Genesis(), 0, 1), nullptr).Node;
  const BlockIndex* foreign = other.AcceptStoredHeader(Child(other.Genesis(), 0, 1), nullptr).Node;
  ASSERT_EQ(mine->Hash, foreign->Hash);
  EXPECT_TRUE(c.Connect(foreign).Err.error().Is(ErrUnknownIndex));
  EXPECT_TRUE(c.Connect(nullptr).Err.error().Is(ErrUnknownIndex));
  EXPECT_TRUE(c.Invalidate(foreign).Err.error().Is(ErrUnknownIndex));
  EXPECT_TRUE(c.SetAppliedTip(foreign).error().Is(ErrUnknownIndex));
  EXPECT_EQ(mine->status, 0);
  ASSERT_TRUE(c.Invalidate(mine).ok());
  EXPECT_TRUE(c.Connect(mine).Err.error().Is(ErrInvalidAncestor));
}

TEST(HeaderTree, InvalidateTipActivatesBestRemaining) {
  Chain c(Regtest());
  const BlockIndex* g = c.Genesis();
  const BlockIndex* a1 = Extend(c, g, 1, {0}, 1);
  const BlockIndex* side = AddConnected(c, Child(a1, 0, 50));
  const BlockIndex* tip = Extend(c, a1, 2, {0}, 10);
  ASSERT_EQ(c.Tip(), tip);
  const BlockIndex* a2 = tip->Parent;

  ChainChange ch = c.Invalidate(tip);
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(ch.Disconnected, std::vector<const BlockIndex*>{tip});
  EXPECT_TRUE(ch.Connected.empty());  // a2 and side weigh the same; a2 stays
  EXPECT_EQ(c.Tip(), a2);

  ch = c.Invalidate(a2);
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(ch.Disconnected, std::vector<const BlockIndex*>{a2});
  EXPECT_EQ(ch.Connected, std::vector<const BlockIndex*>{side});
  EXPECT_EQ(c.Tip(), side);
  EXPECT_EQ(c.BestHeader(), side);
  EXPECT_TRUE(tip->IsInvalid());

  // Invalidating a side block off the main chain disconnects nothing.
  const BlockIndex* off = AddConnected(c, Child(g, 0, 77));
  ch = c.Invalidate(off);
  EXPECT_TRUE(ch.ok());
  EXPECT_TRUE(ch.Disconnected.empty() && ch.Connected.empty());
  EXPECT_EQ(c.Tip(), side);
}

// A set aside block and its subtree leave the choice until the block, or a
// new block on it, is connected again; it is not invalid.
TEST(HeaderTree, SetAsideBlockWaitsUntilConnectedAgain) {
  Chain c(Regtest());
  const BlockIndex* g = c.Genesis();
  const BlockIndex* a1 = Extend(c, g, 1, {0}, 1);
  const BlockIndex* f = AddConnected(c, Child(a1, 0, 2));
  const BlockIndex* f2 = AddConnected(c, Child(f, 0, 3));
  const BlockIndex* s = AddConnected(c, Child(a1, 0, 4));  // as heavy as f, later
  ASSERT_EQ(c.Tip(), f2);
  EXPECT_TRUE(c.MarkFailed(g).Err.error().Is(ErrReorgFinal));

  ChainChange ch = c.MarkFailed(f);
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(ch.Disconnected, (std::vector<const BlockIndex*>{f2, f}));
  EXPECT_EQ(ch.Connected, std::vector<const BlockIndex*>{s});
  EXPECT_EQ(c.Tip(), s);
  EXPECT_TRUE(c.IsFailed(f));
  EXPECT_FALSE(f->IsInvalid() || f2->IsInvalid());
  // A later, heavier branch above s is taken; one as heavy as s is not.
  const BlockIndex* s2 = AddConnected(c, Child(s, 0, 5));
  EXPECT_EQ(c.Tip(), s2);

  // Invalidating elsewhere does not bring the set aside subtree back.
  const BlockIndex* other = AddConnected(c, Child(g, 0, 6));
  ASSERT_TRUE(c.Invalidate(other).ok());
  EXPECT_EQ(c.Tip(), s2);

  // A new block on f2 needs f: f is tried again and the heavier branch wins.
  const BlockIndex* f3 = AddConnected(c, Child(f2, 0, 7));
  EXPECT_FALSE(c.IsFailed(f));
  EXPECT_EQ(c.Tip(), f3);

  // Set aside again; connecting f itself (it came again) makes its subtree
  // a candidate once more.
  ASSERT_TRUE(c.MarkFailed(f).ok());
  EXPECT_EQ(c.Tip(), s2);
  ch = c.Connect(f);
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(ch.Connected, (std::vector<const BlockIndex*>{f, f2, f3}));
  EXPECT_EQ(c.Tip(), f3);
}

// Sha256d (asic) and kawpow (gpu) in turns: two families, so blocks become
// final ten below the tip.
const std::vector<int> kTwoFamilies = {types::AlgoSha256d, types::AlgoKawpow};

TEST(HeaderTree, FinalityFollowsAppliedTip) {
  Chain c(Regtest());
  const BlockIndex* g = c.Genesis();
  const BlockIndex* tip = Extend(c, g, 30, kTwoFamilies, 1);
  EXPECT_EQ(c.LastFinal(), nullptr);  // nothing applied yet
  ASSERT_TRUE(c.SetAppliedTip(tip).has_value());
  const BlockIndex* fin = c.LastFinal();
  ASSERT_NE(fin, nullptr);
  // min(30 - 10, 27 - 1): sha256d at 29, 27; kawpow at 30, 28.
  EXPECT_EQ(fin->Height, 20);
  EXPECT_TRUE(c.IsFinal(fin));
  EXPECT_TRUE(c.IsFinal(c.AtHeight(3)));
  EXPECT_FALSE(c.IsFinal(c.AtHeight(21)));
  // Finality never moves back.
  ASSERT_TRUE(c.SetAppliedTip(c.AtHeight(12)).has_value());
  EXPECT_EQ(c.LastFinal(), fin);

  // Refused: genesis, a final main-chain block.
  for (const BlockIndex* n : {g, fin, c.AtHeight(5)}) {
    ChainChange ch = c.Invalidate(n);
    EXPECT_TRUE(ch.Err.error().Is(ErrReorgFinal));
    EXPECT_TRUE(ch.Disconnected.empty() && ch.Connected.empty());
  }
  EXPECT_EQ(c.Tip(), tip);
  EXPECT_FALSE(c.AtHeight(5)->IsInvalid());

  // A heavier side chain forking below the final block is never activated.
  const BlockIndex* fork = c.AtHeight(10);
  const BlockIndex* s = fork;
  ChainChange last;
  for (int i = 0; i < 40; ++i) {
    s = AddConnected(c, Child(s, kTwoFamilies[static_cast<size_t>(i) % 2], 500 + i), &last);
  }
  ASSERT_GT(s->Weight, tip->Weight);
  EXPECT_TRUE(last.Err.error().Is(ErrReorgFinal));
  EXPECT_TRUE(last.Disconnected.empty() && last.Connected.empty());
  EXPECT_EQ(c.Tip(), tip);
  EXPECT_FALSE(c.IsFinal(s->Ancestor(11)));  // side chain
  EXPECT_EQ(c.BestHeader(), s);
  // A side chain forking at the final block may win.
  const BlockIndex* s2 = Extend(c, fin, 40, kTwoFamilies, 900);
  EXPECT_EQ(c.Tip(), s2);
  EXPECT_EQ(c.LastFinal(), fin);
}

TEST(HeaderTree, FinalBlockOfTreeTipFailingItsTransactionsCanBeInvalidated) {
  // The tree's tip is far ahead, but the chain manager connected only up to
  // height 5; block 6 fails its transactions.
  Chain c(Regtest());
  const BlockIndex* tip = Extend(c, c.Genesis(), 40, kTwoFamilies, 1);
  const BlockIndex* applied = c.AtHeight(5);
  ASSERT_TRUE(c.SetAppliedTip(applied).has_value());
  EXPECT_EQ(c.LastFinal(), nullptr);
  const BlockIndex* bad = c.AtHeight(6);
  ChainChange ch = c.Invalidate(bad);
  ASSERT_TRUE(ch.ok()) << ch.Err.error().Message();
  EXPECT_EQ(ch.Disconnected.size(), 35u);
  EXPECT_EQ(ch.Disconnected.front(), tip);
  EXPECT_EQ(ch.Disconnected.back(), bad);
  EXPECT_EQ(c.Tip(), applied);

  // Had the tree declared finality on its own tip, block 6 would be stuck.
  Chain d(Regtest());
  Extend(d, d.Genesis(), 40, kTwoFamilies, 1);
  ASSERT_TRUE(d.SetAppliedTip(d.Tip()).has_value());
  EXPECT_TRUE(d.Invalidate(d.AtHeight(6)).Err.error().Is(ErrReorgFinal));
}

TEST(HeaderTree, InvalidateRefusedByFinalityStillReturnsItsDisconnects) {
  Chain c(Regtest());
  const BlockIndex* g = c.Genesis();
  const BlockIndex* tip = Extend(c, g, 30, kTwoFamilies, 1);
  ASSERT_TRUE(c.SetAppliedTip(tip).has_value());
  // A heavier branch below the final block sits refused among the data chains.
  Extend(c, c.AtHeight(2), 60, kTwoFamilies, 300);
  const BlockIndex* top = c.AtHeight(30);
  ChainChange ch = c.Invalidate(top);
  EXPECT_TRUE(ch.Err.error().Is(ErrReorgFinal));
  EXPECT_EQ(ch.Disconnected, std::vector<const BlockIndex*>{top});
  EXPECT_TRUE(ch.Connected.empty());
  EXPECT_EQ(c.Tip(), top->Parent);
}

TEST(HeaderTree, RestoresParentFieldsOnReplay) {
  Chain c(Regtest());
  const BlockIndex* n = c.AcceptStoredHeader(Child(c.Genesis(), 0, 1), nullptr).Node;
  ProofParent pp;
  pp.Hash[0] = 7;
  pp.Height = 1234;
  pp.Seed[1] = 9;
  const ParentTag tag = {'b', 't', 'c'};
  ASSERT_TRUE(c.RestoreParentFields(n, tag, pp).has_value());
  EXPECT_EQ(n->ParentTag(), tag);
  EXPECT_EQ(n->ParentHash(), pp.Hash);
  EXPECT_EQ(n->ParentHeight(), 1234);
  EXPECT_EQ(n->ParentSeed(), pp.Seed);
}

TEST(HeaderTree, MergeMinedHeaderRecordsItsParent) {
  testutil::ScopedPowVerify parentMeets(testutil::AlwaysMeets);
  Chain c(Regtest());
  types::Header h = Child(c.Genesis(), types::AlgoSha256d, 0);
  h.Version |= types::AuxPowFlag;
  h.Nonce = 0;
  testutil::ProofBuilder pb;
  pb.BlockHash = h.Hash();
  const types::AuxPow proof = pb.Build();
  const ParentData parent = ParentInfo(&proof, types::AlgoSha256d);
  ASSERT_EQ(parent.Height, 700000);

  auto check = [&](const BlockIndex* n) {
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->HasAuxPow);
    EXPECT_EQ(n->ParentTag(), proof.ParentChainTag);
    EXPECT_EQ(n->ParentHash(), parent.Hash);
    EXPECT_EQ(n->ParentHeight(), 700000);
  };
  HeaderResult r = c.AcceptHeader(h, &proof, h.Time);
  ASSERT_TRUE(r.ok()) << r.Err.error().Message();
  check(r.Node);
  // A restarted node that replays the stored block with its proof records
  // the same parent; without the proof nothing is recorded.
  Chain replay(Regtest());
  check(replay.AcceptStoredHeader(h, &proof).Node);
  Chain bare(Regtest());
  EXPECT_EQ(bare.AcceptStoredHeader(h, nullptr).Node->ParentHeight(), -1);
  // A merge-mined header needs its proof when checked.
  Chain strict(Regtest());
  EXPECT_TRUE(strict.AcceptHeader(h, nullptr, h.Time).Err.error().Is(ErrAuxMissing));

  types::Block b;
  b.Header = h;
  const RegistryEntry e = NewRegistryEntry(b, &proof, 1);
  EXPECT_EQ(e.Tag, proof.ParentChainTag);
  EXPECT_EQ(e.ParentHash, parent.Hash);
  EXPECT_EQ(e.ParentPrev, parent.PrevHash);
  EXPECT_EQ(e.ParentHeight, 700000);
  EXPECT_EQ(e.QlxHash, h.Hash());
}

// Headers of a single chain on top of genesis, each computed on the tree's
// own nodes as they are linked.
TEST(HeaderTree, LongChainDataInReverseThenInvalidateAtHeightOne) {
  constexpr int kBlocks = 200'000;
  Chain c(Regtest());
  std::vector<const BlockIndex*> nodes;
  nodes.reserve(kBlocks);
  const BlockIndex* parent = c.Genesis();
  for (int i = 0; i < kBlocks; ++i) {
    HeaderResult r = c.AcceptStoredHeader(
        Child(parent, types::AlgoSha256d, static_cast<uint32_t>(i), Regtest(), 60, kLimit),
        nullptr);
    ASSERT_TRUE(r.ok());
    nodes.push_back(parent = r.Node);
  }
  for (int i = kBlocks - 1; i >= 1; --i) {
    ChainChange ch = c.Connect(nodes[static_cast<size_t>(i)]);
    ASSERT_TRUE(ch.ok() && ch.Connected.empty());
  }
  ChainChange ch = c.Connect(nodes[0]);
  ASSERT_TRUE(ch.ok());
  ASSERT_EQ(ch.Connected.size(), static_cast<size_t>(kBlocks));
  EXPECT_EQ(ch.Connected.front(), nodes.front());
  EXPECT_EQ(ch.Connected.back(), nodes.back());
  EXPECT_EQ(c.Height(), kBlocks);

  ch = c.Invalidate(nodes[0]);
  ASSERT_TRUE(ch.ok());
  ASSERT_EQ(ch.Disconnected.size(), static_cast<size_t>(kBlocks));
  EXPECT_EQ(ch.Disconnected.front(), nodes.back());
  EXPECT_EQ(ch.Disconnected.back(), nodes.front());
  EXPECT_EQ(c.Tip(), c.Genesis());
  EXPECT_EQ(c.BestHeader(), c.Genesis());
  EXPECT_TRUE(nodes.back()->IsInvalid());
}

TEST(HeaderTree, QueriesRunAlongsideWriters) {
  Chain c(Regtest());
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const BlockIndex* tip = c.Tip();
        ASSERT_EQ(c.Get(tip->Hash), tip);
        ASSERT_EQ(tip->Ancestor(0), c.Genesis());
        const BlockIndex* at = c.AtHeight(tip->Height);
        ASSERT_TRUE(at == nullptr || at->Height == tip->Height);
        ++reads;
      }
    });
  }
  // The writer lets the readers in between its steps: it goes on only once
  // they have run more queries, so reads and writes interleave however the
  // threads are scheduled (on a loaded machine the readers may otherwise
  // start only after the last write).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto readersMoved = [&](int64_t past) {
    while (reads.load() <= past) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  const BlockIndex* a = c.Genesis();
  int interleaved = 0;
  for (int i = 0; i < 1000; ++i) {
    const int64_t before = reads.load();
    a = AddConnected(c, Child(a, 0, static_cast<uint32_t>(i)));
    if (i % 100 == 99) {
      // Knock the tip off and put a sibling in its place.
      ASSERT_TRUE(c.Invalidate(a).ok());
      a = AddConnected(c, Child(a->Parent, 0, 1'000'000 + static_cast<uint32_t>(i)));
    }
    if (i % 50 == 0 && readersMoved(before)) ++interleaved;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(c.Tip(), a);
  EXPECT_EQ(interleaved, 20);
}

// --- Differential test against a naive model ---

// The model keeps the block tree as plain records and recomputes the best
// chain from scratch after every step: the tip is a heaviest block whose
// whole path has data and no invalid block; the current tip (or, when it was
// invalidated, its deepest valid ancestor) stays while it is among the
// heaviest; otherwise the heaviest that entered the tree first wins.
struct ModelBlock {
  types::Header h;
  int parent = -1;  // model id; -1 for genesis
  bool linked = false;
  bool data = false;
  bool invalid = false;
  uint64_t seq = 0;
  BigInt weight;                // cumulative, from the tree's own weights
  std::vector<int> pooledKids;  // arrival order, while waiting
  std::vector<int> kids;
};

class Model {
 public:
  explicit Model(const Chain& c) {
    ModelBlock g;
    g.h = c.Genesis()->Header;
    g.linked = g.data = true;
    g.weight = c.Genesis()->Weight;
    blocks.push_back(g);
    byHash[g.h.Hash()] = 0;
  }

  // Arrival of block id at the tree.
  void Deliver(int id, const Chain& c) {
    ModelBlock& b = blocks[static_cast<size_t>(id)];
    if (b.linked || pooled.contains(id)) return;
    ModelBlock& par = blocks[static_cast<size_t>(b.parent)];
    if (!par.linked) {
      pooled.insert(id);
      par.pooledKids.push_back(id);
      return;
    }
    if (par.invalid) return;
    link(id, c);
  }

  void Data(int id) { blocks[static_cast<size_t>(id)].data = true; }

  void Invalidate(int id) {
    std::vector<int> stack{id};
    while (!stack.empty()) {
      const int x = stack.back();
      stack.pop_back();
      blocks[static_cast<size_t>(x)].invalid = true;
      for (int k : blocks[static_cast<size_t>(x)].kids) stack.push_back(k);
    }
  }

  bool Eligible(int id) const {
    for (int x = id; x != -1; x = blocks[static_cast<size_t>(x)].parent) {
      const ModelBlock& b = blocks[static_cast<size_t>(x)];
      if (!b.linked || !b.data || b.invalid) return false;
    }
    return true;
  }

  // The expected tip after a step.
  int Best() {
    while (!Eligible(tip)) tip = blocks[static_cast<size_t>(tip)].parent;
    BigInt heaviest = blocks[static_cast<size_t>(tip)].weight;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (Eligible(static_cast<int>(i)) && blocks[i].weight > heaviest) heaviest = blocks[i].weight;
    }
    if (blocks[static_cast<size_t>(tip)].weight == heaviest) return tip;
    int best = -1;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (!Eligible(static_cast<int>(i)) || blocks[i].weight != heaviest) continue;
      if (best < 0 || blocks[i].seq < blocks[static_cast<size_t>(best)].seq) {
        best = static_cast<int>(i);
      }
    }
    return tip = best;
  }

  // The heaviest valid linked block, earliest among equals.
  int BestHeader() const {
    int best = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const ModelBlock& b = blocks[i];
      if (!b.linked || b.invalid) continue;
      const ModelBlock& q = blocks[static_cast<size_t>(best)];
      if (b.weight > q.weight || (b.weight == q.weight && b.seq < q.seq))
        best = static_cast<int>(i);
    }
    return best;
  }

  std::vector<ModelBlock> blocks;
  std::map<types::Hash, int> byHash;
  std::set<int> pooled;
  uint64_t seq = 0;
  int tip = 0;

 private:
  // Links id and, nested, every pooled descendant (the plain recursive rule).
  void link(int id, const Chain& c) {
    ModelBlock& b = blocks[static_cast<size_t>(id)];
    b.linked = true;
    b.seq = ++seq;
    const BlockIndex* n = c.Get(b.h.Hash());
    ASSERT_NE(n, nullptr);
    b.weight = blocks[static_cast<size_t>(b.parent)].weight + n->OwnWeight();
    blocks[static_cast<size_t>(b.parent)].kids.push_back(id);
    const std::vector<int> waiting = b.pooledKids;
    b.pooledKids.clear();
    for (int k : waiting) {
      pooled.erase(k);
      link(k, c);
    }
  }
};

TEST(HeaderTree, RandomizedAgainstNaiveModel) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    Chain c(Regtest());
    Model m(c);
    // Headers are made on a scratch tree that links everything at once, so
    // their bits and times are known before the tree under test sees them.
    Chain scratch(Regtest());
    std::vector<const BlockIndex*> made = {scratch.Genesis()};
    std::vector<int> undelivered;
    // A block and its data may come in any order; data of unlinked blocks is
    // held back until they are linked (the chain manager stores only blocks
    // whose header is in the tree).
    std::vector<int> awaitingData;

    for (int step = 0; step < 2500; ++step) {
      const uint32_t op = rng() % 100;
      if (op < 40 && m.blocks.size() < 700) {
        // A new header under a random earlier block (mostly a recent one).
        const size_t n = made.size();
        const size_t parentId = rng() % 4 == 0 ? pick(n) : n - 1 - pick(std::min<size_t>(n, 8));
        // Two difficulties so that equal and unequal weights both occur.
        const uint32_t bits = rng() % 3 == 0 ? 0x2000ffff : kLimit;
        const types::Header h = Child(made[parentId], types::AlgoSha256d,
                                      static_cast<uint32_t>(step), Regtest(), 60, bits);
        made.push_back(scratch.AcceptStoredHeader(h, nullptr).Node);
        ModelBlock b;
        b.h = h;
        b.parent = static_cast<int>(parentId);
        const int id = static_cast<int>(m.blocks.size());
        m.blocks.push_back(b);
        m.byHash[h.Hash()] = id;
        undelivered.push_back(id);
        awaitingData.push_back(id);
      } else if (op < 70 && !undelivered.empty()) {
        const size_t i = pick(undelivered.size());
        const int id = undelivered[i];
        undelivered.erase(undelivered.begin() + static_cast<ptrdiff_t>(i));
        HeaderResult r = c.AcceptStoredHeader(m.blocks[static_cast<size_t>(id)].h, nullptr);
        m.Deliver(id, c);
        const ModelBlock& b = m.blocks[static_cast<size_t>(id)];
        if (b.linked) {
          ASSERT_TRUE(r.ok());
          // This block and every pooled descendant it released got the
          // sequence numbers of nested acceptance.
          for (const ModelBlock& x : m.blocks) {
            if (!x.linked) continue;
            const BlockIndex* n = c.Get(x.h.Hash());
            ASSERT_NE(n, nullptr);
            ASSERT_EQ(n->seq, x.seq);
          }
        } else if (m.pooled.contains(id)) {
          ASSERT_TRUE(r.Err.error().Is(ErrOrphanHeader));
        } else {
          ASSERT_TRUE(r.Err.error().Is(ErrInvalidAncestor));
        }
      } else if (op < 93 && !awaitingData.empty()) {
        const size_t i = pick(awaitingData.size());
        const int id = awaitingData[i];
        ModelBlock& b = m.blocks[static_cast<size_t>(id)];
        if (!b.linked) continue;
        awaitingData.erase(awaitingData.begin() + static_cast<ptrdiff_t>(i));
        const BlockIndex* node = c.Get(b.h.Hash());
        ChainChange ch = c.Connect(node);
        if (b.invalid) {
          ASSERT_TRUE(ch.Err.error().Is(ErrInvalidAncestor));
          continue;
        }
        ASSERT_TRUE(ch.ok());
        m.Data(id);
      } else if (op >= 93) {
        // Invalidate a random linked block other than genesis.
        std::vector<int> linked;
        for (size_t i = 1; i < m.blocks.size(); ++i) {
          if (m.blocks[i].linked) linked.push_back(static_cast<int>(i));
        }
        if (linked.empty()) continue;
        const int id = linked[pick(linked.size())];
        ChainChange ch = c.Invalidate(c.Get(m.blocks[static_cast<size_t>(id)].h.Hash()));
        ASSERT_TRUE(ch.ok());
        m.Invalidate(id);
      } else {
        continue;
      }

      // Compare after every step.
      const int want = m.Best();
      const BlockIndex* tip = c.Tip();
      ASSERT_EQ(tip->Hash, m.blocks[static_cast<size_t>(want)].h.Hash()) << "step " << step;
      ASSERT_EQ(tip->Weight, m.blocks[static_cast<size_t>(want)].weight);
      ASSERT_EQ(c.BestHeader()->Hash, m.blocks[static_cast<size_t>(m.BestHeader())].h.Hash())
          << "step " << step;
      // The main chain is the path to the tip.
      int x = want;
      for (int64_t h = tip->Height; h >= 0; --h) {
        ASSERT_EQ(c.AtHeight(h)->Hash, m.blocks[static_cast<size_t>(x)].h.Hash());
        x = m.blocks[static_cast<size_t>(x)].parent;
      }
      EXPECT_EQ(c.OrphanCount(), m.pooled.size());
    }
  }
}

// Applying the returned lists to a copy of the main chain reproduces the
// tree's new main chain, across reorganisations both ways.
TEST(HeaderTree, ChangeListsReproduceMainChain) {
  Chain c(Regtest());
  std::vector<const BlockIndex*> applied = {c.Genesis()};
  auto apply = [&](const ChainChange& ch) {
    for (const BlockIndex* d : ch.Disconnected) {
      ASSERT_EQ(applied.back(), d);
      applied.pop_back();
    }
    for (const BlockIndex* n : ch.Connected) {
      ASSERT_EQ(n->Parent, applied.back());
      applied.push_back(n);
    }
    for (size_t h = 0; h < applied.size(); ++h)
      ASSERT_EQ(c.AtHeight(static_cast<int64_t>(h)), applied[h]);
    ASSERT_EQ(c.Tip(), applied.back());
  };
  ChainChange ch;
  const BlockIndex* a = c.Genesis();
  for (int i = 0; i < 5; ++i) {
    a = AddConnected(c, Child(a, 0, static_cast<uint32_t>(i)), &ch);
    apply(ch);
  }
  // A branch from height 2, with data arriving top-down, overtakes at once.
  const BlockIndex* b = c.AtHeight(2);
  std::vector<const BlockIndex*> branch;
  for (int i = 0; i < 5; ++i) {
    b = c.AcceptStoredHeader(Child(b, 0, 100 + static_cast<uint32_t>(i)), nullptr).Node;
    branch.push_back(b);
  }
  for (size_t i = branch.size(); i-- > 0;) {
    ch = c.Connect(branch[i]);
    apply(ch);
  }
  EXPECT_EQ(c.Tip(), branch.back());
  EXPECT_EQ(ch.Disconnected.size(), 3u);
  EXPECT_EQ(ch.Connected, branch);
  // Invalidate the branch's first block: back to the first chain.
  ch = c.Invalidate(branch[0]);
  apply(ch);
  EXPECT_EQ(c.Tip(), a);
  EXPECT_EQ(ch.Connected, Path(c.AtHeight(2), a));
}

}  // namespace
}  // namespace quarlex::consensus
