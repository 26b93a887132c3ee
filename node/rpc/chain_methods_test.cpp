// Chain queries, the parent registry and the statistics methods over a real
// regtest chain: a main chain with two fee-paying spends, a side branch,
// merge-mined blocks of two parent tags with one parent reorganisation, and a
// second, pruned data directory.
#include <gtest/gtest.h>

#include <set>

#include "consensus/auxpow.h"
#include "consensus/compact.h"
#include "consensus/reward.h"
#include "core/types/block.h"
#include "internal/base/hex.h"
#include "node/mining/fake_parent.h"
#include "node/store/block_store.h"
#include "node/rpc/forms.h"
#include "node/rpc/pool_fixture.h"

namespace quarlex::rpc {

namespace {

using chain::testutil::Coin;

// The keys of an object result, in the order written.
std::vector<std::string> Keys(const std::string& objectJSON) {
  // Error answers such as "error -5: ..." are not JSON; they come back as a one-element marker, so
  // a key comparison fails and shows it.
  std::vector<std::string> out;
  auto doc = json::Parse(objectJSON);
  if (!doc || !doc->Root().IsObject()) return {"<not an object>"};
  for (const auto& m : doc->Root().Members()) out.push_back(m.key);
  return out;
}
// Expected key lists can be written in reading order and sorted here, while Keys keeps the order
// of the answer. Equality of the two therefore also shows that the answer had its keys in byte
// order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every object in a JSON text has its keys in byte order.
bool KeysSortedEverywhere(const json::Value& v) {
  if (v.IsObject()) {
    for (size_t i = 1; i < v.Members().size(); ++i) {
      // The strict comparison also rejects a key that appears twice.
      if (!(v.Members()[i - 1].key < v.Members()[i].key)) return false;
    }
    for (const auto& m : v.Members()) {
      if (!KeysSortedEverywhere(m.value)) return false;
    }
  }
  if (v.IsArray()) {
    for (const auto& e : v.Items()) {
      if (!KeysSortedEverywhere(e)) return false;
    }
  }
  return true;
}

// SetUp builds a chain of height 105: plain blocks up to 101, withFees at 102 and aux3 at 103 to
// 105, with side left off the main chain at 101. The tests take their expected numbers from these
// blocks, so a change there shifts confirmations, fees and registry counts.
class ChainMethods : public testing::PoolFixture {
 protected:
  // Turns a mined block into a merge-mined one under a synthetic parent.
  void MakeAux(types::Block& b, std::string_view tag, int64_t parentHeight) {
    // The flag and the zero nonce go in before the proof is made, since the proof is built for the
    // header as it stands and a later change would leave it belonging to another block.
    b.Header.Version |= types::AuxPowFlag;
    b.Header.Nonce = 0;
    auto proof = mining::FakeAuxPowForBlock(b, consensus::CompactToBig(b.Header.Bits), tag, parentHeight, 1 << 20);
    ASSERT_TRUE(proof) << proof.error().Message();
    b.AuxPow = *proof;
  }
  // Gives the parent header of a proof another predecessor, keeping its
  // proof of work valid.
  void ChangeParentPrev(types::Block& b) {
    auto& hdr = b.AuxPow->ParentHeader;
    // In the 80-byte parent header the predecessor hash starts at byte 4, after the version.
    // Changing its first byte leaves the merkle root, and with it the link to the block, as it
    // was.
    hdr[4] ^= 0x5a;
    const auto target = consensus::CompactToBig(b.Header.Bits);
    // The changed header needs new work, so nonces from 0 are written into its last four bytes
    // until it meets the block's own target. The loop has no other exit and relies on that target
    // being easy.
    for (uint32_t n = 0;; ++n) {
      base::StoreLE32(hdr.data() + 76, n);
      if (consensus::checkParentPow(b.Header.Algo(), hdr, target)) break;
    }
  }

