/*
 * Runs the syncer against a scripted node and a real index in a temporary directory, and checks
 * how the index follows the node's chain. Fixture ties the three together: a test sets a chain,
 * runs single passes with step or the whole loop on a thread, then reads the index, the status and
 * the log. Replaced chains bring out wiping, rolling back and waiting, and hooks make chosen calls
 * fail. The last part puts a node with limited batches in front of the scripted one to check how
 * the window of blocks adapts.
 */
#include "explorer/syncer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "explorer/fakenode_test.h"
#include "internal/http/client.h"

namespace quarlex::explorer {
namespace {

using namespace std::chrono_literals;
using testing::FakeNode;
using testing::makeBlocks;

// The syncer keeps references to node and to the index behind ix, so both must outlive it.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Index> ix;
  FakeNode node;
  std::mutex logMu;
  std::vector<std::string> logs;
  std::unique_ptr<Syncer> syncer;

  // The interval matters only to tests that call Run, as Step itself does not wait for it. The
  // batch of 0 selects the default of 200 blocks per pass.
  explicit Fixture(std::chrono::milliseconds interval = 2s) {
    char tmpl[] = "/tmp/explorer-sync-XXXXXX";
    dir = mkdtemp(tmpl);
    ix = std::move(*OpenIndex((dir / "ix").string()));
    // Run logs while it holds the syncer's own mutex, so this callback must not ask for Status,
    // which takes the same one.
    syncer = std::make_unique<Syncer>(node, *ix, [this](std::string_view l) {
      std::lock_guard lock(logMu);
      logs.emplace_back(l);
    }, interval, 0);
  }
  ~Fixture() {
    // The syncer goes before the index it refers to, and the index before its directory is
    // deleted.
    syncer.reset();
    ix.reset();
    std::filesystem::remove_all(dir);
  }
  int logCount(std::string_view prefix) {
    std::lock_guard lock(logMu);
    int n = 0;
    for (auto& l : logs) n += l.starts_with(prefix);
    return n;
  }
  // One pass, true when more blocks are known to be missing. A failed pass is recorded and gives
  // false, so loops over step end instead of spinning on an error.
  bool step() {
    auto r = syncer->Step(Context::Background());
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r && *r;
  }
};

// The heights run from 0 to n - 1, so a chain of 451 blocks has its tip at 450.
std::vector<testing::FakeBlock> chainOf(const std::string& seed, int64_t n) {
  return makeBlocks(seed, 0, n, "");
}

// The first `keep` blocks of `base` followed by blocks of another branch up to n.
std::vector<testing::FakeBlock> forkOf(std::vector<testing::FakeBlock> base, size_t keep,
                                       int64_t n, const std::string& seed) {
  // keep must be from 1 to the length of base, because the last kept block supplies the previous
  // hash of the new branch. base is a copy, so the caller's chain stays as it was.
  base.resize(keep);
  auto more = makeBlocks(seed, static_cast<int64_t>(keep), n, base.back().hash);
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST(Syncer, FourHundredFiftyBlocksInThreePasses) {
  Fixture f;
  f.node.setChain(chainOf("a", 451));
  auto st = f.syncer->Status();
  // Before the first pass the node's height is still 0 while an empty index reports -1; as they
  // differ, Synced is false.
  EXPECT_EQ(st.NodeHeight, 0);
  EXPECT_EQ(st.IndexHeight, -1);
  EXPECT_FALSE(st.Synced);
  EXPECT_EQ(st.LastSync, std::chrono::system_clock::time_point{});
  // At 200 blocks per pass the 451 blocks end at heights 199, 399 and 450. The result says whether
  // the node is still ahead, so the third pass gives false.
  EXPECT_TRUE(f.step());
  EXPECT_EQ(f.ix->Height(), 199);
  EXPECT_TRUE(f.step());
  EXPECT_EQ(f.ix->Height(), 399);
  EXPECT_FALSE(f.step());
  EXPECT_EQ(f.ix->Height(), 450);
  // Block 0 adds nothing to the supply, so 450 blocks of 10 coins count, in units of 8 decimals.
  EXPECT_EQ(f.ix->Supply(), 450 * int64_t{1'000'000'000});
  st = f.syncer->Status();
  EXPECT_EQ(st.NodeHeight, 450);
  EXPECT_TRUE(st.Synced);
}

TEST(Syncer, GenesisChangeWipesAndRefills) {
  Fixture f;
  f.node.setChain(chainOf("a", 20));
  f.step();
  f.node.setChain(chainOf("b", 5));
  // The genesis comparison comes before the rewind, so the 20 old blocks are wiped at once and the
  // five new ones are appended in the same pass.
  EXPECT_FALSE(f.step());
  EXPECT_EQ(f.logCount("sync: node genesis "), 1);
  EXPECT_EQ(f.ix->Height(), 4);
  EXPECT_EQ(f.ix->Meta(0)->Hash, testing::hashText("b/0"));
  // Address records go with the blocks: an address of the old chain is unknown again.
  EXPECT_FALSE(f.ix->Address("addr-a", 0, 1).Known);
}

TEST(Syncer, ReorganisationOfThreeBlocks) {
  Fixture f;
  auto a = chainOf("a", 30);
  f.node.setChain(a);
  f.step();
  // Blocks 0 to 26 stay common and the new branch runs from 27 to 30. The old tip is 29, so 29, 28
  // and 27 are rolled back before four blocks are appended.
  f.node.setChain(forkOf(a, 27, 31, "b"));
  EXPECT_FALSE(f.step());
  auto st = f.syncer->Status();
  EXPECT_EQ(st.Reorgs, 1);
  EXPECT_NE(st.LastReorg.find(": rolled back 3 block(s) from height 29"), std::string::npos)
      << st.LastReorg;
  EXPECT_EQ(f.logCount("sync: reorg, rolled back 3 block(s) from height 29"), 1);
  EXPECT_EQ(f.ix->Height(), 30);
  EXPECT_EQ(f.ix->Tip()->Hash, testing::hashText("b/30"));
  // Blocks 1 to 26 still pay addr-a 10 coins each; what the three removed blocks paid is gone.
  EXPECT_EQ(f.ix->Address("addr-a", 0, 1).State.Balance, 26 * int64_t{1'000'000'000});
}

TEST(Syncer, ShorterNodeRollsBackWithoutAskingAboveItsTip) {
  Fixture f;
  auto a = chainOf("a", 30);
  f.node.setChain(a);
  f.step();
  a.resize(20);
  f.node.setChain(a);
  // Drops the calls of the first pass, which asked for the same heights while it appended them.
  f.node.calls.clear();
  EXPECT_FALSE(f.step());
  EXPECT_EQ(f.ix->Height(), 19);
  // Above the node's tip of 19 there is nothing to compare, so those ten blocks are rolled back
  // without a request, and the rewind first asks at 19.
  for (int h = 20; h < 30; ++h) EXPECT_EQ(f.node.count("getblockhash [" + std::to_string(h) + "]"), 0);
  EXPECT_EQ(f.node.count("getblockhash [19]"), 1);
  EXPECT_EQ(f.syncer->Status().Reorgs, 1);
}

TEST(Syncer, ErrorAtTheFirstComparisonLeavesTheIndex) {
  Fixture f;
  f.node.setChain(chainOf("a", 10));
  f.step();
  f.node.hook = [](std::string_view m, std::string_view p) -> std::optional<base::Status> {
    // The genesis check asks for [0] and passes; only the comparison of the tip fails. An error
    // other than not found says nothing about the chain, so the rewind stops before any rollback.
    if (m == "getblockhash" && p == "[9]") return base::Fail(MakeRPCError({-1, "boom"}));
    return std::nullopt;
  };
  auto r = f.syncer->Step(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rpc error -1: boom");
  EXPECT_EQ(f.ix->Height(), 9);
}

TEST(Syncer, DivergenceBeyondTwoThousandBlocksWipes) {
  Fixture f;
  auto a = chainOf("a", 2101);
  f.node.setChain(a);
  while (f.step()) {
  }
  ASSERT_EQ(f.ix->Height(), 2100);
  // Block 0 is shared, so the genesis check passes, but 2,100 blocks differ. After 2,000 rollbacks
  // the tip is at height 100 and still on the old branch, and the index is wiped.
  f.node.setChain(forkOf(a, 1, 2101, "b"));
  EXPECT_TRUE(f.step());  // wiped, then the first batch again
  EXPECT_EQ(f.logCount("sync: divergence deeper than 2000 blocks: resetting index"), 1);
  // The wipe returns before the reorganisation is counted.
  EXPECT_EQ(f.syncer->Status().Reorgs, 0);
  EXPECT_EQ(f.ix->Height(), 199);
  EXPECT_EQ(f.ix->Meta(1)->Hash, testing::hashText("b/1"));
}

TEST(Syncer, LinkMissRetriesAtOnceThenWaits) {
  Fixture f;
  auto a = chainOf("a", 10);
  f.node.setChain(a);
  f.step();
  // The node's block 10 never links to the indexed tip.
  auto odd = makeBlocks("x", 10, 11, testing::hashText("elsewhere"));
  a.push_back(odd[0]);
  f.node.setChain(a);
  f.node.hook = [&](std::string_view, std::string_view) -> std::optional<base::Status> {
    return std::nullopt;
  };
  // Index tip 9 matches the node's block 9, block 10's prev is elsewhere.
  EXPECT_TRUE(f.step());   // first miss: next pass at once
  EXPECT_FALSE(f.step());  // the same miss again: wait
  // The mark of a miss is cleared only by an appended block, so a third pass waits as well.
  EXPECT_FALSE(f.step());
}

TEST(Syncer, EqualErrorsAreLoggedOnce) {
  Fixture f(1ms);
  f.node.setChain(chainOf("a", 3));
  std::atomic<int> n{0};
  auto [ctx, cancel] = Context::Background().WithCancel();
  f.node.hook = [&, c = cancel](std::string_view m, std::string_view) -> std::optional<base::Status> {
    if (m != "getblockcount") return std::nullopt;
    // Step asks for the block count first and only once, so k is the number of the pass: 1 to 5
    // fail, 6 succeeds, 7 to 11 fail and 12 succeeds.
    int k = ++n;
    // Run stores the result of a pass before it looks at the context again, so canceling inside
    // pass 12 still lets that pass clear the last error.
    if (k == 12) c();
    if (k <= 5 || (k >= 7 && k <= 11)) return base::Fail("rpc: connection refused");
    return std::nullopt;
  };
  std::thread t([&, ctx = ctx] { f.syncer->Run(ctx); });
  t.join();
  // Logged at passes 1 and 7: the success between them clears the remembered text, so the same
  // error counts as new.
  EXPECT_EQ(f.logCount("sync: rpc: connection refused"), 2);
  EXPECT_EQ(f.syncer->Status().LastError, "");  // the twelfth pass succeeded
}

TEST(Syncer, FetchBlockChecksTheHash) {
  FakeNode node;
  auto a = chainOf("a", 3);
  node.setChain(a);
  auto fb = FetchBlock(Context::Background(), node, a[2].hash);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->Block.Height, 2);
  ASSERT_EQ(fb->Txs.size(), 1u);
  EXPECT_EQ(fb->Txs[0].Vout[0].Value, 10.0);
  node.hook = [&](std::string_view, std::string_view) -> std::optional<base::Status> {
    return std::nullopt;
  };
  // An answer for another block.
  std::string upper = a[2].hash;
  // FetchBlock compares the strings exactly, so an answer that spells the hash otherwise than the
  // request is refused.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  node.chain[2].hash = upper;
  auto bad = FetchBlock(Context::Background(), node, upper);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "getblock: hash mismatch");
  // FetchBlock hands on the node's error as it is, so callers can still recognise a block that was
  // not found.
  EXPECT_TRUE(IsNotFound(FetchBlock(Context::Background(), node, "00").error()));
}

TEST(Syncer, RunEndsWhenCanceledDuringTheWait) {
  // With an hour between passes the test ends in time only if canceling cuts the wait short.
  Fixture f(1h);
  f.node.setChain(chainOf("a", 3));
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([&, ctx = ctx] { f.syncer->Run(ctx); });
  while (f.ix->Height() < 2) std::this_thread::sleep_for(1ms);
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
}  // namespace quarlex::explorer

namespace quarlex::explorer {
namespace {

// The scripted node behind a batch that answers at most `limit` getblock
// calls per round trip (more are "too large", as a node's answer beyond the
// client's limit is) and counts its round trips.
struct BatchingNode final : Caller {
  FakeNode& node;
  size_t limit;
  int rounds = 0;
  std::vector<size_t> sizes;  // getblock batch sizes asked for
  BatchingNode(FakeNode& n, size_t l) : node(n), limit(l) {}
  base::Status Call(const Context& ctx, std::string_view m, std::string_view p, Target* t) override {
    ++rounds;
    return node.Call(ctx, m, p, t);
  }
  // A batch counts as one round trip however many calls it holds. Beyond the limit every getblock
  // call in it fails alike and no target is filled; the error is wrapped so that Is still finds
  // ErrBodyTooLarge.
  std::vector<base::Status> Batch(const Context& ctx, std::string_view m, const std::vector<std::string>& ps,
                                  const std::vector<Target*>& ts) override {
    ++rounds;
    if (m == "getblock") {
      sizes.push_back(ps.size());
      if (ps.size() > limit)
        return std::vector<base::Status>(ps.size(), base::Fail(base::Errorf("rpc: HTTP 200: bad response: %w",
                                                                            http::ErrBodyTooLarge)));
    }
    std::vector<base::Status> out;
    for (size_t i = 0; i < ps.size(); ++i) out.push_back(node.Call(ctx, m, ps[i], ts[i]));
    return out;
  }
};

// The raw bytes of the index file, so that two indexes can be compared exactly.
std::string fileOf(const Index& ix) {
  std::ifstream f(ix.Path(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Syncer, BatchedWindowsIndexTheSameFileAsSingleCalls) {
  auto chain = chainOf("w", 451);
  // One call per block: the plain node.
  Fixture plain;
  plain.node.setChain(chain);
  while (plain.step()) {
  }
  ASSERT_EQ(plain.ix->Height(), 450);

  // Batches, with answers too large beyond 5 blocks: the window shrinks
  // until they fit and the sync goes on.
  Fixture f;
  f.node.setChain(chain);
  BatchingNode batching(f.node, 5);
  // A second syncer works on the fixture's index; f.syncer is not run here, which keeps the index
  // to a single writer.
  Syncer s(batching, *f.ix, nullptr, 2s, 0);
  // Three passes are enough for 451 blocks. The bound of ten makes a sync that stalls fail the
  // test instead of running on.
  for (int i = 0; i < 10; ++i) {
    auto r = s.Step(Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    if (!*r) break;
  }
  ASSERT_EQ(f.ix->Height(), 450);
  EXPECT_EQ(fileOf(*f.ix), fileOf(*plain.ix));
  ASSERT_GE(batching.sizes.size(), 2u);
  EXPECT_EQ(batching.sizes[0], 16u);  // the first window
  // Each batch that is too large halves the window, from 16 to 8 to 4, and 4 fits the limit of 5.
  EXPECT_EQ(batching.sizes[1], 8u);
  EXPECT_EQ(batching.sizes[2], 4u);
  // The lowered cap holds for a hundred windows before it is tried higher.
  size_t tooLarge = 0;
  // At 4 blocks per window, a hundred good windows bring in 400 blocks. The cap then doubles to 8,
  // one batch is too large, and the window falls back to 4 for the remaining 51 blocks.
  for (size_t i = 3; i < batching.sizes.size(); ++i) tooLarge += batching.sizes[i] > 5;
  EXPECT_LE(tooLarge, 1u);
  // Far fewer round trips than the two per block of single calls.
  EXPECT_LT(batching.rounds, 451);

  // A single block too large for one answer fails the pass with the error.
  Fixture g;
  g.node.setChain(chain);
  // A limit of 0 refuses every getblock batch. The window halves from 16 down to 1, and a single
  // block cannot be split further, so its error ends the pass with nothing appended.
  BatchingNode tiny(g.node, 0);
  Syncer t(tiny, *g.ix, nullptr, 2s, 0);
  auto r = t.Step(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(http::ErrBodyTooLarge));
  EXPECT_EQ(g.ix->Height(), -1);
}

}  // namespace
}  // namespace quarlex::explorer
