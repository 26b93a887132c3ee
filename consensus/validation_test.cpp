/*
 * Exercises the stateless and contextual consensus checks with small hand-built blocks, mostly as
 * tables of named inputs and the error each one must give. Spend, Coinbase and BlockOf make
 * well-formed pieces, a test then breaks one field, and ExpectErr compares the outcome. Contextual
 * tests take headers from a Fixture or a ChainBuilder, so that bits, times and heights fit a real
 * parent. Several cases carry two faults at once; they pin the order in which checks run, so
 * reordering checks in the validator shows up here as a different error.
 */
#include "consensus/validation.h"

#include <gtest/gtest.h>

#include "consensus/auxpow.h"
#include "consensus/difficulty.h"
#include "consensus/script.h"
#include "consensus/testutil/chain_builder.h"
#include "consensus/testutil/pow_swap.h"
#include "core/types/merkle.h"
#include "internal/base/hex.h"

namespace quarlex::consensus {
namespace {

using base::Bytes;
using testutil::ChainBuilder;

// A null want means that the check must succeed. Otherwise the error is matched with Is, which
// also accepts a wanted error wrapped in more text, such as one prefixed with a transaction
// position. ASSERT_FALSE returns from this helper only, so the calling table goes on to its next
// case.
void ExpectErr(const base::Status& st, const base::Error* want, const std::string& name) {
  if (want == nullptr) {
    EXPECT_TRUE(st.has_value()) << name << ": " << st.error().Message();
  } else {
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_TRUE(st.error().Is(*want)) << name << ": " << st.error().Message();
  }
}

// The id becomes the first byte of the spent transaction's hash, so different ids spend different
// outputs. Two calls with the same id and value give identical transactions with the same TxID,
// which the duplicate cases rely on.
types::Tx Spend(uint8_t id, int64_t value = 1000) {
  types::Tx tx;
  tx.Version = 1;
  types::TxIn in;
  in.Prev.TxID[0] = id;
  in.Prev.Index = 0;
  in.ScriptSig = {0x51};
  in.Sequence = 0xFFFFFFFF;
  tx.Inputs.push_back(in);
  tx.Outputs.push_back({value, P2PKHScript(KeyHash{})});
  return tx;
}

// The Merkle root is computed from the transactions passed in. A test that wants a wrong root must
// overwrite it afterwards, and one that changes a transaction must build the block again.
types::Block BlockOf(std::vector<types::Tx> txs) {
  types::Block b;
  b.Header.Version = 0x20000000;
  b.Header.Bits = 0x207fffff;
  b.Txs = std::move(txs);
  std::vector<types::Hash> ids;
  for (const auto& tx : b.Txs) ids.push_back(tx.TxID());
  b.Header.MerkleRoot = types::MerkleRoot(ids);
  return b;
}

// The height goes into the input script, so coinbases of different heights have different TxIDs.
// That lets a block hold two coinbases without also holding a duplicate.
types::Tx Coinbase(int64_t height = 1) {
  return CreateCoinbase(height, 5000, P2PKHScript(KeyHash{}), {});
}

TEST(CheckTxSanity, Table) {
  const types::Tx plain = Spend(1);
  types::Tx noIn = Spend(1);
  noIn.Inputs.clear();
  types::Tx noBoth = noIn;
  noBoth.Outputs.clear();
  types::Tx noOut = Spend(1);
  noOut.Outputs.clear();
  types::Tx negative = Spend(1, -1);
  types::Tx atLimit = Spend(1, MoneyLimit);
  types::Tx overLimit = Spend(1, MoneyLimit + 1);
  // One output of this value has to be acceptable by itself; it is the pair, 2102400000000002 in
  // total, that must exceed the limit. This covers the running sum rather than the check of a
  // single value.
  types::Tx twoHalves = Spend(1, 1051200000000001);
  twoHalves.Outputs.push_back(twoHalves.Outputs[0]);
  types::Tx exactHalves = Spend(1, MoneyLimit / 2);
  exactHalves.Outputs.push_back(exactHalves.Outputs[0]);
  types::Tx dupIn = Spend(1);
  dupIn.Inputs.push_back(dupIn.Inputs[0]);
  types::Tx sameTxOtherIndex = Spend(1);
  sameTxOtherIndex.Inputs.push_back(sameTxOtherIndex.Inputs[0]);
  // Inputs are duplicates only when both the hash and the index match, so changing the index alone
  // makes this transaction valid.
  sameTxOtherIndex.Inputs[1].Prev.Index = 1;
  types::Tx cb1 = Coinbase();
  // The four coinbase scripts sit on both sides of each bound: 1 byte fails, 2 and 100 pass, 101
  // fails.
  cb1.Inputs[0].ScriptSig = {0x51};
  types::Tx cb2 = Coinbase();
  cb2.Inputs[0].ScriptSig = {0x51, 0x00};
  types::Tx cb100 = Coinbase();
  cb100.Inputs[0].ScriptSig.assign(100, 0x51);
  types::Tx cb101 = Coinbase();
  cb101.Inputs[0].ScriptSig.assign(101, 0x51);
  // The first input spends an ordinary output, so the transaction does not count as a coinbase and
  // the null prevout in its second input is an error.
  types::Tx nullInSecond = Spend(1);
  nullInSecond.Inputs.push_back(Coinbase().Inputs[0]);
  types::Tx nullTwice = Coinbase();
  nullTwice.Inputs.push_back(nullTwice.Inputs[0]);  // duplicate comes before null
  // 2,000,001 bytes: the base transaction plus padding in its output script.
  types::Tx big = Spend(1);
  // The padding stops 2 bytes short of the limit, but the longer length prefix adds 4, which
  // leaves the transaction 2 bytes over. The second resize takes off exactly that excess, and the
  // script stays long enough to keep its five-byte prefix.
  big.Outputs[0].ScriptPubKey.resize(big.Outputs[0].ScriptPubKey.size() +
                                     (MaxTxSize - big.SerializeSize()) - 2);
  // The var-bytes length grew from one byte to five.
  big.Outputs[0].ScriptPubKey.resize(big.Outputs[0].ScriptPubKey.size() -
                                     (big.SerializeSize() - MaxTxSize));
  // Stops the test if the padding arithmetic no longer lands on the limit; the two size cases
  // would otherwise test some other size.
  ASSERT_EQ(big.SerializeSize(), MaxTxSize);
  types::Tx tooBig = big;
  tooBig.Outputs[0].ScriptPubKey.push_back(0);

  // The cases point at the locals above, so those must outlive the table. A null err marks a
  // transaction that must pass.
  struct Case {
    const char* name;
    const types::Tx* tx;
    const base::Error* err;
  } cases[] = {
      {"plain", &plain, nullptr},
      {"no inputs", &noIn, &ErrTxNoInputs},
      {"no inputs and outputs", &noBoth, &ErrTxNoInputs},
      {"no outputs", &noOut, &ErrTxNoOutputs},
      {"value -1", &negative, &ErrTxValueRange},
      {"value at the limit", &atLimit, nullptr},
      {"value above the limit", &overLimit, &ErrTxValueRange},
      {"sum above the limit", &twoHalves, &ErrTxValueRange},
      {"sum at the limit", &exactHalves, nullptr},
      {"duplicate input", &dupIn, &ErrTxDuplicateInput},
      {"same tx, other index", &sameTxOtherIndex, nullptr},
      {"coinbase script 1 byte", &cb1, &ErrTxCoinbaseScript},
      {"coinbase script 2 bytes", &cb2, nullptr},
      {"coinbase script 100 bytes", &cb100, nullptr},
      {"coinbase script 101 bytes", &cb101, &ErrTxCoinbaseScript},
      {"null prevout in a spend", &nullInSecond, &ErrTxNullPrevout},
      {"two null prevouts", &nullTwice, &ErrTxDuplicateInput},
      {"2,000,000 bytes", &big, nullptr},
      {"2,000,001 bytes", &tooBig, &ErrTxTooLarge},
  };
  for (const auto& c : cases) ExpectErr(CheckTxSanity(*c.tx), c.err, c.name);
}

TEST(CheckBlockSanity, Table) {
  // These headers are never mined, and the target for bits 0x207fffff admits only about half of
  // all hashes. Replacing the verifier keeps the outcome from depending on what each header
  // happens to hash to.
  testutil::ScopedPowVerify swap(testutil::AlwaysMeets);
  const Params reg = RegTestParams();
  const types::Tx cb = Coinbase();
  types::Tx noOut = Spend(3);
  noOut.Outputs.clear();

  types::Block merkleBad = BlockOf({cb, Spend(1)});
  merkleBad.Header.MerkleRoot.fill(7);
  types::Block twoFaults = BlockOf({Spend(1), Spend(2)});
  twoFaults.Header.MerkleRoot.fill(7);
  // The flag is set after BlockOf has run, which is harmless to the Merkle root because the root
  // covers only the transactions.
  types::Block flaggedNoProof = BlockOf({cb});
  flaggedNoProof.Header.Version |= types::AuxPowFlag;

  // The two mixed cases show that transaction sanity and duplicates are checked in one pass over
  // the block. With the repeat at position 2 and the bad transaction at 3 the duplicate is
  // reported; with the bad one at 1 and the repeat at 3, the missing outputs are.
  struct Case {
    const char* name;
    types::Block block;
    const base::Error* err;
  } cases[] = {
      {"valid", BlockOf({cb, Spend(1), Spend(2)}), nullptr},
      {"no transactions", BlockOf({}), &ErrNoTxs},
      {"first not coinbase", BlockOf({Spend(1), cb}), &ErrFirstNotCoinbase},
      {"second coinbase", BlockOf({cb, Coinbase(2)}), &ErrMultipleCoinbase},
      {"bad tx", BlockOf({cb, Spend(1), noOut}), &ErrTxNoOutputs},
      {"duplicate tx", BlockOf({cb, Spend(1), Spend(2), Spend(1)}), &ErrDuplicateTx},
      {"duplicate before a bad tx", BlockOf({cb, Spend(1), Spend(1), noOut}), &ErrDuplicateTx},
      {"bad tx before a duplicate", BlockOf({cb, noOut, Spend(1), Spend(1)}), &ErrTxNoOutputs},
      {"merkle mismatch", merkleBad, &ErrMerkleMismatch},
      {"first not coinbase wins over merkle", twoFaults, &ErrFirstNotCoinbase},
      {"flag set without proof", flaggedNoProof, &ErrAuxMissing},
  };
  for (const auto& c : cases) ExpectErr(CheckBlockSanity(c.block, reg), c.err, c.name);
  // The failing transaction's position is in the message.
  auto st = CheckBlockSanity(BlockOf({cb, Spend(1), noOut}), reg);
  // Positions count from 0 with the coinbase included, so the third transaction is "tx 2". The
  // rest of the text is the message of the wrapped error.
  EXPECT_EQ(st.error().Message(), "tx 2: tx: no outputs");
}

TEST(CheckBlockSanity, ProofOfWorkComesFirst) {
  testutil::ScopedPowVerify swap(testutil::NeverMeets);
  // An empty block would also fail with ErrNoTxs, so getting the hash error instead proves that
  // proof of work is tested before the transactions are looked at.
  auto st = CheckBlockSanity(BlockOf({}), RegTestParams());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error() == ErrHashAboveTarget);
}

TEST(CheckBlockSanity, SizeLimits) {
  testutil::ScopedPowVerify swap(testutil::AlwaysMeets);
  const Params reg = RegTestParams();
  // Exactly 2,000,000 bytes passes; one byte more fails.
  types::Tx filler = Spend(1);
  types::Block b = BlockOf({Coinbase(), filler});
  // Measured while the filler's script still has a one-byte length prefix. The padded script needs
  // a five-byte prefix, and the 4 subtracted below pays for that growth.
  const size_t base = blockSerializeSize(b);
  filler.Outputs[0].ScriptPubKey.resize(filler.Outputs[0].ScriptPubKey.size() +
                                        (MaxBlockSize - base) - 4);
  // BlockOf received a copy of the filler, so the block has to be rebuilt after padding, which
  // also brings the Merkle root up to date.
  b = BlockOf({Coinbase(), filler});
  ASSERT_EQ(blockSerializeSize(b), MaxBlockSize);
  // The computed size must equal the real serialization, or the limit would be enforced on a
  // number that differs from the bytes written.
  ASSERT_EQ(b.Bytes().size(), MaxBlockSize);
  EXPECT_TRUE(CheckBlockSanity(b, reg).has_value());
  filler.Outputs[0].ScriptPubKey.push_back(0);
  ExpectErr(CheckBlockSanity(BlockOf({Coinbase(), filler}), reg), &ErrBlockTooLarge, "2,000,001");

  // 200,001 transactions fail on the count.
  std::vector<types::Tx> many(MaxBlockTxCount + 1, Spend(1));
  many[0] = Coinbase();
  // Assigning Txs directly avoids hashing 200,001 transactions. The root is still that of an empty
  // block and the spends are all identical, so this also shows that the size error is reported
  // ahead of the Merkle and duplicate errors.
  types::Block crowd = BlockOf({});
  crowd.Txs = std::move(many);
  ExpectErr(CheckBlockSanity(crowd, reg), &ErrBlockTooLarge, "200,001 transactions");
}

TEST(BlockSerializeSize, CountsTheProof) {
  types::Block b = BlockOf({Coinbase()});
  b.Header.Version |= types::AuxPowFlag;
  EXPECT_EQ(blockSerializeSize(b), b.Bytes().size());  // the empty 20-byte proof
  // Each variable part gets its own length, so a part that is left out or counted twice changes
  // the total.
  types::AuxPow proof;
  proof.ParentCoinbase.assign(300, 1);
  proof.CoinbaseBranch.resize(3);
  proof.ChainBranch.resize(2);
  proof.ParentHeader.assign(80, 2);
  b.AuxPow = proof;
  EXPECT_EQ(blockSerializeSize(b), b.Bytes().size());
  // The version flag alone decides whether the proof is serialized. The size must follow the flag
  // and not the presence of AuxPow in memory.
  b.Header.Version &= ~types::AuxPowFlag;  // a held proof is not written
  EXPECT_EQ(blockSerializeSize(b), b.Bytes().size());
}

// A chain on which the next header is valid: regtest (eight algorithms)
// or mainnet, with blocks 60 s apart.
struct Fixture {
  // The chain is built from the params member because p has already been moved from. Extending by
  // 20 blocks in total, not 20 per algorithm, makes the next height 21.
  explicit Fixture(Params p) : params(std::move(p)), chain(params) {
    chain.Extend(std::vector<int>{0, 1, 2, 3, 4}, 20, 60);
  }
  // Makes a header on top of the last block without adding it to the chain, so repeated calls give
  // siblings that share one parent. The block has no transactions until a test adds them.
  types::Block Next(int algo, int64_t dt = 60) {
    types::Block b;
    b.Header = chain.MakeHeader(chain.Last(), WithDt(algo, dt));
    return b;
  }
  static testutil::BlockPlan WithDt(int algo, int64_t dt) {
    testutil::BlockPlan s = testutil::OfAlgo(algo);
    s.dt = dt;
    return s;
  }
  // One normal block interval after the tip, so a header made with the default dt is not in the
  // future.
  int64_t now() const { return chain.Last()->Header.Time + 60; }
  // Must stay declared before chain: members are initialized in declaration order, and chain is
  // constructed from params.
  Params params;
  ChainBuilder chain;
};

TEST(CheckHeaderContextual, Table) {
  Fixture reg(RegTestParams());
  BlockIndex* parent = reg.chain.Last();
  const int64_t now = reg.now();
  const int64_t mtp = parent->MedianTimePast();

  types::Block prevBad = reg.Next(1);
  prevBad.Header.PrevBlock.fill(9);
  types::Block algo8 = reg.Next(1);
  // Valid algorithm numbers run from 0 to 7, so 8 is the first one out of range.
  algo8.Header.SetAlgo(8);
  types::Block bitsBad = reg.Next(1);
  bitsBad.Header.Bits = 0x1d00ffff;
  types::Block atMtp = reg.Next(1);
  // The time must be strictly greater than the parent's median time past: equal fails, one second
  // more passes.
  atMtp.Header.Time = static_cast<uint32_t>(mtp);
  types::Block afterMtp = reg.Next(1);
  afterMtp.Header.Time = static_cast<uint32_t>(mtp + 1);
  types::Block atFuture = reg.Next(1);
  // The future limit is inclusive: 120 seconds ahead of now passes and 121 fails.
  atFuture.Header.Time = static_cast<uint32_t>(now + 120);
  types::Block pastFuture = reg.Next(1);
  pastFuture.Header.Time = static_cast<uint32_t>(now + 121);
  types::Block twoFaults = reg.Next(1);  // bad bits and too old: bits first
  twoFaults.Header.Bits = 0x1d00ffff;
  twoFaults.Header.Time = 1;

  // The parent is part of each case so that one of them can pass nullptr, which must give an error
  // and not be dereferenced.
  struct Case {
    const char* name;
    types::Block block;
    const BlockIndex* parent;
    const base::Error* err;
  } cases[] = {
      {"valid", reg.Next(1), parent, nullptr},
      {"no parent", reg.Next(1), nullptr, &ErrMissingParent},
      {"prev mismatch", prevBad, parent, &ErrPrevMismatch},
      {"algo 8", algo8, parent, &ErrUnknownAlgo},
      {"bad bits", bitsBad, parent, &ErrBadBits},
      {"time at median time past", atMtp, parent, &ErrTimeTooOld},
      {"time just after median time past", afterMtp, parent, nullptr},
      {"time now + 120", atFuture, parent, nullptr},
      {"time now + 121", pastFuture, parent, &ErrTimeTooFar},
      {"bits checked before time", twoFaults, parent, &ErrBadBits},
  };
  for (const auto& c : cases) {
    ExpectErr(CheckHeaderContextual(c.block, c.parent, reg.params, now), c.err, c.name);
  }
  auto st = CheckHeaderContextual(bitsBad, parent, reg.params, now);
  // Both values are printed as eight hex digits in compact form, the header's bits first and the
  // required bits second.
  EXPECT_EQ(st.error().Message(), "block: incorrect difficulty bits: got 1d00ffff want 207fffff");
}

TEST(CheckHeaderContextual, MainnetAlgorithmsAndLaunch) {
  Fixture main(MainNetParams());
  BlockIndex* parent = main.chain.Last();
  // This header is also earlier than the launch, as the next check shows for the same chain, so
  // the algorithm error here means that enablement is tested before the launch time.
  types::Block rx = main.Next(types::AlgoRandomx);
  auto st = CheckHeaderContextual(rx, parent, main.params, main.now());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrAlgoNotEnabled));
  EXPECT_EQ(st.error().Message(),
            "block: algo not enabled on this network at this height: randomx at height 21");

  // The chain's times lie before the launch.
  st = CheckHeaderContextual(main.Next(1), parent, main.params, main.now());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrBeforeLaunch));
  EXPECT_EQ(st.error().Message(),
            "block: time before the network launch (launch 2027-01-02T17:00:00Z)");
  // A time equal to LaunchTime is accepted. The launch time is also passed as now, because
  // main.now() follows the chain's own earlier times.
  types::Block launched = main.Next(1);
  launched.Header.Time = static_cast<uint32_t>(main.params.LaunchTime);
  EXPECT_TRUE(
      CheckHeaderContextual(launched, parent, main.params, main.params.LaunchTime).has_value());
}