  void SetUp() override {
    PoolFixture::SetUp();
    // Mined on genesis, so main[i] has height i + 1 and the tip is main[100]. At height 102 the
    // coinbases of main[0] and main[1] are then 101 and 100 blocks deep.
    main = miner.MineChain(params.Genesis.Hash(), 101);
    Submit(main);
    // Height 102: two spends of mature coinbases, fees 100 and 301.
    Coin c1 = miner.CoinbaseOf(main[0]);
    Coin c2 = miner.CoinbaseOf(main[1]);
    spend1 = chain::testutil::Spend({c1}, {c1.Value - 100}, miner.Payee());
    // The outputs add up to c2.Value - 1000 + 699, which leaves a fee of 301.
    spend2 = chain::testutil::Spend({c2}, {c2.Value - 1000, 699}, miner.Payee());
    chain::testutil::BlockOpts o;
    // The coinbase claims both fees on top of the subsidy, 100 + 301 = 401; BlockStats subtracts
    // the same 401 to get the subsidy back.
    o.extraValue = 401;
    withFees = miner.Mine(main.back().Hash(), {spend1, spend2}, o);
    Submit({withFees});
    // A side branch off height 100.
    side = miner.Mine(main[99].Hash(), {}, chain::testutil::Tagged(9));
    // This block has height 101 and arrives when the main chain is already at 102, so it is kept
    // without being connected and has no undo record.
    Submit({side});
    ASSERT_FALSE(chain->InMainChain(side.Hash()));
    // Heights 103..105 merge-mined: tag "T1" twice at parent height 500 with
    // different predecessors (one alert), then the tag ff 00 41.
    auto mm = miner.MineChain(withFees.Hash(), 3, 77);
    MakeAux(mm[0], "T1", 500);
    // MakeAux changed the hash of mm[0], so the link set by MineChain no longer fits. It is
    // renewed before mm[1] gets its own proof, because PrevBlock is part of the header the proof
    // is made for; mm[2] follows the same order.
    mm[1].Header.PrevBlock = mm[0].Hash();
    MakeAux(mm[1], "T1", 500);
    ChangeParentPrev(mm[1]);
    mm[2].Header.PrevBlock = mm[1].Hash();
    // The explicit length keeps the zero byte; taken as a plain C string the tag would end after
    // ff.
    MakeAux(mm[2], std::string("\xff\x00\x41", 3), 600);
    aux3 = mm;
    Submit(mm);
    ASSERT_EQ(chain->Height(), 105);
    StartServer();
  }

