/*
 * Runs LiveCache against an in-process Caller that answers from fixed JSON texts, so no node is
 * needed. Tests shape its behaviour by naming failing methods or adding a delay, then inspect the
 * snapshot and the number of fetches. Together they cover decoding, sharing between threads,
 * values kept through failures, the fallback names and canceled callers.
 */
#include "explorer/live.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/json/json.h"

namespace quarlex::explorer {
namespace {

using namespace std::chrono_literals;

// Answers the seven live calls from texts; methods listed in `down` fail.
struct LiveNode final : Caller {
  // Guards the lookup when several threads call; the tests change down only between their own
  // Gets.
  std::mutex mu;
  // The texts carry edge cases: a null lastfinal in getfinality, a tag with both a deep and a
  // shallow alert, a tie in the registry and a byte that is not valid UTF-8.
  std::map<std::string, std::string> answers = {
      {"getblockchaininfo",
       R"({"chain":"regtest","blocks":12,"headers":13,"bestblockhash":"ab","initialblockdownload":false,"mediantime":1700000000,"lastfinal":{"hash":"f1","height":2}})"},
      {"getmininginfo",
       R"({"algos":{"scrypt":{"difficulty":2.5,"bits":"1d00ffff","reward":10.0,"rewardsat":1000000000,"family":"asic","direct":true},"randomx":{"family":"cpu"}}})"},
      {"getfinality", R"({"finalitydepth":100,"finalityperfamily":2,"finalityfamilies":3,"lastfinal":null})"},
      {"getparentalerts", R"([{"tag":"btc","depth":3,"deep":true,"old":{"qlxhash":"q"}},{"tag":"ltc","deep":false},{"tag":"btc","deep":false}])"},
      {"getparentregistry", R"({"B":3,"A":3,"C":5})"},
      {"getnetworkinfo", "{\"connections\":3,\"connections_in\":1,\"connections_out\":2,\"subversion\":\"/x\xff/\"}"},
      {"getmempoolinfo", R"({"size":4,"bytes":900})"},
  };
  std::set<std::string> down;
  // Counts getblockchaininfo calls, which stand for fetches because each fetch starts with that
  // method. Failed ones count too.
  std::atomic<int> fetches{0};
  std::chrono::milliseconds delay{0};
  base::Status Call(const Context&, std::string_view method, std::string_view, Target* t) override {
    std::string a;
    {
      std::lock_guard lock(mu);
      if (method == "getblockchaininfo") fetches++;
      if (down.contains(std::string(method))) return base::Fail("rpc: connection refused");
      a = answers.at(std::string(method));
    }
    // Sleeps after the lock is released, holding the fetch open so that a second Get can arrive
    // meanwhile.
    if (method == "getblockchaininfo") std::this_thread::sleep_for(delay);
    auto doc = json::Parse(a);
    return t->Decode(doc->Root());
  }
};

TEST(LiveCache, FetchesSevenCallsIntoOneSnapshot) {
  LiveNode node;
  // The timeout of 0 picks the 8 s default.
  LiveCache cache(node, 4s, 0ms);
  auto l = cache.Get(Context::Background());
  EXPECT_TRUE(l->Errors.empty());
  EXPECT_EQ(l->Chain, "regtest");
  EXPECT_EQ(l->Blocks, 12);
  EXPECT_EQ(l->Headers, 13);
  ASSERT_TRUE(l->LastFinal);
  EXPECT_EQ(l->LastFinal->Height, 2);  // getfinality's null keeps the chain info's
  EXPECT_EQ(l->FinalFams, 3);
  EXPECT_EQ(l->Algos.at("scrypt").RewardSat, 1'000'000'000);
  // Table order, not the map's order, which would put randomx first.
  EXPECT_EQ(l->EnabledAlgos(), (std::vector<std::string>{"scrypt", "randomx"}));
  EXPECT_EQ(l->DeepAlerts(), 1);
  // The later shallow btc alert does not reset the tag to false.
  EXPECT_EQ(l->AlertTags(), (std::map<std::string, bool>{{"btc", true}, {"ltc", false}}));
  EXPECT_EQ(l->SortedTags(), (std::vector<std::string>{"C", "A", "B"}));
  // The stray byte 0xff comes back as U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(l->SubVersion, "/x\xEF\xBF\xBD/");
  EXPECT_EQ(l->MempoolBytes, 900);
  // Compares pointers: the second Get returns the very same object.
  EXPECT_EQ(cache.Get(Context::Background()), l);  // fresh for the TTL
  EXPECT_EQ(node.fetches, 1);
}

TEST(LiveCache, ConcurrentGetsShareOneFetch) {
  LiveNode node;
  node.delay = 200ms;
  // The TTL far exceeds the 200 ms delay, so even a thread that starts late finds a fresh
  // snapshot, and the count is 1 in either order.
  LiveCache cache(node, 4s, 0ms);
  std::shared_ptr<const Live> a, b;
  std::thread t1([&] { a = cache.Get(Context::Background()); });
  std::thread t2([&] { b = cache.Get(Context::Background()); });
  t1.join();
  t2.join();
  EXPECT_EQ(node.fetches, 1);
  EXPECT_EQ(a, b);
}

TEST(LiveCache, StaleValuesStayWhenTheNodeGoesDown) {
  LiveNode node;
  LiveCache cache(node, 1ms, 0ms);
  auto good = cache.Get(Context::Background());
  node.down = {"getblockchaininfo", "getmininginfo", "getfinality", "getparentalerts",
               "getparentregistry", "getnetworkinfo", "getmempoolinfo"};
  // Outlasts the 1 ms TTL, so the next Get must fetch again.
  std::this_thread::sleep_for(5ms);
  auto l = cache.Get(Context::Background());
  // A failed fetch still publishes a new object instead of returning the old one.
  EXPECT_NE(l, good);
  // All seven methods are down, yet one error is listed, since fetch stops after the first call
  // fails.
  EXPECT_EQ(l->Errors, std::vector<std::string>{"getblockchaininfo: rpc: connection refused"});
  EXPECT_EQ(l->Blocks, 12);
  EXPECT_EQ(l->Algos.size(), 2u);
  EXPECT_GE(l->FetchedAt, good->FetchedAt);
}

TEST(LiveCache, FirstFetchWithoutMiningInfo) {
  LiveNode node;
  node.down = {"getmininginfo"};
  LiveCache cache(node, 4s, 0ms);
  auto l = cache.Get(Context::Background());
  EXPECT_EQ(l->Errors, std::vector<std::string>{"getmininginfo: rpc: connection refused"});
  EXPECT_EQ(l->EnabledAlgos(),
            (std::vector<std::string>{"sha256d", "scrypt", "kawpow", "x11", "groestl"}));
  // getnetworkinfo comes after the failed call, so this shows that a getmininginfo failure does
  // not end the fetch.
  EXPECT_EQ(l->Connections, 3);
}

TEST(LiveCache, ACanceledCallerDoesNotAbortTheFetch) {
  LiveNode node;
  LiveCache cache(node, 4s, 0ms);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Canceled before Get runs, so passing the caller's context straight through would fail the
  // first call.
  cancel();
  struct Checking final : Caller {
    LiveNode* n;
    base::Status Call(const Context& c, std::string_view m, std::string_view p, Target* t) override {
      // Turns a canceled context into an error, so an empty Errors list proves that each call got
      // a live one.
      if (c.Done()) return base::Fail("canceled");
      return n->Call(c, m, p, t);
    }
  } checking;
  checking.n = &node;
  LiveCache c2(checking, 4s, 0ms);
  EXPECT_TRUE(c2.Get(ctx)->Errors.empty());
}

}  // namespace
}  // namespace quarlex::explorer
