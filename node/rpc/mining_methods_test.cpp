// Templates, block submission and the node's own mining through the method
// table, on a real regtest chain and memory pool.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "consensus/compact.h"
#include "consensus/network.h"
#include "core/types/algo.h"
#include "internal/base/hex.h"
#include "node/rpc/forms.h"
#include "node/rpc/mining.h"
#include "node/p2p/server.h"
#include "node/rpc/pool_fixture.h"

namespace quarlex::rpc {
namespace {

using testing::PoolFixture;
namespace ct = chain::testutil;

// Drives the mining methods by name with raw JSON parameters and compares the raw JSON text or
// "error code: message" that comes back. The fixture supplies the chain, pool, miner and server
// that Do calls, so the blocks and transactions a test adds first are the state its later answers
// depend on. Expected numbers are read from the chain itself or worked out separately in the test.
// Tests about mainnet or about stopping build a second Server over their own Backend, since the
// network and the peers come from there. The last tests check the ratio and difficulty arithmetic
// without a chain.
class MiningTest : public PoolFixture {
 protected:
  // Field gives the raw JSON of the member, so the result keeps its quotes and callers compare
  // with "\"x11\"", not "x11".
  static std::string algoOf(const std::string& tmpl) { return Field(tmpl, "algo"); }
};

TEST_F(MiningTest, BlockTemplateParameterForms) {
  struct row {
    std::string params;
    std::string want;  // the algo of the template, or the error
  };
  // The names stand in id order from 0, which is how the numeric rows below resolve: 1 is scrypt,
  // 4 is groestl, 7 is randomx, and 8 is one past the end.
  const std::string names = "sha256d, scrypt, kawpow, x11, groestl, equihash200, equihash144, randomx";
  // The algorithm may come as a bare name in either case, a numeric id, or a member of an object,
  // which may itself be the whole params value. Null falls back to the default, and a mode that is
  // not a string is passed over. Digits inside a string are a name, not an id, so "3" is unknown
  // although 3 is x11.
  const row rows[] = {
      {"[]", "\"sha256d\""},
      {"[null]", "\"sha256d\""},
      {"[\"SCRYPT\"]", "\"scrypt\""},
      {"[1]", "\"scrypt\""},
      {"[{\"algo\":\"x11\"}]", "\"x11\""},
      {"{\"mode\":\"template\",\"algo\":4}", "\"groestl\""},
      {"[{\"mode\":5}]", "\"sha256d\""},
      {"[{\"algo\":null,\"capabilities\":[\"coinbasetxn\"]}]", "\"sha256d\""},
      {"[{\"mode\":\"proposal\"}]", "error -8: Invalid mode"},
      {"[\"kawpow\"]", "error -8: kawpow is merged-mined only: use createauxblock"},
      {"[{\"algo\":7}]", "error -8: randomx is merged-mined only: use createauxblock"},
      {"[8]", "error -8: unknown algo"},
      {"[true]", "error -8: unknown algo"},
      {"[\"3\"]", "error -8: unknown algo \"3\" (" + names + ")"},
      {"[1, 2]", "error -1: wrong number of parameters; usage: getblocktemplate {\"algo\":\"sha256d\"|\"scrypt\"}"},
  };
  for (const auto& r : rows) {
    const std::string got = Do("getblocktemplate", r.params);
    // rfind with position 0 is a prefix test. Error rows compare the whole answer, the others just
    // the algorithm of the template.
    if (r.want.rfind("error", 0) == 0) {
      EXPECT_EQ(got, r.want) << r.params;
    } else {
      EXPECT_EQ(algoOf(got), r.want) << r.params << " -> " << got;
    }
  }
}

TEST_F(MiningTest, GBTAlgoIsTheDefault) {
  // The configured default decides when the call names no algorithm; sha256d in the rows above is
  // merely the fixture's setting.
  backend.GBTAlgo = types::AlgoX11;
  EXPECT_EQ(algoOf(Do("getblocktemplate")), "\"x11\"");
}

TEST_F(MiningTest, EmptyPoolTemplate) {
  const std::string t = Do("getblocktemplate");
  auto doc = json::Parse(t);
  ASSERT_TRUE(doc.has_value()) << t;
  // An exact count, so adding or dropping a template member has to change this number too.
  EXPECT_EQ(doc->Root().Members().size(), 22u);
  const std::string prev = chain->Tip()->Hash.String();
  EXPECT_EQ(Field(t, "previousblockhash"), Quoted(prev));
  // The id is the tip hash with a number appended directly, without a separator. It is 0 for the
  // untouched pool here and 2 once two transactions have been accepted in the next test.
  EXPECT_EQ(Field(t, "longpollid"), Quoted(prev + "0"));
  EXPECT_EQ(Field(t, "transactions"), "[]");
  EXPECT_EQ(Field(t, "height"), "1");
  EXPECT_EQ(Field(t, "version"), std::to_string(0x20000000));
  EXPECT_EQ(Field(t, "coinbaseaux"), "{\"flags\":\"\"}");
  EXPECT_EQ(Field(t, "mutable"), "[\"time\",\"transactions\",\"prevblock\"]");
  EXPECT_EQ(Field(t, "capabilities"), "[\"proposal\"]");
  EXPECT_EQ(Field(t, "noncerange"), "\"00000000ffffffff\"");
  // The same compact value appears twice in a template: as eight zero-padded hex digits here, and
  // expanded to the full target below.
  EXPECT_EQ(Field(t, "bits"), Quoted(base::Sprintf("%08x", chain->NextBits(0))));
  EXPECT_EQ(Field(t, "target"), Quoted(targetHexBE(consensus::CompactToBig(chain->NextBits(0)))));
  // With no transactions there are no fees, so the value is the bare reward.
  EXPECT_EQ(Field(t, "coinbasevalue"), std::to_string(chain->NextReward(0)));
  EXPECT_EQ(Field(t, "chainid"), std::to_string(params.ChainID));
}

TEST_F(MiningTest, DependsCountFromOneAndRepeat) {
  // Leaves the first coinbase under 100 later blocks before it is spent.
  auto blocks = MineWithMiner(101);
  const ct::Coin cb = miner.CoinbaseOf(blocks[0]);
  const ct::Key& key = miner.Payee();
  // The outputs add up to 20,000 less than the coinbase, which is the parent's fee. The child
  // spends both, 2 * half - 20,000 in all, and pays out 2 * half - 50,000, leaving a fee of
  // 30,000.
  types::Tx parent = ct::Spend({cb}, {cb.Value / 2, cb.Value / 2 - 20'000}, key);
  const types::Hash pid = parent.TxID();
  const int64_t half = cb.Value / 2;
  types::Tx child = ct::Spend({{{pid, 0}, half, key.Script}, {{pid, 1}, half - 20'000, key.Script}},
                              {2 * half - 50'000}, key);
  ASSERT_TRUE(pool->Accept(parent));
  ASSERT_TRUE(pool->Accept(child));
  const std::string t = Do("getblocktemplate");
  auto doc = json::Parse(t);
  ASSERT_TRUE(doc.has_value());
  const auto txs = doc->Root().Find("transactions")->Items();
  ASSERT_EQ(txs.size(), 2u) << t;
  EXPECT_EQ(std::string(txs[0].Find("txid")->Raw()), Quoted(pid.String()));
  EXPECT_EQ(std::string(txs[0].Find("depends")->Raw()), "[]");
  EXPECT_EQ(std::string(txs[0].Find("fee")->Raw()), "20000");
  // Positions in depends count from 1, and a parent is listed once per input that spends it. The
  // child spends two outputs of the first transaction, hence 1 twice and not a single entry.
  EXPECT_EQ(std::string(txs[1].Find("depends")->Raw()), "[1,1]");
  EXPECT_EQ(std::string(txs[1].Find("fee")->Raw()), "30000");
  // Weight is four times the full serialized size, with no discount for any part.
  EXPECT_EQ(std::string(txs[1].Find("weight")->Raw()), std::to_string(4 * child.SerializeSize()));
  EXPECT_EQ(std::string(txs[1].Find("data")->Raw()), Quoted(base::HexEncode(child.Bytes())));
  EXPECT_EQ(Field(t, "longpollid"), Quoted(chain->Tip()->Hash.String() + "2"));
  // Both fees, 20,000 and 30,000, are added to the reward.
  EXPECT_EQ(Field(t, "coinbasevalue"), std::to_string(chain->NextReward(0) + 50'000));
}

TEST_F(MiningTest, SubmitBlockAnswers) {
  auto first = miner.Mine(params.GenesisHash);
  const std::string hex = base::HexEncode(first.Bytes());
  // Acceptance is answered with null; other outcomes for a decodable block are strings in the
  // result, not RPC errors.
  EXPECT_EQ(Do("submitblock", "[\"" + hex + "\"]"), "null");
  EXPECT_EQ(Do("submitblock", "[\"" + hex + "\", \"ignored\"]"), "\"duplicate\"");
  // A sibling of the tip: stored on a side branch.
  auto sibling = miner.Mine(params.GenesisHash, {}, ct::Tagged(7));
  EXPECT_EQ(Do("submitblock", "[\"" + base::HexEncode(sibling.Bytes()) + "\"]"), "\"inconclusive\"");
  // A block whose parent the chain has never seen.
  auto parent = miner.Mine(first.Hash());
  // The parent is mined but not submitted, so the orphan refers to a hash the chain cannot look
  // up.
  auto orphan = miner.Mine(parent.Hash());
  EXPECT_EQ(Do("submitblock", "[\"" + base::HexEncode(orphan.Bytes()) + "\"]"), "\"inconclusive\"");
  // A block breaking a rule.
  auto bad = miner.Mine(first.Hash());
  bad.Txs[0].Outputs[0].Value += 1;
  // Changing the output value changes the coinbase id and with it the merkle root in the header.
  // Without a new header and proof the block could be turned down for that instead of for its
  // value.
  miner.Regrind(bad);
  const std::string rejected = Do("submitblock", "[\"" + base::HexEncode(bad.Bytes()) + "\"]");
  EXPECT_EQ(rejected.rfind("\"rejected: ", 0), 0u) << rejected;

  struct row {
    std::string param;
    std::string want;
  };
  // In order: a byte left over after the block, an odd number of digits, characters that are not
  // hex, a block one byte short, and no data. The same decode error covers them all; a parameter
  // of the wrong JSON type is caught earlier with -3.
  const row rows[] = {
      {"\"" + hex + "00\"", "error -22: Block decode failed"},
      {"\"" + hex.substr(1) + "\"", "error -22: Block decode failed"},
      {"\"zz\"", "error -22: Block decode failed"},
      {"\"" + hex.substr(0, hex.size() - 2) + "\"", "error -22: Block decode failed"},
      {"\"\"", "error -22: Block decode failed"},
      {"5", "error -3: parameter 1 must be a string"},
  };
  for (const auto& r : rows) EXPECT_EQ(Do("submitblock", "[" + r.param + "]"), r.want) << r.param;
  EXPECT_EQ(Do("submitblock"), "error -1: wrong number of parameters; usage: submitblock hexdata");
}

TEST_F(MiningTest, GenerateToAddressArguments) {
  const std::string addr = Quoted(Address(ct::MakeKey(3)));
  struct row {
    std::string params;
    std::string want;
  };
  // Zero blocks is a valid request with an empty list, while -1 and 10001 fall outside the range.
  // Turning aux off cannot force kawpow to be mined directly, and equihash200 fails because the
  // node cannot make a parent block for it.
  const row rows[] = {
      {"[0, " + addr + "]", "[]"},
      {"[-1, " + addr + "]", "error -8: nblocks out of range"},
      {"[10001, " + addr + "]", "error -8: nblocks out of range"},
      {"[1.5, " + addr + "]", "error -3: parameter 1 must be an integer"},
      {"[1, \"n0nsense\"]", "error -5: Invalid Quarlex address: base58: invalid character"},
      {"[1, " + addr + ", \"kawpow\", false]",
       "error -1: kawpow can only be merged-mined (use createauxblock)"},
      {"[1, " + addr + ", \"equihash200\"]",
       "error -1: no synthetic parent for this algo (equihash: merge-mine from a real Zcash-family parent)"},
      {"[1]", "error -1: wrong number of parameters; usage: generatetoaddress nblocks address "
              "[algo=sha256d] [aux=false]"},
  };
  for (const auto& r : rows) EXPECT_EQ(Do("generatetoaddress", r.params), r.want) << r.params;
  // None of the calls above may have added a block, including those refused for their algorithm.
  EXPECT_EQ(chain->Height(), 0);
}

TEST_F(MiningTest, GenerateToAddressMinesAndAlternates) {
  const ct::Key key = ct::MakeKey(3);
  const std::string addr = Quoted(Address(key));
  // Genesis counts as sha256d: the fifth block ends a run of five.
  const std::string got = Do("generatetoaddress", "[6, " + addr + "]");
  auto doc = json::Parse(got);
  ASSERT_TRUE(doc.has_value()) << got;
  ASSERT_EQ(doc->Root().Items().size(), 6u);
  std::vector<int> algos;
  // The answer lists hashes in mining order, so entry h - 1 belongs to height h.
  for (int64_t h = 1; h <= 6; ++h) {
    const auto* b = chain->AtHeight(h);
    algos.push_back(b->Algo);
    EXPECT_EQ(Quoted(b->Hash.String()), std::string(doc->Root().Items()[h - 1].Raw()));
    EXPECT_FALSE(b->HasAuxPow);
  }
  // Genesis and heights 1 to 4 make five sha256d blocks in a row, so height 5 goes to scrypt (1).
  // That breaks the run, and height 6 returns to sha256d.
  EXPECT_EQ(algos, (std::vector<int>{0, 0, 0, 0, 1, 0}));
  // The coinbase pays the address.
  auto tip = chain->GetBlock(chain->Tip()->Hash);
  ASSERT_TRUE(tip.has_value());
  EXPECT_EQ(tip->Txs[0].Outputs[0].ScriptPubKey, key.Script);
  EXPECT_EQ(defaultGenerateAlgo(*chain, params), types::AlgoSha256d);

  // Merged mining on request, or because the algorithm demands it.
  EXPECT_EQ(Do("generatetoaddress", "[1, " + addr + ", \"sha256d\", true]").size(), 68u);
  EXPECT_TRUE(chain->Tip()->HasAuxPow);
  EXPECT_EQ(chain->Tip()->Algo, types::AlgoSha256d);
  // The length 68 is one hash of 64 digits, its two quotes and the two array brackets. An aux
  // value of 0 counts as false, and null below leaves the choice to the algorithm.
  EXPECT_EQ(Do("generatetoaddress", "[1, " + addr + ", \"x11\", 0]").size(), 68u);
  EXPECT_FALSE(chain->Tip()->HasAuxPow);
  EXPECT_EQ(Do("generatetoaddress", "[1, " + addr + ", \"groestl\", null]").size(), 68u);
  EXPECT_FALSE(chain->Tip()->HasAuxPow);
  EXPECT_EQ(chain->Height(), 9);
}

TEST_F(MiningTest, GenerateRefusedOnMainnet) {
  const consensus::Params& main = **consensus::ParamsFor("mainnet");
  // The server takes its network from Params, so mainnet rules apply even though the chain behind
  // it is the regtest one.
  Backend b;
  b.Params = &main;
  b.Chain = chain.get();
  Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.User = "u";
  cfg.Password = "p";
  auto s = Server::New(cfg, b);
  ASSERT_TRUE(s.has_value());
  // The address is invalid as well, which shows that the network check runs before the arguments
  // are examined.
  auto r = (*s)->call("generatetoaddress", "[1, \"bad address\"]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(asRPCError(r.error())->Code, -32601);
  EXPECT_EQ(asRPCError(r.error())->Message, "generatetoaddress is only available on regtest/testnet");
}

TEST_F(MiningTest, MainnetWorkNeedsAPeer) {
  // A peer server without any handshaken peer, on the main network.
  const consensus::Params& main = **consensus::ParamsFor("mainnet");
  p2p::Config pc;
  pc.Params = &main;
  pc.Log = log;
  auto peers = p2p::Server::New(chain.get(), pool.get(), pc);
  Backend b;
  b.Params = &main;
  b.Chain = chain.get();
  b.Mempool = pool.get();
  b.Aux = aux.get();
  b.P2P = peers.get();
  Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.User = "u";
  cfg.Password = "p";
  auto s = Server::New(cfg, b);
  ASSERT_TRUE(s.has_value());
  // Folds a result into "ok" or "code message", so one comparison checks both parts of an error.
  auto codeOf = [&](std::string_view method, std::string_view params) {
    auto r = (*s)->call(method, params);
    return r ? std::string("ok") : std::to_string(asRPCError(r.error())->Code) + " " + asRPCError(r.error())->Message;
  };
  EXPECT_EQ(codeOf("getblocktemplate", "[]"), "-9 Quarlex is not connected!");
  // The earlier checks come first.
  EXPECT_EQ(codeOf("getblocktemplate", "[\"kawpow\"]"), "-8 kawpow is merged-mined only: use createauxblock");
  // Encoded for mainnet, so that the missing peer and not a foreign address is what stops
  // createauxblock.
  const std::string addr = consensus::EncodeAddress(*consensus::ExtractP2PKH(ct::MakeKey(3).Script), main);
  EXPECT_EQ(codeOf("createauxblock", "[\"" + addr + "\"]"), "-9 Quarlex is not connected!");
  // The test networks answer without peers.
  backend.P2P = peers.get();
  EXPECT_EQ(algoOf(Do("getblocktemplate")), "\"sha256d\"");
}

TEST_F(MiningTest, NetworkHashPS) {
  MineWithMiner(12);
  // Independent reckoning over the main chain by height.
  auto expected = [&](int algo, int n) {
    std::vector<const consensus::BlockIndex*> of;
    for (int64_t h = chain->Height(); h >= 0; --h) {
      if (chain->AtHeight(h)->Algo == algo) of.push_back(chain->AtHeight(h));
    }
    // A rate needs a time span, and so at least two blocks of the algorithm.
    if (of.size() < 2) return 0.0;
    // A window of n blocks also needs the block before it for its starting time, hence size - 1.
    // With five blocks and n = 3, the work of entries 0 to 2 is divided by the time from entry 3
    // to entry 0. Entry 3 adds no work because it was found before the span began.
    const size_t used = std::min<size_t>(static_cast<size_t>(n), of.size() - 1);
    consensus::BigInt work = 0;
    for (size_t k = 0; k < used; ++k) work += consensus::Work(of[k]->Header.Bits);
    const int64_t span = int64_t{of[0]->Header.Time} - int64_t{of[used]->Header.Time};
    return work.get_d() / static_cast<double>(span);
  };
  const int a = chain->Tip()->Algo;
  const double all = std::stod(Do("getnetworkhashps"));
  double sum = 0;
  // Without parameters the answer is the sum over the algorithms, each with its own window of 120
  // blocks.
  for (int id = 0; id < types::NumAlgos; ++id) sum += expected(id, 120);
  EXPECT_DOUBLE_EQ(all, sum);
  EXPECT_GT(all, 0);
  EXPECT_DOUBLE_EQ(std::stod(Do("getnetworkhashps", "[3, " + Quoted(std::string(types::AlgoName(a))) + "]")),
                   expected(a, 3));
  // A count of 0 falls back to 120, and height -1 stands for the tip.
  EXPECT_DOUBLE_EQ(std::stod(Do("getnetworkhashps", "[0, -1, " + std::to_string(a) + "]")), expected(a, 120));
  // The text names the algorithm; a third parameter is then ignored.
  EXPECT_EQ(Do("getnetworkhashps", "[120, \"SHA256D\", \"x11\"]"), Do("getnetworkhashps", "[120, -1, 0]"));
  // The trailing space keeps the text from matching a name, so it is read as a height and fails as
  // one.
  EXPECT_EQ(Do("getnetworkhashps", "[120, \"scrypt \"]"), "error -3: parameter 2 must be an integer");
  // The tip is at height 12, so 13 is the first height out of range.
  EXPECT_EQ(Do("getnetworkhashps", "[120, 13]"), "error -8: Block height out of range");
  // At height 2 each of the two algorithms has at most one block after genesis.
  EXPECT_EQ(Do("getnetworkhashps", "[120, 1, " + std::to_string(chain->AtHeight(1)->Algo) + "]"), "0");
  // Never mined: 0.
  EXPECT_EQ(Do("getnetworkhashps", "[120, -1, \"randomx\"]"), "0");
}

TEST_F(MiningTest, MiningInfo) {
  MineWithMiner(3);
  const std::string info = Do("getmininginfo", "[\"ignored\"]");
  EXPECT_EQ(Field(info, "blocks"), "3");
  EXPECT_EQ(Field(info, "chain"), "\"regtest\"");
  EXPECT_EQ(Field(info, "pooledtx"), "0");
  EXPECT_EQ(Field(info, "warnings"), "\"\"");
  // Compared as one string, so the order of the members matters as well as their values.
  EXPECT_EQ(Field(info, "randomx"),
            "{\"cachebuilds\":" + std::to_string(chain->RandomXStats().CacheBuilds) +
                ",\"bestchainbuilds\":0,\"sidebranchbuilds\":0,\"deferred\":0,\"deferredtotal\":0,"
                "\"deferreddropped\":0,\"badpowafterbuild\":0,\"tokens\":2}");
  auto doc = json::Parse(Field(info, "algos"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Root().Members().size(), 8u);
  const json::Value* kaw = doc->Root().Find("kawpow");
  ASSERT_NE(kaw, nullptr);
  EXPECT_EQ(std::string(kaw->Find("id")->Raw()), "2");
  EXPECT_EQ(std::string(kaw->Find("parentformat")->Raw()), "\"kawpow\"");
  EXPECT_EQ(std::string(kaw->Find("family")->Raw()), "\"gpu\"");
  // Agrees with getblocktemplate, which refuses kawpow and points to createauxblock.
  EXPECT_EQ(std::string(kaw->Find("direct")->Raw()), "false");
  EXPECT_EQ(std::string(kaw->Find("networkhashps")->Raw()), "0");
  EXPECT_EQ(std::string(kaw->Find("rewardsat")->Raw()), std::to_string(chain->NextReward(2)));
  EXPECT_EQ(std::string(kaw->Find("bits")->Raw()), Quoted(base::Sprintf("%08x", chain->NextBits(2))));
}

// Bits far above what a test can solve: mining runs until it is stopped.
consensus::Params hardParams() {
  consensus::Params p = consensus::TestNetParams();
  std::array<uint32_t, types::NumAlgos> bits;
  // This target is 0xffff * 256^24, against 0xffff * 256^26 for difficulty 1. It is 65,536 times
  // harder and takes about 2^48 hashes per block on average.
  bits.fill(0x1b00ffff);
  p.setPowLimits(bits);
  return p;
}

TEST(MiningStop, StopEndsGenerateToAddress) {
  static const consensus::Params p = hardParams();
  ct::TempDir dir;
  auto c = chain::Chain::OpenWithOptions(dir.Path(), p, std::make_shared<ct::CaptureLog>(), {.NoSync = true});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  Backend b;
  b.Params = &p;
  b.Chain = c->get();
  Config cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.User = "u";
  cfg.Password = "p";
  auto s = Server::New(cfg, b);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Start());
  const std::string addr = consensus::EncodeAddress(*consensus::ExtractP2PKH(ct::MakeKey(1).Script), p);
  std::atomic<bool> done{false};
  std::string answer;
  // The call does not return until mining ends, so it needs a thread of its own while this one
  // stops the server.
  std::thread miner([&] {
    auto r = (*s)->call("generatetoaddress", "[3, \"" + addr + "\"]");
    answer = r ? std::string("ok") : asRPCError(r.error())->Message;
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Still running after the pause: the call got past its argument checks and did not simply fail
  // early.
  EXPECT_FALSE(done.load());
  const auto t0 = std::chrono::steady_clock::now();
  (*s)->Stop();
  miner.join();
  // Covers both Stop and the join, so mining has to notice the stop within three seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // The string is written by the other thread and may be read here only because join came first.
  EXPECT_EQ(answer, "mining interrupted: node stopping");
  EXPECT_EQ((*c)->Height(), 0);
  ASSERT_TRUE((*c)->Close());
}

TEST(MiningForms, RatioRoundsToNearest) {
  using consensus::BigInt;
  // Exact equality is intended: IEEE division of small integers is itself correctly rounded, so
  // both sides must be the same double.
  EXPECT_EQ(ratioToDouble(BigInt(1), BigInt(3)), 1.0 / 3.0);
  EXPECT_EQ(ratioToDouble(BigInt(2), BigInt(3)), 2.0 / 3.0);
  EXPECT_EQ(ratioToDouble(BigInt(10), BigInt(4)), 2.5);
  // 2^53 + 1 over 1 is a tie between 2^53 and 2^53 + 2: to even.
  const BigInt big = (BigInt(1) << 53) + 1;
  EXPECT_EQ(ratioToDouble(big, BigInt(1)), 9007199254740992.0);
  // 2^53 + 3 lies midway between 2^53 + 2 and 2^53 + 4, and the even mantissa is the upper one.
  // Together with the case above, this shows ties going both down and up.
  EXPECT_EQ(ratioToDouble(big + 2, BigInt(1)), 9007199254740996.0);
  // Just above the tie rounds up.
  EXPECT_EQ(ratioToDouble((big << 1) + 1, BigInt(2)), 9007199254740994.0);
  EXPECT_EQ(ratioToDouble(BigInt(0), BigInt(5)), 0.0);
  EXPECT_EQ(Difficulty(0x1d00ffff), 1.0);
  // 0xffff * 256^26 divided by 0x0404cb * 256^24 is 65535 * 65536 / 263371, or about 16307.42.
  EXPECT_EQ(Difficulty(0x1b0404cb), 16307.420938523983);
  EXPECT_EQ(Difficulty(0x1d80ffff), 0.0);  // sign bit
  EXPECT_EQ(Difficulty(0x1d000000), 0.0);  // zero mantissa
}

}  // namespace
}  // namespace quarlex::rpc