  std::vector<types::Block> main;
  types::Tx spend1, spend2;
  types::Block withFees, side;
  std::vector<types::Block> aux3;
};

TEST_F(ChainMethods, CountsHashesAndInfo) {
  EXPECT_EQ(Do("getblockcount"), "105");
  EXPECT_EQ(Do("getbestblockhash"), Quoted(aux3[2].Hash().String()));
  EXPECT_EQ(Do("getblockhash", "[0]"), Quoted(params.Genesis.Hash().String()));
  // A height may also be given as text; height 12 is main[11].
  EXPECT_EQ(Do("getblockhash", "[\"12\"]"), Quoted(main[11].Hash().String()));
  // Valid heights are 0 to 105, and both sides of that range get the same answer.
  EXPECT_EQ(Do("getblockhash", "[-1]"), "error -8: Block height out of range");
  EXPECT_EQ(Do("getblockhash", "[106]"), "error -8: Block height out of range");
  // A fraction is a number but not an integer, while a boolean is no number, so the messages
  // differ under the same code.
  EXPECT_EQ(Do("getblockhash", "[1.5]"), "error -3: parameter 1 must be an integer");
  EXPECT_EQ(Do("getblockhash", "[true]"), "error -3: parameter 1 must be a number");
  EXPECT_EQ(Do("getblockhash", "[]"), "error -1: wrong number of parameters; usage: getblockhash height");

  // Surplus parameters are ignored here, whereas getblockhash checks their number.
  std::string info = Do("getblockchaininfo", "[1,2,3]");
  EXPECT_EQ(Keys(info), Sorted({"chain", "blocks", "headers", "bestblockhash", "difficulty", "difficulties", "time",
                                "mediantime", "verificationprogress", "initialblockdownload", "chainwork", "pruned",
                                "size_on_disk", "txindex", "warnings", "lastfinal"}));
  EXPECT_EQ(Field(info, "chain"), "\"regtest\"");
  EXPECT_EQ(Field(info, "blocks"), "105");
  EXPECT_EQ(Field(info, "headers"), "105");
  EXPECT_EQ(Field(info, "pruned"), "false");
  EXPECT_EQ(Field(info, "initialblockdownload"), "false");
  EXPECT_EQ(Field(info, "verificationprogress"), "1");
  EXPECT_EQ(Field(info, "warnings"), "\"\"");
  // 64 hex digits and the two quotes that Field leaves on a string.
  EXPECT_EQ(Field(info, "chainwork").size(), 66u);
  std::string diffs = Field(info, "difficulties");
  std::vector<std::string> names;
  for (int id : nextEnabled(*chain)) names.emplace_back(types::AlgoName(id));
  EXPECT_EQ(Keys(diffs), Sorted(names));
}

TEST_F(ChainMethods, HeaderObjects) {
  const std::vector<std::string> base = {"hash", "confirmations", "height", "version", "versionHex", "algo",
                                         "auxpow", "merkleroot", "time", "mediantime", "nonce", "bits",
                                         "difficulty", "chainwork", "final"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> k = base;
    k.insert(k.end(), extra.begin(), extra.end());
    return Sorted(k);
  };
  std::string genesis = Do("getblockheader", "[\"" + params.Genesis.Hash().String() + "\"]");
  EXPECT_EQ(Keys(genesis), with({"nextblockhash"}));
  // Confirmations count the block itself: 105 - 0 + 1 = 106 here, and 105 - 105 + 1 = 1 for the
  // tip.
  EXPECT_EQ(Field(genesis, "confirmations"), "106");
  std::string mid = Do("getblockheader", "[\"" + main[50].Hash().String() + "\", true]");
  EXPECT_EQ(Keys(mid), with({"previousblockhash", "nextblockhash"}));
  EXPECT_EQ(Field(mid, "nextblockhash"), Quoted(main[51].Hash().String()));
  EXPECT_EQ(Field(mid, "height"), "51");
  std::string tip = Do("getblockheader", "[\"" + aux3[2].Hash().String() + "\"]");
  EXPECT_EQ(Keys(tip), with({"previousblockhash"}));
  EXPECT_EQ(Field(tip, "confirmations"), "1");
  EXPECT_EQ(Field(tip, "auxpow"), "true");
  EXPECT_EQ(Field(tip, "versionHex"), Quoted(base::Sprintf("%08x", static_cast<uint32_t>(aux3[2].Header.Version))));
  // Off the main chain a block reports -1 instead of a count and has no nextblockhash, though it
  // still names its predecessor, main[99].
  std::string sideHdr = Do("getblockheader", "[\"" + side.Hash().String() + "\"]");
  EXPECT_EQ(Keys(sideHdr), with({"previousblockhash"}));
  EXPECT_EQ(Field(sideHdr, "confirmations"), "-1");
  auto raw = main[50].Header.Bytes();
  EXPECT_EQ(Do("getblockheader", "[\"" + main[50].Hash().String() + "\", false]"), Quoted(base::HexEncode(raw)));
  EXPECT_EQ(Do("getblockheader", "[\"00\"]"), "error -8: hash must be 64 hex characters");
  // The length is right, so this case reaches the check of the characters. The well-formed but
  // unknown hash after it gets -5 instead of -8.
  EXPECT_EQ(Do("getblockheader", "[\"" + std::string(63, 'a') + "g\"]"), "error -8: hash must be 64 hex characters");
  EXPECT_EQ(Do("getblockheader", "[\"" + std::string(64, 'a') + "\"]"), "error -5: Block not found");
}

TEST_F(ChainMethods, BlockVerbosities) {
  const std::string h = main[50].Hash().String();
  std::string v1 = Do("getblock", "[\"" + h + "\"]");
  // Booleans stand for numbers: true is 1, the default, and false gives the raw hex. Out of range,
  // -1 is read as 1 and 7 as 3.
  EXPECT_EQ(Do("getblock", "[\"" + h + "\", true]"), v1);
  EXPECT_EQ(Do("getblock", "[\"" + h + "\", -1]"), v1);
  EXPECT_EQ(Field(v1, "tx"), "[" + Quoted(main[50].Txs[0].TxID().String()) + "]");
  EXPECT_EQ(Field(v1, "nTx"), "1");
  EXPECT_EQ(Field(v1, "size"), std::to_string(main[50].Bytes().size()));
  // The reward depends on the parent's index entry, here main[49] at height 50, and on the algo of
  // the block itself.
  const int64_t subsidy = consensus::BlockReward(chain->Get(main[49].Hash()), chain->Get(main[50].Hash())->Algo, params);
  EXPECT_EQ(Field(v1, "subsidy"), json::AmountText(subsidy));
  EXPECT_EQ(Do("getblock", "[\"" + h + "\", false]"), Quoted(base::HexEncode(main[50].Bytes())));
  EXPECT_EQ(Do("getblock", "[\"" + h + "\", 7]"), Do("getblock", "[\"" + h + "\", 3]"));
  EXPECT_EQ(Do("getblock", "[\"" + h + "\", \"x\"]"), "error -3: parameter 2 must be an integer");

  // The genesis block at verbosity 3: no parent, no undo record, a coinbase input.
  std::string g = Do("getblock", "[\"" + params.Genesis.Hash().String() + "\", 3]");
  EXPECT_EQ(Field(g, "subsidy"), "<absent>");
  EXPECT_EQ(Field(g, "rewardmultiplier"), "<absent>");
  auto gd = json::Parse(g);
  const json::Value& gtx = gd->Root().Find("tx")->Items()[0];
  std::vector<std::string> inKeys;
  // Keys are collected as written, so the expected lists have to be in byte order themselves.
  for (const auto& m : gtx.Find("vin")->Items()[0].Members()) inKeys.push_back(m.key);
  EXPECT_EQ(inKeys, (std::vector<std::string>{"coinbase", "sequence"}));
  EXPECT_EQ(gtx.Find("fee"), nullptr);
  std::vector<std::string> txKeys;
  for (const auto& m : gtx.Members()) txKeys.push_back(m.key);
  EXPECT_EQ(txKeys, (std::vector<std::string>{"blockhash", "blocktime", "confirmations", "hash", "hex", "locktime",
                                               "size", "time", "txid", "version", "vin", "vout"}));
  EXPECT_TRUE(KeysSortedEverywhere(gd->Root()));
}

TEST_F(ChainMethods, PrevoutsAndFees) {
  std::string v3 = Do("getblock", "[\"" + withFees.Hash().String() + "\", 3]");
  auto d = json::Parse(v3);
  ASSERT_TRUE(d);
  EXPECT_TRUE(KeysSortedEverywhere(d->Root()));
  auto txs = d->Root().Find("tx")->Items();
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(txs[0].Find("fee"), nullptr);
  // The raw text is compared, which checks all eight decimals: 100 units become 0.00000100.
  EXPECT_EQ(txs[1].Find("fee")->Raw(), "0.00000100");
  EXPECT_EQ(txs[2].Find("fee")->Raw(), "0.00000301");
  const json::Value& in = txs[1].Find("vin")->Items()[0];
  const json::Value* prev = in.Find("prevout");
  ASSERT_NE(prev, nullptr);
  Coin c1 = miner.CoinbaseOf(main[0]);
  EXPECT_EQ(prev->Find("generated")->Raw(), "true");
  EXPECT_EQ(prev->Find("height")->Raw(), "1");
  EXPECT_EQ(prev->Find("value")->Raw(), json::AmountText(c1.Value));
  EXPECT_EQ(prev->Find("scriptPubKey")->Find("type")->Text(), "pubkeyhash");
  EXPECT_EQ(in.Find("txid")->Text(), c1.Out.TxID.String());
  EXPECT_EQ(in.Find("vout")->Raw(), "0");
  const json::Value& out = txs[2].Find("vout")->Items()[1];
  EXPECT_EQ(out.Find("n")->Raw(), "1");
  EXPECT_EQ(out.Find("value")->Raw(), "0.00000699");
  // The block is at height 102 under a tip at 105: 105 - 102 + 1 = 4.
  EXPECT_EQ(txs[1].Find("confirmations")->Raw(), "4");
  // Verbosity 2 has the same transactions without prevouts and fees.
  auto v2 = json::Parse(Do("getblock", "[\"" + withFees.Hash().String() + "\", 2]"));
  const json::Value& t2 = v2->Root().Find("tx")->Items()[1];
  EXPECT_EQ(t2.Find("fee"), nullptr);
  EXPECT_EQ(t2.Find("vin")->Items()[0].Find("prevout"), nullptr);
  EXPECT_EQ(t2.Find("hex")->Text(), base::HexEncode(spend1.Bytes()));
  EXPECT_EQ(t2.Find("size")->Raw(), std::to_string(spend1.Bytes().size()));

  // A side-branch block: its transactions show confirmations 0.
  auto s2 = json::Parse(Do("getblock", "[\"" + side.Hash().String() + "\", 2]"));
  EXPECT_EQ(s2->Root().Find("confirmations")->Raw(), "-1");
  EXPECT_EQ(s2->Root().Find("nextblockhash"), nullptr);
  EXPECT_EQ(s2->Root().Find("tx")->Items()[0].Find("confirmations")->Raw(), "0");
}

TEST_F(ChainMethods, MergeMinedBlockData) {
  std::string b = Do("getblock", "[\"" + aux3[2].Hash().String() + "\"]");
  // In this block's tag the byte ff is not valid UTF-8 and becomes U+FFFD, the zero byte is
  // written as an escape, and 41 is the letter A.
  std::string ad = Field(b, "auxpowdata");
  EXPECT_EQ(Keys(ad), Sorted({"parentchaintag", "parenthash", "parentprevhash", "parentheight", "parentheader",
                              "parentcoinbase", "chainindex", "chainbranchlen", "coinbasebranchlen"}));
  // The tag ff 00 41 comes out as valid JSON.
  EXPECT_EQ(Field(ad, "parentchaintag"), "\"\\ufffd\\u0000A\"");
  consensus::ParentData pd = consensus::ParentInfo(&*aux3[2].AuxPow, aux3[2].Header.Algo());
  EXPECT_EQ(Field(ad, "parenthash"), Quoted(pd.Hash.String()));
  EXPECT_EQ(Field(ad, "parentheight"), std::to_string(pd.Height));
  EXPECT_EQ(Field(ad, "parentheader"), Quoted(base::HexEncode(aux3[2].AuxPow->ParentHeader)));
  EXPECT_EQ(Field(ad, "chainbranchlen"), "0");
  EXPECT_EQ(Field(Do("getblock", "[\"" + main[3].Hash().String() + "\"]"), "auxpowdata"), "<absent>");
}

TEST_F(ChainMethods, DifficultyAndFinality) {
  const std::string tipDiff = Do("getdifficulty");
  EXPECT_EQ(Do("getdifficulty", "[null]"), tipDiff);
  // Names are trimmed and matched without regard to case, and sha256d has id 0.
  EXPECT_EQ(Do("getdifficulty", "[\"  SHA256D \"]"), Do("getdifficulty", "[0]"));
  // Text is looked up as a name and not turned into an id, so "3" is unknown.
  EXPECT_EQ(Do("getdifficulty", "[\"3\"]"),
            "error -8: unknown algo \"3\" (sha256d, scrypt, kawpow, x11, groestl, equihash200, equihash144, randomx)");
  EXPECT_EQ(Do("getdifficulty", "[8]"), "error -8: unknown algo");
  EXPECT_EQ(Do("getdifficulty", "[1.5]"), "error -8: unknown algo");
  EXPECT_EQ(Do("getdifficulty", "[0,1]"), "error -1: wrong number of parameters; usage: getdifficulty [algo]");

  std::string f = Do("getfinality");
  EXPECT_EQ(Keys(f), Sorted({"finalitydepth", "finalityperfamily", "finalityfamilies", "tipheight", "lastfinal"}));
  EXPECT_EQ(Field(f, "tipheight"), "105");
  std::string tipF = Do("getfinality", "[\"" + aux3[2].Hash().String() + "\"]");
  // Depth counts the blocks on top, so the tip has 0 where its confirmations are 1.
  EXPECT_EQ(Field(tipF, "depth"), "0");
  EXPECT_EQ(Field(tipF, "inmainchain"), "true");
  std::string sideF = Do("getfinality", "[\"" + side.Hash().String() + "\"]");
  EXPECT_EQ(Field(sideF, "inmainchain"), "false");
  EXPECT_EQ(Field(sideF, "depth"), "<absent>");
  EXPECT_EQ(Do("getfinality", "[\"" + std::string(64, '0') + "\"]"), "error -5: Block not found");
}

TEST_F(ChainMethods, RegistryMethods) {
  std::string counts = Do("getparentregistry");
  EXPECT_EQ(Field(counts, "T1"), "2");
  EXPECT_EQ(Field(counts, std::string("\xef\xbf\xbd\x00\x41", 5)), "1");  // decoded \ufffd\u0000A
  std::string t1 = Do("getparentregistry", "[\"T1\"]");
  auto d = json::Parse(t1);
  ASSERT_EQ(d->Root().Items().size(), 2u);
  EXPECT_EQ(Keys(std::string(d->Root().Items()[0].Raw())),
            Sorted({"tag", "parenthash", "parentprev", "parentheight", "qlxheight", "qlxhash"}));
  // Entries come oldest first, and a count keeps the newest: with 1 the entry of height 104
  // remains.
  EXPECT_EQ(d->Root().Items()[0].Find("qlxheight")->Raw(), "103");
  EXPECT_EQ(d->Root().Items()[1].Find("qlxheight")->Raw(), "104");
  auto one = json::Parse(Do("getparentregistry", "[\"T1\", 1]"));
  ASSERT_EQ(one->Root().Items().size(), 1u);
  EXPECT_EQ(one->Root().Items()[0].Find("qlxheight")->Raw(), "104");
  // Zero and negative counts mean no limit.
  EXPECT_EQ(Do("getparentregistry", "[\"T1\", 0]"), t1);
  EXPECT_EQ(Do("getparentregistry", "[\"T1\", -5]"), t1);
  EXPECT_EQ(Do("getparentregistry", "[\"never\"]"), "[]");
  EXPECT_EQ(Do("getparentregistry", "[\"ninechars\"]"), "error -8: tag is at most 8 characters");

  auto alerts = json::Parse(Do("getparentalerts"));
  // Both T1 blocks name parent height 500 with different predecessors, which makes one alert. The
  // single entry of the other tag has nothing to conflict with.
  ASSERT_EQ(alerts->Root().Items().size(), 1u);
  const json::Value& a = alerts->Root().Items()[0];
  EXPECT_EQ(Keys(std::string(a.Raw())),
            Sorted({"tag", "parentheight", "depth", "deep", "old", "new", "detectedtime", "detectedheight"}));
  EXPECT_EQ(a.Find("tag")->Text(), "T1");
  EXPECT_EQ(a.Find("detectedheight")->Raw(), "104");
  // The detection time is the header time of the block that brought the conflict, not the clock of
  // the node, so it can be compared exactly.
  EXPECT_EQ(a.Find("detectedtime")->Raw(), std::to_string(aux3[1].Header.Time));
  EXPECT_EQ(a.Find("old")->Find("qlxheight")->Raw(), "103");

  std::string sum = Do("getparentregistrysummary");
  std::string s1 = Field(sum, "T1");
  EXPECT_EQ(Keys(s1), Sorted({"entries", "minparentheight", "maxparentheight", "lastqlxheight", "alerts",
                              "deepalerts", "lastqlxhash", "lastseen"}));
  EXPECT_EQ(Field(s1, "entries"), "2");
  EXPECT_EQ(Field(s1, "alerts"), "1");
  EXPECT_EQ(Field(s1, "lastqlxheight"), "104");
  EXPECT_EQ(Field(s1, "lastqlxhash"), Quoted(aux3[1].Hash().String()));
  EXPECT_EQ(Field(s1, "lastseen"), std::to_string(aux3[1].Header.Time));
  // The summary also has the tag ff 00 41 as a key, which must be escaped for the text to parse.
  EXPECT_TRUE(json::Valid(sum));
}

TEST_F(ChainMethods, BlockStats) {
  std::string st = Do("getblockstats", "[102]");
  EXPECT_EQ(Keys(st).size(), 22u);
  EXPECT_EQ(Field(st, "txs"), "3");
  // The coinbase counts in txs and outs but not in ins: 4 outputs are 1 + 1 + 2, and utxo_increase
  // is 4 - 2 = 2.
  EXPECT_EQ(Field(st, "ins"), "2");
  EXPECT_EQ(Field(st, "outs"), "4");
  EXPECT_EQ(Field(st, "totalfee"), "401");
  EXPECT_EQ(Field(st, "minfee"), "100");
  EXPECT_EQ(Field(st, "maxfee"), "301");
  // The fees are 100 and 301; half of 401 is 200.5, cut to 200 for the median and the average
  // alike.
  EXPECT_EQ(Field(st, "medianfee"), "200");
  EXPECT_EQ(Field(st, "avgfee"), "200");
  EXPECT_EQ(Field(st, "utxo_increase"), "2");
  const int64_t s1 = static_cast<int64_t>(spend1.SerializeSize()), s2 = static_cast<int64_t>(spend2.SerializeSize());
  // Sizes leave the coinbase out, and with two transactions the median is the mean of both.
  EXPECT_EQ(Field(st, "avgtxsize"), std::to_string((s1 + s2) / 2));
  EXPECT_EQ(Field(st, "mediantxsize"), std::to_string((s1 + s2) / 2));
  // Fee rates are per 1000 bytes. Multiplying before the integer division keeps small fees from
  // being cut to zero.
  EXPECT_EQ(Field(st, "avgfeerate"), std::to_string(401 * 1000 / (s1 + s2)));
  EXPECT_EQ(Field(st, "minfeerate"), std::to_string(std::min(100 * 1000 / s1, 301 * 1000 / s2)));
  int64_t cbOut = 0;
  for (const auto& o : withFees.Txs[0].Outputs) cbOut += o.Value;
  EXPECT_EQ(Field(st, "subsidy"), std::to_string(cbOut - 401));
  EXPECT_EQ(Do("getblockstats", "[\"" + withFees.Hash().String() + "\"]"), st);
  // A 64-digit decimal text is a height.
  EXPECT_EQ(Do("getblockstats", "[\"" + std::string(61, '0') + "102\"]"), st);

  // Genesis has just its coinbase and spends nothing, so the input count and the fee values are 0
  // rather than an error.
  std::string g = Do("getblockstats", "[0]");
  EXPECT_EQ(Field(g, "txs"), "1");
  EXPECT_EQ(Field(g, "ins"), "0");
  EXPECT_EQ(Field(g, "totalfee"), "0");
  EXPECT_EQ(Field(g, "medianfee"), "0");
  EXPECT_EQ(Field(g, "subsidy"), std::to_string(params.Genesis.Txs[0].Outputs[0].Value));

  // The answer comes in key order, not in the order asked for.
  EXPECT_EQ(Do("getblockstats", "[102, [\"txs\", \"totalfee\"]]"), R"({"totalfee":401,"txs":3})");
  // An empty list and null both select nothing, whereas leaving the parameter out gives the full
  // set of 22 keys.
  EXPECT_EQ(Do("getblockstats", "[102, []]"), "{}");
  EXPECT_EQ(Do("getblockstats", "[102, null]"), "{}");
  EXPECT_EQ(Do("getblockstats", "[102, [\"txs\", \"fees\"]]"), "error -8: Invalid selected statistic 'fees'");
  EXPECT_EQ(Do("getblockstats", "[102, \"txs\"]"), "error -3: stats must be an array of strings");
  EXPECT_EQ(Do("getblockstats", "[102, [1]]"), "error -3: stats must be an array of strings");
  EXPECT_EQ(Do("getblockstats", "[106]"), "error -8: Target block height 106 after current tip 105");
  EXPECT_EQ(Do("getblockstats", "[-1]"), "error -8: Target block height -1 after current tip 105");
  for (const std::string sel : {"", ", [\"fees\"]"}) {
    // Run without a selection and with a bad key: the missing undo record is reported before the
    // selection is judged.
    EXPECT_EQ(Do("getblockstats", "[\"" + side.Hash().String() + "\"" + sel + "]"),
              "error -1: Undo data not available (block not connected or pruned)");
  }
  EXPECT_EQ(Do("getblockstats", "[\"zz\"]"), "error -8: hash must be 64 hex characters");

  std::string u = Do("gettxoutsetinfo");
  EXPECT_EQ(Keys(u), Sorted({"height", "bestblock", "txouts", "transactions", "bogosize", "total_amount", "disk_size"}));
  int64_t n = 0, total = 0;
  std::set<types::Hash> ids;
  // Recounts the set independently of the method. A transaction enters ids once however many of
  // its outputs are unspent, which is what "transactions" counts.
  chain->Utxo().ForEach([&](const types::OutPoint& o, const store::UtxoEntry& e) {
    ++n;
    total += e.Value;
    ids.insert(o.TxID);
  });
  EXPECT_EQ(Field(u, "txouts"), std::to_string(n));
  EXPECT_EQ(Field(u, "transactions"), std::to_string(ids.size()));
  EXPECT_LT(ids.size(), static_cast<size_t>(n));  // spend2 left two outputs
  EXPECT_EQ(Field(u, "total_amount"), json::AmountText(total));
  EXPECT_EQ(Field(u, "height"), "105");
}

TEST_F(ChainMethods, ShortUndoRecord) {
  // An undo record with one spent output fewer than the block has inputs.
  auto raw = chain->Store().GetUndo(withFees.Hash());
  ASSERT_TRUE(raw);
  auto undo = store::DecodeUndo(*raw);
  ASSERT_TRUE(undo);
  // The coinbase spends nothing, so the two entries belong to spend1 and spend2, in block order.
  ASSERT_EQ(undo->Spent.size(), 2u);
  // This drops the output spent by spend2, so the fee of spend1 can still be worked out below.
  undo->Spent.pop_back();
  // Store() hands out a const reference; the cast is needed to overwrite the record while the
  // chain is open.
  ASSERT_TRUE(const_cast<store::BlockStore&>(chain->Store()).PutUndo(withFees.Hash(), undo->Bytes()));
  EXPECT_EQ(Do("getblockstats", "[102]"), "error -20: undo data does not match block");
  // getblock only leaves out what the record cannot tell.
  auto v3 = json::Parse(Do("getblock", "[\"" + withFees.Hash().String() + "\", 3]"));
  ASSERT_TRUE(v3);
  auto txs = v3->Root().Find("tx")->Items();
  EXPECT_EQ(txs[1].Find("fee")->Raw(), "0.00000100");
  EXPECT_EQ(txs[2].Find("fee"), nullptr);
  EXPECT_EQ(txs[2].Find("vin")->Items()[0].Find("prevout"), nullptr);
}

TEST(Median, Values) {
  EXPECT_EQ(median({}), 0);
  EXPECT_EQ(median({5}), 5);
  // An even count takes the mean of the two middle values after sorting, 401 / 2, cut to 200.
  EXPECT_EQ(median({301, 100}), 200);
  // The mean -1.5 is cut towards zero to -1; rounding down would give -2.
  EXPECT_EQ(median({-3, 0}), -1);
  EXPECT_EQ(median({3, 1, 2}), 2);
  // A plain int64_t sum of the two middle values would overflow here, so the mean has to be formed
  // another way.
  EXPECT_EQ(median({INT64_MAX, INT64_MAX}), INT64_MAX);
}

// An empty registry and a pruned data directory.
class FreshChain : public testing::PoolFixture {};

TEST_F(FreshChain, EmptyRegistry) {
  EXPECT_EQ(Do("getparentregistry"), "{}");
  EXPECT_EQ(Do("getparentalerts"), "[]");
  EXPECT_EQ(Do("getparentregistrysummary"), "{}");
  EXPECT_EQ(Do("getblockstats", "[0]").find("error"), std::string::npos);
}

TEST_F(FreshChain, PrunedData) {
  // The chain opened by the base fixture is closed and released before Open puts a pruning one in
  // its place; AttachPool follows so that the pool works on the new chain.
  ASSERT_TRUE(chain->Close());
  chain.reset();
  chain::Options opt;
  opt.PruneTarget = 1;
  // With limits this small, 400 nearly empty blocks are enough to make pruning happen, which the
  // assertion on PruneHeight confirms.
  opt.MaxBlockFile = 4096;
  auto opened = Open(opt);
  ASSERT_TRUE(opened) << opened.error().Message();
  AttachPool();
  auto blocks = miner.MineChain(params.Genesis.Hash(), 400);
  Submit(blocks);
  ASSERT_GT(chain->PruneHeight(), 0);
  std::string info = Do("getblockchaininfo");
  EXPECT_EQ(Field(info, "pruned"), "true");
  // PruneHeight is the last pruned height, while the answer gives the first one still kept, hence
  // the + 1.
  EXPECT_EQ(Field(info, "pruneheight"), std::to_string(chain->PruneHeight() + 1));
  const std::string old = blocks[0].Hash().String();
  // For the same pruned block getblock answers -20 with the store's message, and getblockstats
  // below -1 with its own text.
  EXPECT_EQ(Do("getblock", "[\"" + old + "\"]"), "error -20: Block not available: store: block data pruned");
  // An unreadable block is reported before a bad selection of keys.
  for (const char* params : {"[1]", "[1, [\"fees\"]]", "[1, \"txs\"]"}) {
    EXPECT_EQ(Do("getblockstats", params), "error -1: Block not available (pruned data)") << params;
  }
  // The header stays.
  EXPECT_EQ(Field(Do("getblockheader", "[\"" + old + "\"]"), "height"), "1");
  EXPECT_EQ(Field(Do("getblock", "[\"" + blocks.back().Hash().String() + "\"]"), "height"), "400");
}

}  // namespace
}  // namespace quarlex::rpc