TEST(CheckHeaderContextual, ConsecutiveAlgorithms) {
  const Params reg = RegTestParams();
  // Genesis counts as sha256d: with five more sha256d blocks the run is six.
  ChainBuilder chain(reg);
  chain.Extend(std::vector<int>{0}, 4, 60);
  types::Block b;
  b.Header = chain.MakeHeader(chain.Last(), testutil::OfAlgo(0));
  // Well past the times of the headers under test, so the future limit cannot interfere with the
  // run limit.
  const int64_t now = chain.Last()->Header.Time + 1000;
  EXPECT_TRUE(CheckHeaderContextual(b, chain.Last(), reg, now).has_value());  // sixth in a row
  // The run now holds six blocks counting genesis. A seventh sha256d header fails, while another
  // algorithm on the same parent passes, so the limit never blocks the chain as a whole.
  chain.Extend(std::vector<int>{0}, 1, 60);
  b.Header = chain.MakeHeader(chain.Last(), testutil::OfAlgo(0));
  ExpectErr(CheckHeaderContextual(b, chain.Last(), reg, now + 60), &ErrConsecutiveAlgo, "seventh");
  b.Header = chain.MakeHeader(chain.Last(), testutil::OfAlgo(1));
  EXPECT_TRUE(CheckHeaderContextual(b, chain.Last(), reg, now + 60).has_value());

  // With a single algorithm enabled there is no run limit.
  Params solo = reg;
  solo.setActivation(types::MaskOf({0}));
  ChainBuilder soloChain(solo);
  // Genesis and these 12 blocks form a run of 13. The next header would be the fourteenth in a row
  // and must still pass, since no other algorithm could break the run.
  soloChain.Extend(std::vector<int>{0}, 12, 60);
  b.Header = soloChain.MakeHeader(soloChain.Last(), testutil::OfAlgo(0));
  EXPECT_TRUE(CheckHeaderContextual(b, soloChain.Last(), solo, soloChain.Last()->Header.Time + 60)
                  .has_value());
}

