/*
 * Tests the reading of Zcash block headers, transparent and pre-version-5 transactions, and the
 * proof that a coinbase belongs to a header. Header and LegacyTx assemble raw bytes field by
 * field, so a test can bend one field and expect a particular error. The tests climb from the byte
 * reader through the header and transaction parsers to ParseZcashParent, which needs all of them
 * to agree. Failures are matched against shared error objects, and sometimes against the exact
 * message.
 */
#include "pow/equihash/zcash.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/hex.h"
#include "pow/equihash/test_util.h"
#include "pow/equihash/zcash_reader.h"

namespace quarlex::pow::equihash {
namespace {

using namespace testutil;

void PutBytes(base::Bytes& b, base::ByteView v) { b.insert(b.end(), v.begin(), v.end()); }

// The 140 fixed header bytes with the given merkle root, then `lenPrefix`
// and `solution` bytes.
base::Bytes Header(const base::Digest32& merkle, base::ByteView lenPrefix, size_t solution) {
  // The fields before the length prefix add up to 4 + 32 + 32 + 32 + 4 + 4 + 32 = 140 bytes, and
  // Put32 must write little-endian for the parser to read them back.
  base::Bytes b;
  Put32(b, 4);
  PutFill(b, 32, 0x01);  // previous block
  PutBytes(b, merkle);
  PutFill(b, 32, 0x03);  // block commitments
  Put32(b, 1700000000);
  Put32(b, 0x1f07ffff);
  PutFill(b, 32, 0x04);  // nonce
  // The prefix is passed apart from the solution size so that a test can make the two disagree.
  PutBytes(b, lenPrefix);
  for (size_t i = 0; i < solution; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// The marker 0xfd followed by a little-endian 16-bit length: 0x0540 is 1344.
const base::Bytes kLen1344 = {0xfd, 0x40, 0x05};

// A version 1 transaction with one input spending (prev, index) and one output.
base::Bytes LegacyTx(uint32_t header, std::optional<uint32_t> group, uint8_t prevByte,
                     uint32_t index, int inputs = 1) {
  base::Bytes b;
  Put32(b, header);
  // Only the overwintered layouts carry a group id, so nullopt leaves the field out altogether
  // instead of writing zero.
  if (group) Put32(b, *group);
  // One byte is a whole compactSize only below 0xfd, so the input count must stay under 253.
  b.push_back(static_cast<uint8_t>(inputs));
  for (int i = 0; i < inputs; ++i) {
    PutFill(b, 32, prevByte);
    Put32(b, index);
    // The leading 4 is the script length and is not part of the script. The script is 03 40 42 0f,
    // a push of three bytes that read little-endian as 1000000.
    b.insert(b.end(), {4, 0x03, 0x40, 0x42, 0x0f});  // script: push of a height
    Put32(b, 0xffffffff);
  }
  b.push_back(1);
  Put64(b, 625000000);
  b.insert(b.end(), {2, 0x51, 0x52});
  Put32(b, 0);  // lock time
  return b;
}

// An all-zero previous hash with index 0xffffffff is what marks an input as coinbase. The result
// is 66 bytes long.
base::Bytes Coinbase() { return LegacyTx(1, std::nullopt, 0, 0xffffffff); }

TEST(ZcashReader, CompactSizeForms) {
  // A row with neither an error nor a message must succeed. A value has to use its shortest form,
  // so fdfc00 is refused because 0xfc fits in one byte. The largest accepted value is 0x2000000
  // (33554432), and one more fails with a message that names the number.
  struct {
    std::string hex;
    uint64_t want;
    const base::Error* err;
    std::string message;
  } table[] = {
      {"fc", 0xfc, nullptr, ""},
      {"fdfd00", 0xfd, nullptr, ""},
      {"fdfc00", 0, &ErrZcashNonCanonical, ""},
      {"feffff0000", 0, &ErrZcashNonCanonical, ""},
      {"fe00000100", 0x10000, nullptr, ""},
      {"fe00000002", 0x2000000, nullptr, ""},
      {"fe01000002", 0, nullptr, "zcashparent: compactSize 33554433 too large"},
      {"ffffffffff00000000", 0, &ErrZcashNonCanonical, ""},
      {"ff0000000001000000", 0, nullptr, "zcashparent: compactSize 4294967296 too large"},
      {"fd01", 0, &ErrZcashTruncated, ""},
      {"", 0, &ErrZcashTruncated, ""},
  };
  for (const auto& t : table) {
    base::Bytes in = Hex(t.hex);
    reader r(in);
    EXPECT_EQ(r.compactSize(), t.want) << t.hex;
    const bool wantErr = t.err != nullptr || !t.message.empty();
    ASSERT_EQ(r.failed(), wantErr) << t.hex;
    if (t.err) {
      EXPECT_EQ(r.err(), *t.err) << t.hex;
    }
    if (!t.message.empty()) {
      EXPECT_EQ(r.err().Message(), t.message);
    }
  }
}

// Once a read fails, later reads return zero, consume nothing and cannot replace the error. This
// lets parsers run several reads in a row and check failed() once at the end.
TEST(ZcashReader, FirstErrorSticks) {
  base::Bytes in = Hex("fdfc0001020304");
  reader r(in);
  EXPECT_EQ(r.compactSize(), 0u);
  EXPECT_EQ(r.u8(), 0);  // a byte is there, but an error is recorded
  EXPECT_EQ(r.u32(), 0u);
  r.skip(100);
  r.fail(ErrZcashTrailing);
  EXPECT_EQ(r.err(), ErrZcashNonCanonical);
  // The three bytes of the refused compactSize were consumed, and none of the later calls moved on
  // from there.
  EXPECT_EQ(r.pos(), 3u);

  // A short read records truncation and leaves the position.
  reader s(in);
  EXPECT_TRUE(s.bytes(8).empty());
  EXPECT_EQ(s.err(), ErrZcashTruncated);
  EXPECT_EQ(s.pos(), 0u);
}

TEST(ZcashReader, TransparentCountsBoundedByBytesLeft) {
  // Two inputs need 82 bytes: with 82 the inputs are read (and the missing
  // output count fails later); with 81 nothing is read past the count.
  for (size_t left : {size_t{82}, size_t{81}}) {
    // The smallest input is 32 + 4 + 1 + 4 = 41 bytes, with an empty script, hence 82 for two. The
    // zero filler reads as two such inputs.
    base::Bytes in = {2};
    PutFill(in, left, 0);
    reader r(in);
    auto [inputs, outputs] = readTransparent(r);
    // Both lists come back empty on failure, even in the 82-byte case where the two inputs had
    // been read.
    EXPECT_TRUE(inputs.empty());
    EXPECT_EQ(r.err(), ErrZcashTruncated);
    EXPECT_EQ(r.pos(), left == 82 ? 83u : 1u);
  }
  // A count of 0x2000000 inputs in a short buffer fails before allocating.
  base::Bytes huge = Hex("fe00000002");
  PutFill(huge, 100, 0);
  reader r(huge);
  readTransparent(r);
  EXPECT_EQ(r.err(), ErrZcashTruncated);
}

TEST(ZcashHeader, SolutionLengthAndBounds) {
  const base::Digest32 root{};
  auto h = ParseZcashHeader(Header(root, kLen1344, 1344));
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // 140 fixed bytes, 3 of length prefix and 1344 of solution make 1487.
  EXPECT_EQ(h->Raw.size(), 1487u);
  EXPECT_EQ(h->Solution.size(), 1344u);
  EXPECT_EQ(h->Version, 4u);
  EXPECT_EQ(h->Time, 1700000000u);
  EXPECT_EQ(h->Bits, 0x1f07ffffu);
  EXPECT_EQ(h->PrevBlock[0], 0x01);
  EXPECT_EQ(h->BlockCommitments[31], 0x03);
  EXPECT_EQ(h->Nonce[0], 0x04);
  // The Equihash input is the header up to the nonce: 140 - 32 = 108 bytes.
  EXPECT_EQ(h->EquihashInput().size(), 108u);
  EXPECT_EQ(h->Hash(), base::DoubleSha256(h->Raw));

  // The first row writes 1344 in the five-byte form, which is not the shortest. Bytes 01 08 are
  // 0x0801, or 2049, one above the limit of 2048 that is accepted at the end of the test. The 1345
  // and 1343 rows keep the prefix at 1344, so one byte is left over or missing.
  struct {
    base::Bytes data;
    const base::Error& err;
  } bad[] = {
      {Header(root, Hex("fe40050000"), 1344), ErrZcashNonCanonical},
      {Header(root, Hex("fd0108"), 2049), ErrZcashSolutionTooLarge},
      {Header(root, kLen1344, 1345), ErrZcashTrailing},
      {Header(root, kLen1344, 1343), ErrZcashTruncated},
      {base::Bytes(120, 0), ErrZcashTruncated},  // cut inside the nonce
      {Header(root, {}, 0), ErrZcashTruncated},  // no solution length
  };
  for (const auto& b : bad) {
    auto r = ParseZcashHeader(b.data);
    ASSERT_FALSE(r.has_value()) << b.err.Message();
    // Is() is used instead of equality because an error may carry details of its own, such as the
    // size in the 2049 case.
    EXPECT_TRUE(r.error().Is(b.err)) << r.error().Message();
  }
  EXPECT_EQ(ParseZcashHeader(Header(root, Hex("fd0108"), 2049)).error().Message(),
            "zcashparent: solution too large: 2049 bytes");
  EXPECT_TRUE(ParseZcashHeader(Header(root, Hex("fd0008"), 2048)).has_value());
}

TEST(ZcashHeader, OwnsItsBytes) {
  base::Bytes data = Header(base::Digest32{}, kLen1344, 1344);
  auto h = ParseZcashHeader(data);
  ASSERT_TRUE(h.has_value());
  const base::Bytes raw = h->Raw;
  const base::Bytes solution = h->Solution;
  // Overwriting and then releasing the source buffer would expose a Raw or Solution that still
  // pointed into it.
  std::fill(data.begin(), data.end(), 0xee);
  data.clear();
  data.shrink_to_fit();
  EXPECT_EQ(h->Raw, raw);
  EXPECT_EQ(h->Solution, solution);
  EXPECT_EQ(h->EquihashInput()[0], 4);
}

TEST(ZcashTx, VersionTable) {
  // An empty message means only the kind of error is checked. Version and group must match as a
  // pair: version 4 with the version 3 group is refused although each is known on its own.
  struct {
    uint32_t header;
    std::optional<uint32_t> group;
    bool ok;
    std::string message;
  } table[] = {
      {1, std::nullopt, true, ""},
      {0x80000003, kZcashGroupV3, true, ""},
      {0x80000004, kZcashGroupV4, true, ""},
      {3, std::nullopt, false,
       "zcashparent: unsupported transaction version / version group: header 00000003 group "
       "00000000"},
      {0x80000004, kZcashGroupV3, false,
       "zcashparent: unsupported transaction version / version group: header 80000004 group "
       "03c48270"},
      {0x80000002, 0, false, ""},
      {0x80000007, kZcashGroupV5, false, ""},
      {5, std::nullopt, false, ""},
      {0, std::nullopt, false, ""},
  };
  for (const auto& t : table) {
    base::Bytes tx = LegacyTx(t.header, t.group, 0, 0xffffffff);
    // Versions 3 and 4 add an expiry height, version 4 an empty Sapling
    // part, versions 2 to 4 an empty JoinSplit list.
    const uint32_t version = t.header & 0x7fffffff;
    if (version >= 3) Put32(tx, 0);
    // Eight bytes of value balance, then zero counts of spends and outputs. With both counts zero
    // no binding signature follows.
    if (version == 4) PutFill(tx, 8 + 2, 0);
    // With a JoinSplit count of zero, no key or signature follows it.
    if (version >= 2) tx.push_back(0);
    auto r = ParseZcashTx(tx);
    EXPECT_EQ(r.has_value(), t.ok) << std::hex << t.header;
    if (!t.ok) {
      EXPECT_TRUE(r.error().Is(ErrZcashTxVersion)) << r.error().Message();
      if (!t.message.empty()) {
        EXPECT_EQ(r.error().Message(), t.message);
      }
    }
  }
}

TEST(ZcashTx, VersionOneLayoutAndID) {
  const base::Bytes raw = Coinbase();
  auto tx = ParseZcashTx(raw);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  EXPECT_FALSE(tx->Overwintered);
  EXPECT_EQ(tx->Version, 1u);
  ASSERT_EQ(tx->Inputs.size(), 1u);
  EXPECT_EQ(tx->Inputs[0].ScriptSig, Hex("0340420f"));
  EXPECT_EQ(tx->Inputs[0].Sequence, 0xffffffffu);
  ASSERT_EQ(tx->Outputs.size(), 1u);
  EXPECT_EQ(tx->Outputs[0].Value, 625000000);
  EXPECT_EQ(tx->Outputs[0].ScriptPubKey, Hex("5152"));
  EXPECT_TRUE(tx->IsCoinbase());
  EXPECT_EQ(tx->Raw, raw);
  EXPECT_EQ(tx->TxID(), base::DoubleSha256(raw));

  base::Bytes extra = raw;
  extra.push_back(0);
  EXPECT_EQ(ParseZcashTx(extra).error(), ErrZcashTrailing);
  // The lock time is the last field of a version 1 transaction, so every shorter prefix must end
  // as truncated and never as a valid shorter transaction.
  for (size_t n = 0; n < raw.size(); n += 7)
    EXPECT_EQ(ParseZcashTx(base::ByteView(raw).first(n)).error(), ErrZcashTruncated) << n;
}

TEST(ZcashTx, ShieldedPartsOfLegacyVersions) {
  // Version 4: one Sapling spend, no outputs, no JoinSplits, binding signature.
  base::Bytes v4 = LegacyTx(0x80000004, kZcashGroupV4, 0, 0xffffffff);
  Put32(v4, 0);       // expiry
  PutFill(v4, 8, 0);  // value balance
  v4.push_back(1);
  PutFill(v4, 384, 0x5a);
  v4.push_back(0);        // outputs
  v4.push_back(0);        // JoinSplits
  // The binding signature is present because there is a spend; the 64 bytes are the last of the
  // transaction, so dropping one below must fail.
  PutFill(v4, 64, 0x5b);  // binding signature
  auto t4 = ParseZcashTx(v4);
  ASSERT_TRUE(t4.has_value()) << t4.error().Message();
  EXPECT_EQ(t4->SaplingSpends, 1u);
  EXPECT_EQ(t4->SaplingOutputs, 0u);
  EXPECT_EQ(t4->TxID(), base::DoubleSha256(v4));
  v4.pop_back();
  EXPECT_EQ(ParseZcashTx(v4).error(), ErrZcashTruncated);

  // Version 2: one JoinSplit of 1802 bytes, then its key and signature.
  base::Bytes v2 = LegacyTx(2, std::nullopt, 0, 0xffffffff);
  v2.push_back(1);
  // The 96 bytes are a 32-byte key and a 64-byte signature, present once however many JoinSplits
  // there are.
  PutFill(v2, 1802 + 96, 0x77);
  auto t2 = ParseZcashTx(v2);
  ASSERT_TRUE(t2.has_value()) << t2.error().Message();
  EXPECT_EQ(t2->JoinSplits, 1u);
  // A JoinSplit count the bytes left cannot hold.
  base::Bytes v2big = LegacyTx(2, std::nullopt, 0, 0xffffffff);
  // Bytes 00 10 are 0x1000, so 4096 JoinSplits are announced while only three are supplied.
  v2big.insert(v2big.end(), {0xfd, 0x00, 0x10});
  PutFill(v2big, 1802 * 3, 0);
  EXPECT_EQ(ParseZcashTx(v2big).error(), ErrZcashTruncated);
}

TEST(ZcashParent, LinksCoinbaseToHeader) {
  const base::Bytes cb = Coinbase();
  const base::Digest32 id = base::DoubleSha256(cb);
  const base::Digest32 sibling = base::DoubleSha256(Hex("01"));
  const base::Digest32 uncle = base::DoubleSha256(Hex("02"));
  const std::vector<base::Digest32> branch = {sibling, uncle};
  // At index 0 the coinbase is the left child at each level, so the root is H(H(id, sibling),
  // uncle). The header must be built after this, since it contains the root.
  const base::Digest32 root = MerkleBranchRoot(branch, 0, id);
  const base::Bytes header = Header(root, kLen1344, 1344);

  auto p = ParseZcashParent(header, cb, branch);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->HeaderHash, base::DoubleSha256(header));
  EXPECT_EQ(base::ByteView(p->Input).size(), 108u);
  EXPECT_TRUE(std::equal(p->Input.begin(), p->Input.end(), header.begin()));
  EXPECT_EQ(p->Nonce, p->Header.Nonce);
  EXPECT_EQ(p->Solution.size(), 1344u);
  EXPECT_EQ(p->CoinbaseTxID, id);
  EXPECT_EQ(p->ScriptSig, Hex("0340420f"));

  // With an empty branch the coinbase id itself is the merkle root.
  EXPECT_TRUE(ParseZcashParent(Header(id, kLen1344, 1344), cb, {}).has_value());

  // Each row spoils one part of the valid triple. The rows with a misshapen coinbase also change
  // its id and so no longer match the root; expecting ErrZcashCoinbaseShape there pins the shape
  // check ahead of the branch check.
  struct {
    base::Bytes header, coinbase;
    std::vector<base::Digest32> branch;
    const base::Error& err;
    std::string prefix;
  } bad[] = {
      {header, cb, {uncle, sibling}, ErrZcashBranchMismatch, ""},
      {header, cb, {sibling}, ErrZcashBranchMismatch, ""},
      {header, LegacyTx(1, std::nullopt, 0, 0), branch, ErrZcashCoinbaseShape, ""},
      {header, LegacyTx(1, std::nullopt, 1, 0xffffffff), branch, ErrZcashCoinbaseShape, ""},
      {header, LegacyTx(1, std::nullopt, 0, 0xffffffff, 2), branch, ErrZcashCoinbaseShape, ""},
      {header, LegacyTx(3, std::nullopt, 0, 0xffffffff), branch, ErrZcashTxVersion,
       "parent coinbase: "},
      {header, base::Bytes(cb.begin(), cb.end() - 1), branch, ErrZcashTruncated,
       "parent coinbase: "},
      {base::Bytes(header.begin(), header.end() - 1), cb, branch, ErrZcashTruncated,
       "parent header: "},
  };
  for (const auto& b : bad) {
    auto r = ParseZcashParent(b.header, b.coinbase, b.branch);
    ASSERT_FALSE(r.has_value()) << b.err.Message();
    EXPECT_TRUE(r.error().Is(b.err)) << r.error().Message();
    // rfind with position 0 tests for a leading prefix, and an empty prefix matches any message.
    // The prefix tells whether the header or the coinbase failed.
    EXPECT_EQ(r.error().Message().rfind(b.prefix, 0), 0u) << r.error().Message();
  }
}

TEST(ZcashParent, MerkleBranchRootOrder) {
  const base::Digest32 leaf = base::DoubleSha256(Hex("aa"));
  const base::Digest32 h1 = base::DoubleSha256(Hex("bb"));
  const base::Digest32 h2 = base::DoubleSha256(Hex("cc"));
  auto pair = [](const base::Digest32& a, const base::Digest32& b) {
    base::Bytes v(a.begin(), a.end());
    v.insert(v.end(), b.begin(), b.end());
    return base::DoubleSha256(v);
  };
  const std::vector<base::Digest32> branch = {h1, h2};
  // With no branch there is nothing to combine, so the leaf is returned whatever the index.
  EXPECT_EQ(MerkleBranchRoot({}, 5, leaf), leaf);
  EXPECT_EQ(MerkleBranchRoot(branch, 0, leaf), pair(pair(leaf, h1), h2));
  EXPECT_EQ(MerkleBranchRoot(branch, 1, leaf), pair(pair(h1, leaf), h2));
  // Bit i of the index gives the side at level i: 0 puts the running hash on the left, 1 on the
  // right. Index 2 is binary 10, so the leaf goes left of h1 and that result goes right of h2.
  EXPECT_EQ(MerkleBranchRoot(branch, 2, leaf), pair(h2, pair(leaf, h1)));
  EXPECT_EQ(MerkleBranchRoot(branch, 3, leaf), pair(h2, pair(h1, leaf)));
}

}  // namespace
}  // namespace quarlex::pow::equihash
