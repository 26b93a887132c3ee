/*
 * Pins the parameters of the three networks to literal values, so that an accidental change to a
 * consensus constant fails a test. It also covers activation by height, the independence of
 * separately built records, concurrent construction and the program stop on a bad genesis block. A
 * last test, run only on request, mines the genesis blocks again and compares them with the stored
 * table.
 */
#include "consensus/params.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "consensus/compact.h"
#include "consensus/genesis.h"
#include "internal/base/hex.h"

namespace quarlex::consensus {
namespace {

// The records are built while the table is initialised, so a genesis block that does not match its
// entry ends the program before any expectation runs.
TEST(Params, NetworkValues) {
  struct Case {
    Params p;
    const char* name;
    const char* magic;
    int p2p, rpc;
    uint8_t addr;
    uint32_t limit0, limit5, limit7;
    // Bit i stands for algorithm id i: 0x1F is ids 0 to 4, 0xFF is all eight.
    uint16_t everEnabled;
    int64_t spacingAlgo;
    int64_t halving, maxMoney, launch;
    bool fastStart;
    uint32_t genesisBits;
    const char* genesisHash;
  } cases[] = {
      {MainNetParams(), "mainnet", "f7514c58", 7740, 7741, 70, 0x1e0fffff, 0x1f07ffff, 0x1f00ffff,
       0x1F, 300, 1051200, 2102400000000000, 1798909200, true, 0x1e0fffff,
       "000003112b4d39005dcdb6bbe2aff2902eee22280b7d4fd4f9fe46bf9dc116be"},
      {TestNetParams(), "testnet", "f7716c33", 17740, 17741, 127, 0x1f00ffff, 0x2007ffff,
       0x1f00ffff, 0xFF, 480, 1051200, 2102400000000000, 0, false, 0x1f00ffff,
       "00001c2d8878c9bf29ec247f14bbd29ae4a9f8d9b8c6e936da392fd8adcf17d0"},
      {RegTestParams(), "regtest", "f7726c78", 27740, 27741, 127, 0x207fffff, 0x207fffff,
       0x207fffff, 0xFF, 480, 150, 300000000000, 0, false, 0x207fffff,
       "6cf8c8127b78ecd942744393fdce5000f040b8b822c1a8011de77387ec83537a"},
  };
  for (const auto& c : cases) {
    const Params& p = c.p;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.Name, c.name);
    EXPECT_EQ(base::HexEncode(p.Magic), c.magic);
    EXPECT_EQ(p.P2PPort, c.p2p);
    EXPECT_EQ(p.RPCPort, c.rpc);
    EXPECT_EQ(p.AddrVersion, c.addr);
    EXPECT_EQ(p.PowLimitBits[0], c.limit0);
    EXPECT_EQ(p.PowLimitBits[5], c.limit5);
    EXPECT_EQ(p.PowLimitBits[7], c.limit7);
    for (int i = 0; i < types::NumAlgos; ++i) {
      // Only limits 0, 5 and 7 are compared with literals; this checks the expansion of all of
      // them against their compact form.
      EXPECT_EQ(p.PowLimit[static_cast<size_t>(i)],
                CompactToBig(p.PowLimitBits[static_cast<size_t>(i)]));
      EXPECT_EQ(p.AlgoEverEnabled(i), ((c.everEnabled >> i) & 1) != 0) << i;
    }
    // The factories set activation heights of 0 or -1 only, so the set enabled at height 0 equals
    // the set ever enabled.
    EXPECT_EQ(p.EnabledAlgos(0).Bits, c.everEnabled);
    EXPECT_EQ(p.TargetSpacing, 60);
    // 60 seconds times the number of enabled algorithms: 300 for five, 480 for eight.
    EXPECT_EQ(p.TargetSpacingAlgo(0), c.spacingAlgo);
    EXPECT_EQ(p.LWMAWindow, 45);
    EXPECT_EQ(p.MaxConsecutive, 6);
    EXPECT_EQ(p.MaxFutureTime, 120);
    EXPECT_EQ(p.BaseSubsidy, 1000000000);
    EXPECT_EQ(p.HalvingInterval, c.halving);
    EXPECT_EQ(p.MaxMoney, c.maxMoney);
    EXPECT_EQ(p.CoinbaseMaturity, 100);
    EXPECT_EQ(p.BalanceWindow, 360);
    EXPECT_EQ(p.FinalityDepth, 10);
    EXPECT_EQ(p.FinalityPerFamily, 2);
    EXPECT_EQ(p.FinalityFamilies, 2);
    EXPECT_EQ(p.ChainID, 0x514Cu);
    EXPECT_EQ(p.RegistryDeepDepth, 3);
    EXPECT_EQ(p.LaunchTime, c.launch);
    EXPECT_EQ(p.FastStartLWMA, c.fastStart);
    EXPECT_EQ(p.Genesis.Header.Bits, c.genesisBits);
    EXPECT_EQ(p.Genesis.Header.Time, GenesisTime);
    EXPECT_EQ(p.Genesis.Header.Version, 1);
    EXPECT_EQ(p.GenesisHash.String(), c.genesisHash);
    // Hashes the block again, so the stored hash cannot drift from the header it describes.
    EXPECT_EQ(p.Genesis.Hash(), p.GenesisHash);
    EXPECT_EQ(p.AuxIDs().ChainID, 20812u);
    EXPECT_EQ(p.AuxIDs().MoneroChainID, p.GenesisHash);
    ASSERT_EQ(p.Genesis.Txs.size(), 1u);
    // With a single transaction the merkle root is that transaction's id, with no further hashing.
    EXPECT_EQ(p.Genesis.Header.MerkleRoot, p.Genesis.Txs[0].TxID());
  }
}

TEST(Params, GenesisCoinbase) {
  Params main = MainNetParams();
  const types::Tx& cb = main.Genesis.Txs[0];
  EXPECT_EQ(cb.TxID().String(), "35511e08a17753230190cd46bd232b35da2220dcc927fab00868ceba1d80013e");
  EXPECT_TRUE(cb.IsCoinbase());
  ASSERT_EQ(cb.Outputs.size(), 1u);
  EXPECT_EQ(cb.Outputs[0].Value, 0);
  // 6a is OP_RETURN, which makes the output unspendable.
  EXPECT_EQ(cb.Outputs[0].ScriptPubKey, base::Bytes{0x6a});
  // 00, then a one-byte length push of the 61-byte message.
  EXPECT_EQ(cb.Inputs[0].ScriptSig[0], 0x00);
  EXPECT_EQ(cb.Inputs[0].ScriptSig[1], 61);
  // One byte for 00, one for the length and 61 for the message.
  EXPECT_EQ(cb.Inputs[0].ScriptSig.size(), 63u);
  // Mainnet and regtest share the message, not the bits.
  Params reg = RegTestParams();
  EXPECT_EQ(reg.Genesis.Txs[0], cb);
  // The header holds the bits, so equal coinbases still lead to different block hashes.
  EXPECT_NE(reg.GenesisHash, main.GenesisHash);
}

TEST(Params, ActivationHelpers) {
  Params main = MainNetParams();
  EXPECT_TRUE(main.AlgoEnabled(types::AlgoKawpow, 0));
  EXPECT_FALSE(main.AlgoEnabled(types::AlgoRandomx, 0));
  // The mainnet entry for this algorithm is -1, which no height can reach.
  EXPECT_FALSE(main.AlgoEnabled(types::AlgoRandomx, 1'000'000'000));
  EXPECT_FALSE(main.AlgoEnabled(-1, 0));
  // The valid ids are 0 to 7, so 8 is the first one past the end.
  EXPECT_FALSE(main.AlgoEnabled(8, 0));
  EXPECT_FALSE(main.AlgoEverEnabled(8));
  EXPECT_EQ(main.NumEnabled(5), 5);

  // Activation heights above zero.
  Params p = main;
  p.AlgoActivation[5] = 100;
  EXPECT_FALSE(p.AlgoEnabled(5, 99));
  EXPECT_TRUE(p.AlgoEnabled(5, 100));
  EXPECT_TRUE(p.AlgoEverEnabled(5));
  // At height 99 five algorithms count, 60 x 5 = 300; at 100 the sixth joins and the spacing
  // becomes 360.
  EXPECT_EQ(p.TargetSpacingAlgo(99), 300);
  EXPECT_EQ(p.TargetSpacingAlgo(100), 360);
  p.setActivation(types::AlgoMask(0));
  EXPECT_EQ(p.TargetSpacingAlgo(0), 60);  // never below one algorithm's share
}

TEST(Params, RecordsOwnTheirGenesis) {
  Params a = TestNetParams();
  Params b = TestNetParams();
  // Changes both a nested transaction output and a header field, so sharing at either depth would
  // show up in b or in a newly built record.
  a.Genesis.Txs[0].Outputs[0].Value = 5;
  a.Genesis.Header.Nonce = 1;
  EXPECT_EQ(b.Genesis.Txs[0].Outputs[0].Value, 0);
  EXPECT_EQ(b.Genesis.Hash(), b.GenesisHash);
  EXPECT_EQ(TestNetParams().Genesis, b.Genesis);
}

TEST(Params, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized later, so each thread writes its own element
  // without a lock. The elements are read only after the joins.
  std::vector<types::Hash> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back(
        [&got, i] { got[i] = (i % 2 ? MainNetParams() : RegTestParams()).GenesisHash; });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], (i % 2 ? MainNetParams() : RegTestParams()).GenesisHash);
  }
}