TEST(CheckContextual, Table) {
  Fixture reg(RegTestParams());
  BlockIndex* parent = reg.chain.Last();
  const int64_t h = parent->Height + 1;
  const int64_t now = reg.now();
  const int64_t mtp = parent->MedianTimePast();
  // Puts transactions under a valid header without updating the Merkle root, which CheckContextual
  // does not compare.
  auto with = [&](std::vector<types::Tx> txs) {
    types::Block b = reg.Next(1);
    b.Txs = std::move(txs);
    return b;
  };
  types::Tx pushData1 = Coinbase(h);
  // With h at 21 this is 4c 01 15, which pushes the same number as the accepted form 01 15. Only
  // the shortest encoding counts, so it must fail although the height is right.
  pushData1.Inputs[0].ScriptSig = {0x4c, 0x01, static_cast<uint8_t>(h)};
  types::Tx lockHeight = Spend(1);
  lockHeight.LockTime = static_cast<uint32_t>(h);
  // A lock time only has effect while some input has a non-final sequence. Spend sets the final
  // value, so without this line every lock time case would pass.
  lockHeight.Inputs[0].Sequence = 0;
  types::Tx lockBelow = lockHeight;
  lockBelow.LockTime = static_cast<uint32_t>(h - 1);
  types::Tx lockTime = lockHeight;
  // The header's own time is later than the median, so this transaction would be final if the
  // block time were used. The expected error shows that time locks are measured against the
  // parent's median time past.
  lockTime.LockTime = static_cast<uint32_t>(mtp);
  types::Tx lockTimeBelow = lockHeight;
  lockTimeBelow.LockTime = static_cast<uint32_t>(mtp - 1);
  types::Tx lockFinalSeq = lockHeight;
  lockFinalSeq.Inputs[0].Sequence = 0xFFFFFFFF;
  types::Block badHeader = with({Coinbase(h)});
  badHeader.Header.Bits = 1;

  // An empty block is reported as ErrFirstNotCoinbase here, whereas CheckBlockSanity reports
  // ErrNoTxs for it.
  struct Case {
    const char* name;
    types::Block block;
    const base::Error* err;
  } cases[] = {
      {"valid", with({Coinbase(h), Spend(1)}), nullptr},
      {"header first", badHeader, &ErrBadBits},
      {"no transactions", with({}), &ErrFirstNotCoinbase},
      {"first not coinbase", with({Spend(1)}), &ErrFirstNotCoinbase},
      {"wrong height", with({Coinbase(h + 1)}), &ErrBIP34},
      {"height pushed with PUSHDATA1", with({pushData1}), &ErrBIP34},
      {"lock time at the height", with({Coinbase(h), lockHeight}), &ErrNonFinalTx},
      {"lock time below the height", with({Coinbase(h), lockBelow}), nullptr},
      {"lock time at median time past", with({Coinbase(h), lockTime}), &ErrNonFinalTx},
      {"lock time below median time past", with({Coinbase(h), lockTimeBelow}), nullptr},
      {"final sequences", with({Coinbase(h), lockFinalSeq}), nullptr},
  };
  for (const auto& c : cases)
    ExpectErr(CheckContextual(c.block, parent, reg.params, now), c.err, c.name);
}

