/*
 * Checks the Monero readers, from Keccak-256 and varints up to the block header, the miner
 * transaction and its extra field, by feeding them hand-assembled bytes. Inputs are joined from
 * small pieces with Cat, H, V and Fill, so a case can be cut short or altered at one chosen field.
 * Good inputs are compared field by field and by how many bytes were taken; bad ones by the exact
 * error or message. V encodes with AppendVarint, so the varint tests underpin the cases built with
 * it.
 */
#include "pow/randomx/monero.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/hex.h"
#include "pow/keccakf/keccakf.h"
#include "pow/randomx/monero_test_util.h"

namespace quarlex::pow::randomx {
namespace {

using base::Bytes;

using testutil::Cat;
using testutil::H;
using testutil::V;

Bytes Fill(size_t n, uint8_t byte) { return Bytes(n, byte); }

// ---- Keccak-256 ----

// Keccak-256 absorbed by hand: pad to whole 136-byte blocks and permute.
Hash32 KeccakByHand(const Bytes& msg) {
  Bytes padded = msg;
  // The marker byte goes in before the fill loop, so padding exists even when the message already
  // fills its blocks: 136 bytes become 137, then 272.
  padded.push_back(0x01);
  while (padded.size() % 136 != 0) padded.push_back(0);
  // OR rather than assignment, because the last byte may be the 0x01 marker itself and both bits
  // must survive.
  padded.back() |= 0x80;
  uint64_t st[25] = {};
  for (size_t off = 0; off < padded.size(); off += 136) {
    // Seventeen little-endian words make up the 136-byte block. The other eight words of the state
    // take no input directly and change only through the permutation.
    for (size_t i = 0; i < 17; ++i) st[i] ^= base::LoadLE64(padded.data() + off + 8 * i);
    keccakf::KeccakF1600(st);
  }
  Hash32 out;
  // The digest is the first four words of the final state, 4 * 8 = 32 bytes, written in the same
  // byte order as the input was read.
  for (size_t i = 0; i < 4; ++i) base::StoreLE64(out.data() + 8 * i, st[i]);
  return out;
}

// Fixed digests tie Keccak256 to values that do not depend on KeccakByHand. They also tell it from
// SHA3-256, which differs in its padding byte and would give other results.
TEST(MoneroKeccakTest, KnownAnswers) {
  EXPECT_EQ(base::HexEncode(Keccak256({})),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  const Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(base::HexEncode(Keccak256(abc)),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(MoneroKeccakTest, PaddingAtBlockBoundary) {
  // 135 bytes: the padding byte 0x81 is the last of one block; 136 bytes: a
  // second block of padding only; 137 and 272 around the next boundary.
  for (size_t n : {134u, 135u, 136u, 137u, 271u, 272u}) {
    Bytes msg(n);
    // The pattern repeats only after 256 bytes, so the bytes within one block all differ and a
    // swapped or skipped word changes the digest.
    for (size_t i = 0; i < n; ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(Keccak256(msg), KeccakByHand(msg)) << n;
  }
}

// ---- varints ----

TEST(MoneroVarintTest, Reads) {
  struct Case {
    std::string hex;
    uint64_t value;
    size_t used;
  };
  // Each byte carries seven bits, lowest group first, and its top bit says another follows. So 80
  // 01 is 0 + (1 << 7) = 128, and ff 7f is 127 + 127 * 128 = 16383. Nine bytes cover 63 bits,
  // which leaves the tenth only bit 63.
  const Case cases[] = {
      {"00", 0, 1},
      {"7f", 127, 1},
      {"8001", 128, 2},
      {"ff7f", 16383, 2},
      {"0105", 1, 1},  // later bytes are not read
      {"80808080808080808001", 1ull << 63, 10},
      {"ffffffffffffffffff01", ~0ull, 10},
  };
  for (const Case& c : cases) {
    auto v = readVarint(H(c.hex));
    ASSERT_TRUE(v) << c.hex << ": " << v.error().Message();
    EXPECT_EQ(v->value, c.value) << c.hex;
    EXPECT_EQ(v->used, c.used) << c.hex;
  }
}

TEST(MoneroVarintTest, Refuses) {
  struct Case {
    std::string hex;
    const base::Error* err;
  };
  // Input that ends while a continuation bit is set counts as truncated, until the tenth byte:
  // 0x81 there is a bad varint although the data also ends. Refusing a trailing zero group leaves
  // one accepted encoding per value, since 80 00 would be a second way to write 0.
  const Case cases[] = {
      {"", &ErrMoneroTruncated},
      {"80", &ErrMoneroTruncated},
      {"ffffffffffffffff", &ErrMoneroTruncated},
      {"8000", &ErrMoneroBadVarint},  // trailing zero group
      {"ff8000", &ErrMoneroBadVarint},
      {"80808080808080808002", &ErrMoneroBadVarint},  // more than 64 bits
      {"ffffffffffffffffff81", &ErrMoneroBadVarint},
      {"ffffffffffffffffffff01", &ErrMoneroBadVarint},  // eleven bytes
  };
  for (const Case& c : cases) {
    auto v = readVarint(H(c.hex));
    // Must stop the test on success, because the next line reads the error, which exists only in a
    // failed result.
    ASSERT_FALSE(v) << c.hex;
    EXPECT_EQ(v.error(), *c.err) << c.hex << ": " << v.error().Message();
  }
}

TEST(MoneroVarintTest, AppendRoundTrips) {
  // The values sit on both sides of the points where the encoding grows, such as 127 and 128 or
  // 16383 and 16384, and at both ends of the 64-bit range.
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 16383ull, 16384ull, 1ull << 35,
                     (1ull << 63) - 1, 1ull << 63, ~0ull}) {
    Bytes b = {0xaa};
    AppendVarint(b, v);
    ASSERT_EQ(b[0], 0xaa);  // appends, keeps what was there
    auto r = readVarint(base::ByteView(b).subspan(1));
    ASSERT_TRUE(r) << v;
    EXPECT_EQ(r->value, v);
    // Shows that AppendVarint wrote nothing beyond the varint; the one byte subtracted is the 0xaa
    // prefix.
    EXPECT_EQ(r->used, b.size() - 1);
  }
  // Literal bytes are needed here because a round trip alone would still pass if the writer and
  // the reader shared the same mistake.
  EXPECT_EQ(V(128), H("8001"));
  EXPECT_EQ(V(~0ull), H("ffffffffffffffffff01"));
}

// ---- header ----

// Major 16, minor 16, timestamp 1700000000, previous id 0x11.., nonce 0x04030201.
Bytes SampleHeader() { return Cat({V(16), V(16), V(1700000000), Fill(32, 0x11), H("01020304")}); }

TEST(MoneroHeaderTest, ReadsFields) {
  Bytes data = SampleHeader();
  // Taken before the extra byte is added, so that it holds the header's own length: 1 + 1 + 5 + 32
  // + 4 = 43 bytes, the timestamp varint taking five.
  const size_t size = data.size();
  data.push_back(0x99);  // bytes after the header are the caller's question
  auto h = ParseMoneroHeader(data);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->consumed, size);
  EXPECT_EQ(h->value.MajorVersion, 16u);
  EXPECT_EQ(h->value.MinorVersion, 16u);
  EXPECT_EQ(h->value.Timestamp, 1700000000u);
  for (uint8_t b : h->value.PrevID) EXPECT_EQ(b, 0x11);
  // The nonce is four fixed little-endian bytes, not a varint, so 01 02 03 04 reads as 0x04030201.
  EXPECT_EQ(h->value.Nonce, 0x04030201u);
  EXPECT_EQ(h->value.Raw, Bytes(data.begin(), data.begin() + size));
  // The result owns its bytes.
  std::fill(data.begin(), data.end(), 0);
  EXPECT_EQ(h->value.Raw, SampleHeader());
}

// Header errors equal the plain constants, with no field name added, unlike those of ParseMinerTx,
// which wrap the cause in a message of their own.
TEST(MoneroHeaderTest, ErrorsAreBare) {
  const Bytes whole = SampleHeader();
  // Cuts the header at every length short of the whole, including zero and the middle of the
  // timestamp varint, so no field may be read past the end or left out quietly.
  for (size_t n = 0; n < whole.size(); ++n) {
    auto h = ParseMoneroHeader(base::ByteView(whole).first(n));
    ASSERT_FALSE(h) << n;
    EXPECT_EQ(h.error(), ErrMoneroTruncated) << n;
  }
  // The bad varint stands in the minor version's place, and a whole header follows it, so running
  // out of data cannot be the reason for the failure.
  auto bad = ParseMoneroHeader(Cat({V(16), H("8000"), SampleHeader()}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ErrMoneroBadVarint);
}

// ---- miner transaction ----

const Bytes kKey = Fill(32, 0x5a);

// A version-2 miner transaction with one output of each target kind and a
// 33-byte extra field; `tail` follows the extra field (the rct type).
Bytes MinerTxV2(const Bytes& tail = {0x00}) {
  // The fields stand in the order ParseMinerTx reads them. V(33) counts the 0x01 tag plus the 32
  // key bytes after it and must change with them; otherwise the reader would take the rct type
  // from the wrong place.
  return Cat({V(2),
              V(60),
              V(1),
              {0xff},
              V(3000000),
              V(2),
              V(600000000000),
              {0x02},
              kKey,
              V(7),
              {0x03},
              kKey,
              {0x42},
              V(33),
              {0x01},
              kKey,
              tail});
}

TEST(MoneroMinerTxTest, ReadsVersion2) {
  Bytes data = MinerTxV2();
  data.push_back(0x77);  // not read
  auto tx = ParseMinerTx(data);
  ASSERT_TRUE(tx) << tx.error().Message();
  const MinerTx& m = tx->value;
  EXPECT_EQ(tx->consumed, data.size() - 1);
  EXPECT_EQ(m.Version, 2u);
  EXPECT_EQ(m.UnlockTime, 60u);
  EXPECT_EQ(m.Height, 3000000u);
  ASSERT_EQ(m.Outputs.size(), 2u);
  EXPECT_EQ(m.Outputs[0].Amount, 600000000000u);
  EXPECT_EQ(m.Outputs[0].Tag, 2);
  // An output with tag 2 has no view tag byte in the data, so the field stays zero; only the tag 3
  // output supplies one.
  EXPECT_EQ(m.Outputs[0].ViewTag, 0);
  EXPECT_EQ(Bytes(m.Outputs[0].Key.begin(), m.Outputs[0].Key.end()), kKey);
  EXPECT_EQ(m.Outputs[1].Amount, 7u);
  EXPECT_EQ(m.Outputs[1].Tag, 3);
  EXPECT_EQ(m.Outputs[1].ViewTag, 0x42);
  EXPECT_EQ(m.Extra, Cat({{0x01}, kKey}));
  EXPECT_EQ(m.RctType, 0);
  // The prefix is everything before the rct type, which is one byte here. Hash treats the two
  // parts separately for version 2.
  EXPECT_EQ(m.PrefixLen, tx->consumed - 1);
  EXPECT_EQ(m.Raw, MinerTxV2());
  std::fill(data.begin(), data.end(), 0);
  EXPECT_EQ(m.Extra, Cat({{0x01}, kKey}));
}

TEST(MoneroMinerTxTest, Version2Hash) {
  auto tx = ParseMinerTx(MinerTxV2());
  ASSERT_TRUE(tx);
  const Bytes raw = MinerTxV2();
  // Drops the single rct type byte, which is then hashed on its own.
  const Bytes prefix(raw.begin(), raw.end() - 1);
  const Hash32 h1 = Keccak256(prefix), h2 = Keccak256(Bytes{0x00});
  // The version 2 hash is Keccak-256 over 96 bytes: the prefix hash, the hash of the rct byte, and
  // 32 zero bytes in the third place.
  const Bytes joined = Cat({Bytes(h1.begin(), h1.end()), Bytes(h2.begin(), h2.end()), Fill(32, 0)});
  EXPECT_EQ(tx->value.Hash(), Keccak256(joined));
}

TEST(MoneroMinerTxTest, Version1HasNoRctByte) {
  // Seven one-byte fields: version, unlock time, input count, input type, height, no outputs,
  // empty extra. Nothing follows, so the prefix is the whole transaction and the hash is one plain
  // Keccak-256 over it.
  const Bytes data = Cat({V(1), V(0), V(1), {0xff}, V(5), V(0), V(0)});
  auto tx = ParseMinerTx(data);
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_EQ(tx->consumed, data.size());
  EXPECT_EQ(tx->value.PrefixLen, data.size());
  EXPECT_TRUE(tx->value.Outputs.empty());
  EXPECT_TRUE(tx->value.Extra.empty());
  EXPECT_EQ(tx->value.Hash(), Keccak256(data));
}

TEST(MoneroMinerTxTest, Limits) {
  // 16384 outputs and a 65536-byte extra field are the largest accepted.
  Bytes outs;
  // The smallest tag 2 output is 34 bytes: a one-byte amount, the tag and the key. Real bytes must
  // back the count, or the reader would report truncation instead of reaching the limit.
  const Bytes one = Cat({V(1), {0x02}, kKey});
  for (int i = 0; i < 16384; ++i) outs.insert(outs.end(), one.begin(), one.end());
  auto many = ParseMinerTx(Cat({V(1), V(0), V(1), {0xff}, V(0), V(16384), outs, V(0)}));
  ASSERT_TRUE(many) << many.error().Message();
  EXPECT_EQ(many->value.Outputs.size(), 16384u);

  // ParseTxExtra would refuse this run of zeros as overlong padding. That it passes here shows
  // ParseMinerTx checks the extra field's size but not its contents.
  auto big = ParseMinerTx(Cat({V(1), V(0), V(1), {0xff}, V(0), V(0), V(65536), Fill(65536, 0)}));
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->value.Extra.size(), 65536u);
}

TEST(MoneroMinerTxTest, Failures) {
  const Bytes gen = Cat({V(2), V(0), V(1), {0xff}, V(9)});  // up to the output count
  const Bytes noOuts = Cat({gen, V(0)});
  struct Case {
    std::string name;
    Bytes data;
    // A field that could not be read has its cause after a colon; a field that was read but
    // refused has none.
    std::string detail;  // the message after "monero: bad miner tx: "
  };
  // The cases follow the reading order, each failing one step later or in another way. A count of
  // 16385 with no outputs behind it gives "vout count" rather than truncation, so the limit is
  // checked before any output is read.
  const Case cases[] = {
      {"empty", {}, "version: monero: truncated data"},
      {"bad version varint", H("8000"), "version: monero: bad varint"},
      {"version 0", V(0), "version 0"},
      {"version 3", V(3), "version 3"},
      {"no unlock time", V(2), "unlock_time: monero: truncated data"},
      {"no vin count", Cat({V(2), V(0)}), "vin count must be 1: monero: truncated data"},
      {"two inputs", Cat({V(2), V(0), V(2)}), "vin count must be 1"},
      {"zero inputs", Cat({V(2), V(0), V(0)}), "vin count must be 1"},
      {"no input type", Cat({V(2), V(0), V(1)}), "vin[0] must be txin_gen: monero: truncated data"},
      {"input not generating", Cat({V(2), V(0), V(1), {0x02}}), "vin[0] must be txin_gen"},
      {"no height", Cat({V(2), V(0), V(1), {0xff}}), "txin_gen height: monero: truncated data"},
      {"no output count", gen, "vout count: monero: truncated data"},
      {"too many outputs", Cat({gen, V(16385)}), "vout count"},
      {"huge output count", Cat({gen, V(~0ull)}), "vout count"},
      {"no amount", Cat({gen, V(1)}), "vout amount: monero: truncated data"},
      {"no target", Cat({gen, V(1), V(5)}), "vout target: monero: truncated data"},
      {"target tag 4", Cat({gen, V(1), V(5), {0x04}}), "vout target type 0x4"},
      {"target tag 0", Cat({gen, V(1), V(5), {0x00}}), "vout target type 0x0"},
      {"short key", Cat({gen, V(1), V(5), {0x02}, Fill(31, 1)}),
       "vout key: monero: truncated data"},
      {"no view tag", Cat({gen, V(1), V(5), {0x03}, kKey}),
       "vout view tag: monero: truncated data"},
      {"second output cut", Cat({gen, V(2), V(5), {0x02}, kKey}),
       "vout amount: monero: truncated data"},
      {"no extra size", noOuts, "extra size: monero: truncated data"},
      {"extra too long", Cat({noOuts, V(65537), Fill(65537, 0)}), "extra size"},
      {"extra cut", Cat({noOuts, V(3), Fill(2, 0)}), "extra: monero: truncated data"},
      {"no rct type", Cat({noOuts, V(0)}), "rct type: monero: truncated data"},
      {"rct type 1", Cat({noOuts, V(0), {0x01}}), "rct type 1 (coinbase must be RCTTypeNull)"},
      {"rct type 5", Cat({noOuts, V(0), {0x05}}), "rct type 5 (coinbase must be RCTTypeNull)"},
  };
  for (const Case& c : cases) {
    auto tx = ParseMinerTx(c.data);
    ASSERT_FALSE(tx) << c.name;
    EXPECT_EQ(tx.error().Message(), "monero: bad miner tx: " + c.detail) << c.name;
    EXPECT_TRUE(tx.error().Is(ErrMoneroBadMinerTx)) << c.name;
    // The cause is text only: a bad coinbase is not a truncated header.
    EXPECT_FALSE(tx.error().Is(ErrMoneroTruncated)) << c.name;
  }
}

// ---- extra field ----

TEST(MoneroTxExtraTest, SplitsFieldsInOrder) {
  // The second byte of tags 0x02, 0x03 and 0xde is a length in bytes, but for 0x04 it is a number
  // of 32-byte keys. The final zeros are padding, which has no length and runs to the end.
  const Bytes extra = Cat({{0x01},
                           kKey,
                           {0x02, 0x03, 0xaa, 0xbb, 0xcc},
                           {0x03, 0x01, 0x07},
                           {0xde, 0x00},
                           {0x04, 0x01},
                           kKey,
                           {0x03, 0x00},
                           {0x00, 0x00, 0x00}});
  auto fields = ParseTxExtra(extra);
  ASSERT_TRUE(fields) << fields.error().Message();
  struct Want {
    uint8_t tag;
    Bytes data;
  };
  // Data leaves out the tag and the length or count. Both 0x03 fields are kept apart, and three
  // padding bytes give two of data because the first serves as the tag.
  const Want want[] = {{0x01, kKey}, {0x02, H("aabbcc")}, {0x03, H("07")},  {0xde, {}},
                       {0x04, kKey}, {0x03, {}},          {0x00, H("0000")}};
  ASSERT_EQ(fields->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*fields)[i].Tag, want[i].tag) << i;
    EXPECT_EQ((*fields)[i].Data, want[i].data) << i;
  }
  // An empty extra field is valid and yields no fields, not an error.
  EXPECT_TRUE(ParseTxExtra({})->empty());
}

TEST(MoneroTxExtraTest, Padding) {
  auto p255 = ParseTxExtra(Fill(255, 0));
  ASSERT_TRUE(p255) << p255.error().Message();
  ASSERT_EQ(p255->size(), 1u);
  EXPECT_EQ((*p255)[0].Tag, 0);
  EXPECT_EQ((*p255)[0].Data.size(), 254u);
  // The 255 bytes count from the padding's tag, not from the field start.
  auto after = ParseTxExtra(Cat({{0x01}, kKey, Fill(255, 0)}));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->size(), 2u);
}