TEST(ParamsDeathTest, MissingOrMismatchedGenesisStops) {
  // In this style the child process runs the test binary afresh instead of continuing from a plain
  // fork, which matters in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Params unknown;
  unknown.Name = "nonet";
  EXPECT_DEATH(genesisFor(unknown), "consensus: no genesis for network nonet");
  Params wrong;
  wrong.Name = "testnet";
  // The first limit is one mantissa step below testnet's 0x1f00ffff. It ends up in the genesis
  // header, so the hash no longer matches the stored one.
  wrong.setPowLimits({0x1f00fffe, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_DEATH(genesisFor(wrong),
               "consensus: testnet genesis does not match its precomputed nonce/hash \\(");
}

// Mines the three genesis blocks from nonce 0 and prints the table entries.
// Slow (mainnet needs about two million hashes): runs only when
// QUARLEX_MINE_GENESIS is set.
TEST(Genesis, MineFromZero) {
  if (std::getenv("QUARLEX_MINE_GENESIS") == nullptr) {
    GTEST_SKIP() << "set QUARLEX_MINE_GENESIS=1 to mine the genesis blocks";
  }
  for (const Params& p : {MainNetParams(), TestNetParams(), RegTestParams()}) {
    const GenesisEntry* e = genesisEntry(p.Name);
    ASSERT_NE(e, nullptr);
    // The first limit is used because the genesis blocks are mined with sha256d, which has id 0.
    types::Block b = BuildGenesisWithMessage(e->message, p.PowLimitBits[0], 0, true);
    std::printf("%s: nonce %u hash %s\n", p.Name.c_str(), b.Header.Nonce,
                b.Hash().String().c_str());
    EXPECT_TRUE(checkSHA256DPow(b));
    // Finding the stored nonce again shows that the table can be reproduced from the message and
    // the bits alone.
    EXPECT_EQ(b.Header.Nonce, e->nonce) << p.Name;
    EXPECT_EQ(b.Hash().String(), e->hash) << p.Name;
  }
}

}  // namespace
}  // namespace quarlex::consensus