TEST(CheckContextual, Bip34AtHeight17) {
  const Params reg = RegTestParams();
  ChainBuilder chain(reg);
  chain.Extend(std::vector<int>{0, 1, 2}, 16, 60);
  types::Block b;
  b.Header = chain.MakeHeader(chain.Last(), testutil::OfAlgo(3));
  b.Txs = {Coinbase(17)};
  // Heights 1 to 16 have single-byte opcodes; 17 is the first that needs a data push, one length
  // byte and then 0x11.
  EXPECT_EQ(base::HexEncode(base::ByteView(b.Txs[0].Inputs[0].ScriptSig).first(2)), "0111");
  const int64_t now = b.Header.Time;
  EXPECT_TRUE(CheckContextual(b, chain.Last(), reg, now).has_value());
  b.Txs[0].Inputs[0].ScriptSig = {0x4c, 0x01, 0x11};
  ExpectErr(CheckContextual(b, chain.Last(), reg, now), &ErrBIP34, "PUSHDATA1");
}

TEST(IsFinalTx, Table) {
  types::Tx t = Spend(1);
  t.Inputs[0].Sequence = 0;
  // Lock times below 500000000 are compared with the height and the others with the time, and the
  // lock must be strictly less: 100 is final at height 101 but not at 100. The last row uses a
  // time of 2^32, which would become 0 if it were cut to 32 bits.
  struct Case {
    uint32_t lockTime;
    int64_t height, time;
    bool finalSeq;
    bool want;
  } cases[] = {
      {0, 0, 0, false, true},
      {100, 101, 0, false, true},
      {100, 100, 0, false, false},
      {100, 100, 0, true, true},
      {499999999, 500000000, 0, false, true},            // a height
      {499999999, 499999999, 2000000000, false, false},  // the time does not matter
      {500000000, 0, 500000001, false, true},            // a time
      {500000000, 2000000000, 500000000, false, false},
      {500000000, 0, 500000000, true, true},
      {0xFFFFFFFF, 0, 4294967296, false, true},
  };
  for (const auto& c : cases) {
    t.LockTime = c.lockTime;
    t.Inputs[0].Sequence = c.finalSeq ? 0xFFFFFFFF : 0;
    EXPECT_EQ(IsFinalTx(t, c.height, c.time), c.want)
        << c.lockTime << " " << c.height << " " << c.time;
  }
}

