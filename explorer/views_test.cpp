// The whole-chain views (algorithm rows, home, parent chains, network) over
// a small fixed chain and a scripted node, against figures worked out by
// hand.

#include "explorer/views.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "explorer/format.h"
#include "internal/base/format.h"

namespace quarlex::explorer {
namespace {

using namespace std::chrono_literals;

// Answers by "method params" first, then by method; anything else fails as
// an unknown method.
struct ScriptedNode final : Caller {
  std::map<std::string, std::string> exact, byMethod;
  std::set<std::string> failing;  // methods that fail
  base::Status Call(const Context&, std::string_view method, std::string_view params,
                    Target* result) override {
    std::string key = std::string(method) + " " + std::string(params);
    if (failing.contains(std::string(method)) || failing.contains(key))
      return base::Fail(MakeRPCError({-1, "scripted failure"}));
    std::string answer;
    if (auto it = exact.find(key); it != exact.end()) answer = it->second;
    else if (auto jt = byMethod.find(std::string(method)); jt != byMethod.end()) answer = jt->second;
    else return base::Fail(MakeRPCError({-32601, "Method not found"}));
    if (result == nullptr) return base::Ok();
    auto doc = json::Parse(answer);
    if (!doc) return base::Fail(doc.error());
    return result->Decode(doc->Root());
  }
};

// Heights 0 to 9; algorithms sha256d x4, scrypt x3, x11 x2, groestl x1. Each
// coinbase pays 10 coins: to "miner-A" below height 5, to "miner-B" from 5
// on. The genesis output is not indexed, so the supply is 9 x 10 coins.
const char* kAlgo[10] = {"sha256d", "sha256d", "sha256d", "sha256d", "scrypt",
                         "scrypt",  "scrypt",  "x11",     "x11",     "groestl"};
std::string blockHash(int h) { return base::Sprintf("%064d", 1000 + h); }
std::string txHash(int h) { return base::Sprintf("%064d", 5000 + h); }
int64_t blockTime(int h) { return 1'700'000'000 + 60 * h; }

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Index> ix;
  ScriptedNode node;
  std::unique_ptr<LiveCache> live;
  std::unique_ptr<SharedAnswers> shared;
  Context ctx = Context::Background();

  explicit Fixture(int blocks = 10) {
    char tmpl[] = "/tmp/explorer-views-XXXXXX";
    dir = mkdtemp(tmpl);
    ix = std::move(*OpenIndex((dir / "ix").string()));
    for (int h = 0; h < blocks; ++h) {
      BlockRec r;
      r.Height = h;
      r.Hash = blockHash(h);
      if (h > 0) r.Prev = blockHash(h - 1);
      r.Time = blockTime(h);
      r.Algo = kAlgo[h % 10];
      TxRec cb;
      cb.ID = txHash(h);
      cb.Coinbase = true;
      cb.Outs.push_back(IO{h < 5 ? "miner-A" : "miner-B", 1'000'000'000, "", 0, "pubkeyhash"});
      r.Txs.push_back(cb);
      EXPECT_TRUE(ix->Append(r));
    }
    node.byMethod["getblockchaininfo"] =
        R"({"chain":"regtest","blocks":12,"headers":12,"bestblockhash":"ff","initialblockdownload":false,)"
        R"("mediantime":5,"lastfinal":{"hash":"aa","height":7}})";
    node.byMethod["getmininginfo"] =
        R"({"algos":{"sha256d":{"difficulty":2.5,"family":"asic","direct":true,"rewardsat":1000000000},)"
        R"("scrypt":{"difficulty":0,"family":"gpu","rewardsat":500000000},)"
        R"("x11":{"difficulty":1,"rewardsat":1500000000},"randomx":{"difficulty":3}}})";
    node.byMethod["getfinality"] =
        R"({"finalitydepth":100,"finalityperfamily":2,"finalityfamilies":2,"lastfinal":null})";
    node.byMethod["getparentalerts"] = "[]";
    node.byMethod["getparentregistry"] = "{}";
    node.byMethod["getnetworkinfo"] = R"({"connections":3,"connections_in":1,"connections_out":2,"subversion":"/q/"})";
    node.byMethod["getmempoolinfo"] = R"({"size":150,"bytes":30000})";
    live = std::make_unique<LiveCache>(node, 1h, 5s);
    shared = std::make_unique<SharedAnswers>(1h);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  ViewEnv env() { return ViewEnv{&node, ix.get(), live.get(), nullptr, shared.get()}; }
};

TEST(Views, AlgoRowsFromTheNodeAndTheWindow) {
  Fixture f;
  auto live = f.live->Get(f.ctx);
  auto rows = algoRows(f.env(), *live);
  // The node lists four algorithms: k = 4, so each has a 240 s spacing and
  // a quarter of the blocks as its target. Groestl mined block 9 but the
  // node does not list it.
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    const char* name;
    const char* family;
    bool direct;
    double hashrate;
    int64_t reward;
    const char* rewardText;
    double multiplier;
    int blocks;
    double share;
    bool hasLast;
    int64_t lastHeight;
  };
  const Want want[] = {
      // 2.5 x 2^32 / 240
      {"sha256d", "ASIC", true, 44739242.666666664, 1'000'000'000, "10.00000000", 1.0, 4, 40, true, 3},
      // difficulty 0: no estimate
      {"scrypt", "GPU", false, 0, 500'000'000, "5.00000000", 0.5, 3, 30, true, 6},
      // no family from the node: the explorer's own; 2^32 / 240
      {"x11", "ASIC", false, 17895697.066666668, 1'500'000'000, "15.00000000", 1.5, 2, 20, true, 8},
      // 3 x 2^32 / 240; never mined here
      {"randomx", "CPU", false, 53687091.2, 0, "0.00000000", 0, 0, 0, false, 0},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const AlgoRow& r = rows[i];
    const Want& w = want[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(r.Name, w.name);
    EXPECT_EQ(r.Family, w.family);
    EXPECT_EQ(r.Direct, w.direct);
    EXPECT_DOUBLE_EQ(r.Hashrate, w.hashrate);
    EXPECT_EQ(r.RewardSat, w.reward);
    EXPECT_EQ(r.RewardQLX, w.rewardText);
    EXPECT_DOUBLE_EQ(r.Multiplier, w.multiplier);
    EXPECT_EQ(r.Blocks, w.blocks);
    EXPECT_EQ(r.Window, 10);
    EXPECT_DOUBLE_EQ(r.SharePct, w.share);
    EXPECT_EQ(r.HasLast, w.hasLast);
    EXPECT_EQ(r.LastHeight, w.lastHeight);
    EXPECT_EQ(r.LastTime, w.hasLast ? blockTime(static_cast<int>(w.lastHeight)) : 0);
    EXPECT_DOUBLE_EQ(r.TargetShare, 25);
    EXPECT_EQ(r.NumAlgos, 4);
  }
}

TEST(Views, AlgoRowsWithEightAlgorithmsAndAnEmptyIndex) {
  Fixture f(0);
  f.node.byMethod["getmininginfo"] =
      R"({"algos":{"randomx":{"difficulty":1},"sha256d":{"difficulty":1},"scrypt":{"difficulty":1},)"
      R"("kawpow":{"difficulty":1},"x11":{"difficulty":1},"groestl":{"difficulty":1},)"
      R"("equihash200":{"difficulty":1},"equihash144":{"difficulty":4}}})";
  auto rows = algoRows(f.env(), *f.live->Get(f.ctx));
  std::vector<std::string> names;
  for (auto& r : rows) names.push_back(r.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"sha256d", "scrypt", "kawpow", "x11", "groestl",
                                             "equihash200", "equihash144", "randomx"}));
  for (auto& r : rows) {
    EXPECT_DOUBLE_EQ(r.TargetShare, 12.5);
    EXPECT_EQ(r.Window, 0);
    EXPECT_EQ(r.SharePct, 0);
    EXPECT_FALSE(r.HasLast);
  }
  EXPECT_DOUBLE_EQ(rows[0].Hashrate, 4294967296.0 / 480);  // 2^32 / (8 x 60)
  EXPECT_DOUBLE_EQ(rows[6].Hashrate, 4 * 4294967296.0 / 480);
  EXPECT_DOUBLE_EQ(rows[0].Multiplier, 0);  // the node gave no reward
}

TEST(Views, MultiplierIsTakenAtTheNextHeight) {
  struct Case {
    int64_t reward, tip;
    double want;
  };
  const Case cases[] = {
      {1'000'000'000, -1, 1.0},          // empty index: the next block is the genesis
      {1'000'000'000, 1'051'198, 1.0},   // next block 1,051,199: still the first era
      {500'000'000, 1'051'198, 0.5},
      {500'000'000, 1'051'199, 1.0},     // next block 1,051,200: the halved era
      {1'000'000'000, 1'051'199, 2.0},
      {250'000'000, 2 * 1'051'200 - 1, 1.0},
      {1, 63 * 1'051'200 - 1, 0},        // 63 halvings: no base subsidy left
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(NextRewardMultiplier(c.reward, c.tip), c.want) << c.reward << " at " << c.tip;
}

TEST(Views, HomeView) {
  Fixture f;
  f.node.byMethod["getparentalerts"] =
      R"([{"tag":"btc","depth":1,"deep":false},{"tag":"ltc","depth":5,"deep":true},)"
      R"({"tag":"btc","depth":3,"deep":true},{"tag":"doge","depth":3,"deep":false}])";
  HomeView v = homeView(f.env(), f.ctx);
  ASSERT_EQ(v.Blocks.size(), 10u);  // fewer than 20 indexed
  ASSERT_EQ(v.Ribbon.size(), 10u);
  EXPECT_EQ(v.Blocks.front().Height, 9);
  EXPECT_EQ(v.Blocks.back().Height, 0);
  EXPECT_EQ(v.Supply, 9'000'000'000);
  EXPECT_DOUBLE_EQ(v.SupplyPct, 100.0 * 9e9 / 2.1024e15);
  EXPECT_EQ(v.MaxSupply, 2'102'400'000'000'000);
  EXPECT_EQ(v.Window, 360);
  EXPECT_TRUE(v.HasFinal);
  EXPECT_EQ(v.FinalHeight, 7);
  EXPECT_EQ(v.FinalBehind, 5);  // the node's 12 blocks minus 7
  EXPECT_EQ(v.AlertTags, (std::map<std::string, bool>{{"btc", true}, {"doge", false}, {"ltc", true}}));
  EXPECT_FALSE(v.Errors);
  EXPECT_EQ(v.Algos.size(), 4u);
  EXPECT_EQ(v.Sync.IndexHeight, 9);  // no syncer: the index's own height
  EXPECT_TRUE(v.Sync.Synced);

  // A failed node call shows; a node without a last final block shows none.
  Fixture g(25);
  g.node.byMethod["getblockchaininfo"] = R"({"chain":"regtest","blocks":30,"lastfinal":null})";
  g.node.failing.insert("getnetworkinfo");
  HomeView w = homeView(g.env(), g.ctx);
  EXPECT_TRUE(w.Errors);
  EXPECT_FALSE(w.HasFinal);
  EXPECT_EQ(w.Blocks.size(), 20u);
  EXPECT_EQ(w.Ribbon.size(), 25u);
  EXPECT_EQ(w.Blocks.back().Height, 5);
}

TEST(Views, ParentsSortsAlertsAndCutsTags) {
  Fixture f;
  // Tags t00..t59 with counts 1,1,2,2,...,30,30: the 50 listed have counts
  // 30 down to 6 (t58, t59, t56, t57, ..., t10, t11), 900 entries in all.
  std::string reg = "{";
  for (int i = 0; i < 60; ++i)
    reg += base::Sprintf("%s\"t%02d\":%d", i ? "," : "", i, i / 2 + 1);
  f.node.byMethod["getparentregistry"] = reg + "}";
  f.node.byMethod["getparentalerts"] =
      R"([{"tag":"t59","depth":1,"deep":false},{"tag":"t58","depth":5,"deep":true},)"
      R"({"tag":"t59","depth":3,"deep":true},{"tag":"t57","depth":3,"deep":false}])";
  // Oldest first, as the node answers; t57's call fails.
  f.node.exact[R"(getparentregistry ["t59",12])"] =
      "[" R"({"tag":"t59","parentheight":100,"qlxheight":3,"qlxhash":")" + blockHash(3) + R"("},)" +
      R"({"tag":"t59","parentheight":101,"qlxheight":8,"qlxhash":")" + blockHash(8) + R"("}])";
  f.node.exact[R"(getparentregistry ["t58",12])"] = R"([{"tag":"t58","parentheight":7,"qlxhash":"unknown"}])";
  f.node.failing.insert(R"(getparentregistry ["t57",12])");
  f.node.exact[R"(getparentregistry ["t56",12])"] = "[]";
  for (int i = 0; i < 56; ++i) f.node.exact[base::Sprintf(R"(getparentregistry ["t%02d",12])", i)] = "[]";

  ParentsView v = parents(f.env(), f.ctx, 12);
  // Deepest first; the two of depth 3 keep the node's order.
  ASSERT_EQ(v.Alerts.size(), 4u);
  std::vector<std::pair<std::string, int64_t>> order;
  for (auto& a : v.Alerts) order.emplace_back(a.Tag, a.Depth);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, int64_t>>{{"t58", 5}, {"t59", 3}, {"t57", 3}, {"t59", 1}}));
  EXPECT_EQ(v.Live->Alerts[0].Tag, "t59");  // the shared snapshot is not reordered
  EXPECT_EQ(v.Deep, 2);
  ASSERT_EQ(v.Tags.size(), 50u);
  EXPECT_EQ(v.Entries, 900);
  EXPECT_EQ(v.Tags[0].Tag, "t58");
  EXPECT_EQ(v.Tags[1].Tag, "t59");
  EXPECT_EQ(v.Tags[2].Tag, "t56");
  EXPECT_EQ(v.Tags[48].Tag, "t10");
  EXPECT_EQ(v.Tags[49].Tag, "t11");
  EXPECT_EQ(v.Tags[49].Count, 6);

  const TagView& t58 = v.Tags[0];
  EXPECT_EQ(t58.Count, 30);
  EXPECT_EQ(t58.Alerts, 1);
  EXPECT_TRUE(t58.Deep);
  ASSERT_EQ(t58.Entries.size(), 1u);
  EXPECT_EQ(t58.Algo, "");  // its newest entry names a block the index lacks

  const TagView& t59 = v.Tags[1];
  EXPECT_EQ(t59.Alerts, 2);
  EXPECT_TRUE(t59.Deep);
  ASSERT_EQ(t59.Entries.size(), 2u);
  EXPECT_EQ(t59.Entries[0].ParentHeight, 101);  // newest first
  EXPECT_EQ(t59.Algo, "x11");                   // block 8

  const TagView& t57 = v.Tags[3];
  EXPECT_EQ(t57.Tag, "t57");
  EXPECT_EQ(t57.Alerts, 1);
  EXPECT_FALSE(t57.Deep);
  EXPECT_TRUE(t57.Entries.empty());  // the failed call leaves it empty
  EXPECT_EQ(t57.Algo, "");
  EXPECT_EQ(v.Tags[2].Alerts, 0);
}

TEST(Views, NetworkSortsAndCutsThePool) {
  Fixture f;
  f.node.failing.insert("getpeerinfo");
  // 150 transactions, two per second of time 1000..1074; within a second
  // the later one has the smaller txid.
  std::string pool = "{";
  auto txid = [](int i) { return base::Sprintf("%064d", 1000 - i); };
  for (int i = 0; i < 150; ++i)
    pool += base::Sprintf("%s\"%s\":{\"size\":%d,\"fee\":0.0001,\"time\":%d}", i ? "," : "", txid(i), 200 + i,
                          1000 + i / 2);
  f.node.exact["getrawmempool [true]"] = pool + "}";
  NetworkView v = network(f.env(), f.ctx);
  EXPECT_TRUE(v.Peers.empty());
  EXPECT_EQ(v.MPTotal, 150);
  ASSERT_EQ(v.Mempool.size(), 100u);
  EXPECT_EQ(v.Mempool[0].TxID, txid(149));  // time 1074, the smaller txid of the two
  EXPECT_EQ(v.Mempool[0].Time, 1074);
  EXPECT_EQ(v.Mempool[1].TxID, txid(148));
  EXPECT_EQ(v.Mempool[99].TxID, txid(50));  // time 1025 is the 50th second
  EXPECT_EQ(v.Mempool[99].Time, 1025);
  EXPECT_EQ(v.Mempool[0].Size, 349);
  EXPECT_EQ(v.Mempool[0].FeeQLX, "0.00010000");
  ASSERT_EQ(v.Rich.size(), 2u);
  EXPECT_EQ(v.Rich[0].Rank, 1);
  EXPECT_EQ(v.Rich[0].Address, "miner-B");
  EXPECT_EQ(v.Rich[0].Balance, 5'000'000'000);
  EXPECT_EQ(v.Rich[0].BalanceQLX, "50.00000000");
  EXPECT_DOUBLE_EQ(v.Rich[0].Pct, 100.0 * 5 / 9);
  EXPECT_EQ(v.Rich[1].Rank, 2);
  EXPECT_EQ(v.Rich[1].Address, "miner-A");
  EXPECT_DOUBLE_EQ(v.Rich[1].Pct, 100.0 * 4 / 9);

  // An empty index: no rows and no division by a zero supply.
  Fixture e(1);
  e.node.failing.insert("getrawmempool");
  NetworkView w = network(e.env(), e.ctx);
  EXPECT_TRUE(w.Rich.empty());
  EXPECT_EQ(w.MPTotal, 0);
  EXPECT_TRUE(w.Mempool.empty());
}

}  // namespace
}  // namespace quarlex::explorer