TEST(MoneroTxExtraTest, Failures) {
  struct Case {
    std::string name;
    Bytes extra;
    std::string detail;  // the message after "monero: bad tx_extra: "
  };
  // A length larger than the whole extra gives a "size" error; one that fits the whole but not
  // what remains gives truncation. So 03 0a with five bytes after it fails on size, 10 against 7,
  // while 03 03 00 aa is truncated, with two of three bytes left. Key counts behave alike: two
  // keys need 64 bytes, more than 34 but not more than 65. Offsets count from the start of the
  // extra, so an unknown tag after a public key is at 1 + 32 = 33.
  const Case cases[] = {
      {"padding 256", Fill(256, 0), "padding too long"},
      {"padding then key", H("0001"), "non-zero padding"},
      {"padding with late byte", Cat({Fill(10, 0), {0x01}, Fill(5, 0)}), "non-zero padding"},
      {"short pubkey", Cat({{0x01}, Fill(31, 1)}), "pubkey: monero: truncated data"},
      {"nonce 256", Cat({{0x02}, V(256), Fill(256, 0)}), "nonce too long"},
      {"tag longer than extra", Cat({{0x03}, V(10), Fill(5, 0)}), "field 0x3 size"},
      {"nonce size varint cut", H("0280"), "field 0x2 size"},
      {"nonce size varint bad", H("028000"), "field 0x2 size"},
      {"field cut", H("030300aa"), "field 0x3: monero: truncated data"},
      {"de field cut", H("de0201"), "field 0xde: monero: truncated data"},
      {"de larger than extra", H("de05"), "field 0xde size"},
      {"additional keys count", Cat({{0x04}, V(2), kKey}), "additional pubkeys count"},
      {"additional keys short", Cat({{0x04}, V(2), kKey, Fill(31, 0)}),
       "additional pubkeys: monero: truncated data"},
      {"additional keys varint", H("04"), "additional pubkeys count"},
      {"unknown first", H("05"), "unknown tag 0x5 at 0"},
      {"unknown later", Cat({{0x01}, kKey, {0xff}}), "unknown tag 0xff at 33"},
  };
  for (const Case& c : cases) {
    auto f = ParseTxExtra(c.extra);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().Message(), "monero: bad tx_extra: " + c.detail) << c.name;
    // The added detail must not hide the kind of error: callers can still match the general
    // constant with Is.
    EXPECT_TRUE(f.error().Is(ErrMoneroBadTxExtra)) << c.name;
  }
}

}  // namespace
}  // namespace quarlex::pow::randomx