TEST(CheckCoinbaseValue, Table) {
  auto blockPaying = [](std::vector<int64_t> values) {
    types::Tx cb = Coinbase();
    cb.Outputs.clear();
    for (int64_t v : values) cb.Outputs.push_back({v, {}});
    return BlockOf({cb});
  };
  // The outputs may add up to exactly reward plus fees: 600 + 400 against 900 + 100 passes, and
  // 601 in place of 600 would not. When both amounts are INT64_MAX, a wrapped sum would be -2 and
  // reject the block, so the addition must not overflow. The money limit holds however large the
  // reward is.
  struct Case {
    const char* name;
    types::Block block;
    int64_t reward, fees;
    const base::Error* err;
  } cases[] = {
      {"no transactions", BlockOf({}), 10, 0, &ErrNoTxs},
      {"exact", blockPaying({600, 400}), 900, 100, nullptr},
      {"one over", blockPaying({600, 401}), 900, 100, &ErrCoinbaseValue},
      {"negative output", blockPaying({-1, 5}), 900, 100, &ErrTxValueRange},
      {"total above the money limit", blockPaying({MoneyLimit, 1}), INT64_MAX, 0, &ErrTxValueRange},
      {"reward plus fees beyond 64 bits", blockPaying({MoneyLimit}), INT64_MAX, INT64_MAX, nullptr},
      {"no outputs", blockPaying({}), 0, 0, nullptr},
  };
  for (const auto& c : cases)
    ExpectErr(CheckCoinbaseValue(c.block, c.reward, c.fees), c.err, c.name);
}

TEST(CreateCoinbase, HeightsAndPadding) {
  const Bytes pay = P2PKHScript(KeyHash{});
  // Heights up to 16 take one byte and get a zero byte of padding, because a coinbase script needs
  // at least two. 128 is pushed as 80 00, since a lone 0x80 would have its sign bit set. 1051200
  // is 0x100a40, stored with the low byte first.
  struct Case {
    int64_t height;
    const char* script;
  } cases[] = {{0, "0000"},  {5, "5500"},     {16, "6000"},
               {17, "0111"}, {128, "028000"}, {1051200, "03400a10"}};
  for (const auto& c : cases) {
    types::Tx cb = CreateCoinbase(c.height, 777, pay, {});
    EXPECT_EQ(base::HexEncode(cb.Inputs[0].ScriptSig), c.script) << c.height;
    EXPECT_TRUE(cb.IsCoinbase());
    EXPECT_EQ(cb.Version, 1);
    EXPECT_EQ(cb.LockTime, 0u);
    EXPECT_EQ(cb.Inputs[0].Sequence, 0xFFFFFFFFu);
    ASSERT_EQ(cb.Outputs.size(), 1u);
    EXPECT_EQ(cb.Outputs[0].Value, 777);
    EXPECT_EQ(cb.Outputs[0].ScriptPubKey, pay);
    EXPECT_TRUE(CheckTxSanity(cb).has_value()) << c.height;
    // The height must survive the round trip, so the parser has to accept the padding byte that
    // follows a short height.
    auto parsed = ParseBIP34Height(cb.Inputs[0].ScriptSig);
    EXPECT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.height, c.height);
  }
  // The extra bytes already bring the script to three bytes, so no padding is placed between the
  // height and the extra data.
  types::Tx withExtra = CreateCoinbase(5, 1, pay, Bytes{0xde, 0xad});
  EXPECT_EQ(base::HexEncode(withExtra.Inputs[0].ScriptSig), "55dead");
}

TEST(FormatRFC3339, Table) {
  EXPECT_EQ(formatRFC3339(1798909200), "2027-01-02T17:00:00Z");
  EXPECT_EQ(formatRFC3339(0), "1970-01-01T00:00:00Z");
  // Times before 1970 must round down to the previous day; division that truncates toward zero
  // would put -1 on 1970-01-01.
  EXPECT_EQ(formatRFC3339(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatRFC3339(951782400), "2000-02-29T00:00:00Z");
}

}  // namespace
}  // namespace quarlex::consensus
