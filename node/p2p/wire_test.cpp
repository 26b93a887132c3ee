/*
 * Exercises framing, payload codecs and address texts through in-memory ends of a connection.
 * BufWriter collects what WriteMessage sends, and BufReader feeds those or hand-altered bytes to
 * ReadMessage, so the cases can check results, error identity and bytes consumed. The codec tests
 * probe each count limit from both sides and compare encodings with literal hex, which catches a
 * change in byte order that a round trip alone would miss.
 */
#include "node/p2p/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/types/varint.h"
#include "internal/base/hex.h"

namespace quarlex::p2p {
namespace {

using base::Bytes;

const Magic kRegtest = {0xF7, 0x72, 0x6C, 0x78};

// Counts calls as well as bytes, so a test can tell one write from several and see that a refused
// command wrote nothing.
struct BufWriter : MsgWriter {
  Bytes out;
  int writes = 0;
  base::Status WriteAll(base::ByteView d) override {
    ++writes;
    out.insert(out.end(), d.begin(), d.end());
    return base::Ok();
  }
};

struct BufReader : MsgReader {
  explicit BufReader(Bytes b) : data(std::move(b)) {}
  Bytes data;
  size_t pos = 0;
  base::Status ReadFull(std::span<uint8_t> out) override {
    size_t left = data.size() - pos;
    // Exhausted data gives ErrEOF, while a partial read gives ErrUnexpectedEOF. This applies to a
    // zero-byte request too, so frames with an empty payload decode here only because ReadMessage
    // skips that read.
    if (left == 0) return base::Fail(base::ErrEOF);
    if (left < out.size()) {
      // A short read uses up the remaining bytes, so the next read reports ErrEOF.
      pos = data.size();
      return base::Fail(base::ErrUnexpectedEOF);
    }
    std::memcpy(out.data(), data.data() + pos, out.size());
    pos += out.size();
    return base::Ok();
  }
};

// The result is dereferenced unchecked, so pass only valid hex.
Bytes Hex(std::string_view h) { return *base::HexDecode(h); }

Bytes Frame(std::string_view cmd, const Bytes& payload) {
  return *BuildFrame(kRegtest, cmd, payload);
}

// A frame header with chosen command bytes and length, checksum of nothing.
Bytes RawHeader(const uint8_t (&cmd)[12], uint32_t length) {
  // Bytes 20 to 23 are not set here; a case that must get past the checksum copies the right value
  // in itself.
  Bytes b(24);
  std::memcpy(b.data(), kRegtest.data(), 4);
  std::memcpy(b.data() + 4, cmd, 12);
  base::StoreLE32(b.data() + 16, length);
  return b;
}

TEST(Frame, Table) {
  // Valid frame round trip in one write.
  {
    BufWriter w;
    ASSERT_TRUE(WriteMessage(w, kRegtest, "ping", encodeU64(7)));
    EXPECT_EQ(w.writes, 1);
    // 24 header bytes and the 8-byte payload.
    EXPECT_EQ(w.out.size(), 32u);
    BufReader r(w.out);
    auto m = ReadMessage(r, kRegtest);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Command, "ping");
    EXPECT_EQ(*decodeU64(m->Payload), 7u);
  }
  // Bad magic.
  {
    BufReader r(Frame("ping", encodeU64(7)));
    // Shares its first byte with kRegtest, so the mismatch is found only if later bytes are
    // compared as well.
    Magic main = {0xF7, 0x51, 0x4C, 0x58};
    auto m = ReadMessage(r, main);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(ErrBadMagic));
  }
  // "ping", NUL, "x", NULs: bad padding; "ping" and eight NULs: fine.
  {
    const uint8_t bad[12] = {'p', 'i', 'n', 'g', 0, 'x', 0, 0, 0, 0, 0, 0};
    Bytes f = RawHeader(bad, 0);
    // With the checksum of an empty payload in place, the padding is the only thing wrong with
    // this frame.
    std::memcpy(f.data() + 20, Hex("5df6e0e2").data(), 4);
    BufReader r(f);
    auto m = ReadMessage(r, kRegtest);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "p2p: bad command padding");
    const uint8_t good[12] = {'p', 'i', 'n', 'g', 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes g = RawHeader(good, 0);
    std::memcpy(g.data() + 20, Hex("5df6e0e2").data(), 4);
    BufReader r2(g);
    auto m2 = ReadMessage(r2, kRegtest);
    ASSERT_TRUE(m2);
    EXPECT_EQ(m2->Command, "ping");
  }
  // 12 characters round-trip with no NUL; 13 are refused before writing.
  {
    BufWriter w;
    ASSERT_TRUE(WriteMessage(w, kRegtest, "abcdefghijkl", {}));
    // The command field spans bytes 4 to 15, and here all twelve are used.
    EXPECT_EQ(std::string(w.out.begin() + 4, w.out.begin() + 16), "abcdefghijkl");
    BufReader r(w.out);
    EXPECT_EQ(ReadMessage(r, kRegtest)->Command, "abcdefghijkl");
    BufWriter w2;
    auto s = WriteMessage(w2, kRegtest, "abcdefghijklm", {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "p2p: command too long: \"abcdefghijklm\"");
    EXPECT_EQ(w2.writes, 0);
  }
  // Length 4,194,304 accepted; 4,194,305 refused after exactly 24 bytes.
  {
    Bytes payload(MaxPayload, 0x5A);
    BufReader r(Frame("block", payload));
    auto m = ReadMessage(r, kRegtest);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Payload.size(), MaxPayload);
    const uint8_t cmd[12] = {'b', 'l', 'o', 'c', 'k'};
    Bytes big = RawHeader(cmd, MaxPayload + 1);
    // The 100 spare bytes let the position check below notice a read past the header; without them
    // such a read would have nothing to consume.
    big.resize(big.size() + 100, 0);
    BufReader r2(big);
    auto m2 = ReadMessage(r2, kRegtest);
    ASSERT_FALSE(m2);
    EXPECT_TRUE(m2.error().Is(ErrPayloadTooLarge));
    EXPECT_EQ(r2.pos, 24u);
  }
  // Wrong checksum.
  {
    Bytes f = Frame("ping", encodeU64(7));
    // Flips one bit of the stored checksum and leaves the payload as it was.
    f[20] ^= 1;
    BufReader r(f);
    auto m = ReadMessage(r, kRegtest);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(ErrBadChecksum));
  }
  // Empty payload carries 5D F6 E0 E2.
  {
    Bytes f = Frame("verack", {});
    EXPECT_EQ(base::HexEncode(base::ByteView(f).subspan(20, 4)), "5df6e0e2");
  }
  // Short reads pass the source's error on unchanged.
  {
    BufReader empty(Bytes{});
    EXPECT_TRUE(ReadMessage(empty, kRegtest).error().Is(base::ErrEOF));
    Bytes f = Frame("ping", encodeU64(7));
    // Keeps the 24-byte header and 4 of the 8 payload bytes, so the header read succeeds and the
    // payload read is cut short.
    f.resize(28);
    BufReader cut(f);
    EXPECT_TRUE(ReadMessage(cut, kRegtest).error().Is(base::ErrUnexpectedEOF));
  }
}

// A counted payload: count, then n copies of one entry.
Bytes Counted(uint64_t n, const Bytes& entry, size_t prefix = 0) {
  base::Writer w;
  // A prefix of 4 yields 01 00 00 00, the little-endian word that opens a locator payload.
  for (size_t i = 0; i < prefix; ++i) w.WriteU8(i == 0 ? 1 : 0);
  types::WriteVarInt(w, static_cast<int64_t>(n));
  for (uint64_t i = 0; i < n; ++i) w.WriteBytes(entry);
  return w.Take();
}

TEST(Codecs, Limits) {
  struct Case {
    const char* name;
    uint64_t limit;
    size_t entry;
    std::function<base::Status(const Bytes&)> decode;
    const char* countErr;
    const char* trailingErr;  // null: extra bytes accepted
    bool locator;
  };
  // Drops the decoded value and keeps success or the error, so decoders with different result
  // types fit one function signature.
  auto st = [](auto r) { return r ? base::Ok() : base::Status(base::Fail(r.error())); };
  // The entry sizes are written out as numbers, so a changed size in the codecs shows up as a
  // failure here.
  std::vector<Case> cases = {
      {"addr", MaxAddrEntries, 30, [&](const Bytes& b) { return st(DecodeAddr(b)); },
       "addr: bad count", nullptr, false},
      {"inv", MaxInvEntries, 36, [&](const Bytes& b) { return st(DecodeInv(b)); },
       "inv: bad count", "inv: trailing data", false},
      {"headers", MaxHeadersPerMsg, 81, [&](const Bytes& b) { return st(DecodeHeaders(b)); },
       "headers: bad count", "headers: trailing data", false},
      {"locator", MaxLocatorHashes, 32, [&](const Bytes& b) { return st(DecodeLocator(b)); },
       "locator: bad count", "locator: trailing data", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes entry(c.entry, 0x07);
    auto make = [&](uint64_t n) {
      Bytes b = Counted(n, entry, c.locator ? 4 : 0);
      // The stop hash follows the entries and is not part of the count.
      if (c.locator) b.insert(b.end(), 32, 0);  // stop hash
      return b;
    };
    EXPECT_TRUE(c.decode(make(c.limit)));
    // The payload really holds limit + 1 entries, so the count check, not a lack of bytes, has to
    // cause the failure.
    auto over = c.decode(make(c.limit + 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Message(), c.countErr);
    Bytes extra = make(c.limit);
    // One byte past a full, valid payload; addr accepts it and the other three must not.
    extra.push_back(0);
    auto tr = c.decode(extra);
    if (c.trailingErr) {
      ASSERT_FALSE(tr);
      EXPECT_EQ(tr.error().Message(), c.trailingErr);
    } else {
      EXPECT_TRUE(tr);
    }
  }
  // A tiny payload claiming the full count fails with the reader's error.
  Bytes tiny = Hex("fd50c3") ;  // 50,000
  // Three count bytes leave six for entries: the first type takes four, and its hash finds two of
  // the 32 it needs.
  tiny.resize(9, 0);
  auto inv = DecodeInv(tiny);
  ASSERT_FALSE(inv);
  EXPECT_TRUE(inv.error().Is(base::ErrUnexpectedEOF));
}

TEST(Codecs, Version) {
  // A user agent of 256 characters sits exactly on the limit; the 257th, added below, must be
  // refused.
  VersionMsg v{1, 1, 1700000000, 42, std::string(256, 'a'), 7, 27740};
  auto d = DecodeVersion(v.Encode());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->UserAgent.size(), 256u);
  EXPECT_EQ(d->ListenPort, 27740);
  v.UserAgent.push_back('a');
  EXPECT_EQ(DecodeVersion(v.Encode()).error().Message(), "version: bad user agent");
  v.UserAgent = "/x/";
  Bytes extra = v.Encode();
  extra.push_back(9);
  EXPECT_TRUE(DecodeVersion(extra));
  Bytes cut = v.Encode();
  // Ten bytes hold the 4-byte Version and 6 of the 8 bytes of Services, so the failure falls
  // inside a field.
  cut.resize(10);
  EXPECT_TRUE(DecodeVersion(cut).error().Is(base::ErrUnexpectedEOF));
  Bytes noPort = v.Encode();
  // Cutting exactly the two port bytes ends the data on a field boundary, hence ErrEOF rather than
  // ErrUnexpectedEOF.
  noPort.resize(noPort.size() - 2);
  EXPECT_TRUE(DecodeVersion(noPort).error().Is(base::ErrEOF));
  EXPECT_EQ(decodeU64(Bytes(7)).error().Message(), "bad u64 payload");
  EXPECT_EQ(decodeU64(Bytes(9)).error().Message(), "bad u64 payload");
}

TEST(Codecs, ByteFixtures) {
  // Unequal bytes within Timestamp and Nonce make the byte order visible. The port 27740, 0x6C5C,
  // ends the text as 5c6c.
  VersionMsg v{1, 1, 0x0102030405060708, 0x1122334455667788, "/q/", 5, 27740};
  EXPECT_EQ(base::HexEncode(v.Encode()),
            "01000000" "0100000000000000" "0807060504030201" "8877665544332211"
            "032f712f" "05000000" "5c6c");

  // The same port number appears as 6c5c here, since address entries put the high byte first.
  NetAddr a{0x5F000000, 1, {10, 0, 0, 1}, 27740};
  Bytes addr = EncodeAddr(std::span(&a, 1));
  EXPECT_EQ(base::HexEncode(addr),
            "01" "0000005f" "0100000000000000" "00000000000000000000ffff0a000001" "6c5c");
  auto back = DecodeAddr(addr);
  ASSERT_TRUE(back);
  // Four IP bytes went in and the 16-byte mapped form comes back; String still prints a dotted
  // quad.
  EXPECT_EQ((*back)[0].IP.size(), 16u);
  EXPECT_EQ((*back)[0].Port, 27740);
  EXPECT_EQ((*back)[0].String(), "10.0.0.1:27740");

  InvVect iv{InvTypeBlock, {}};
  iv.Hash.fill(0xAB);
  std::string inv = "01" "02000000";
  for (int i = 0; i < 32; ++i) inv += "ab";
  EXPECT_EQ(base::HexEncode(EncodeInv(std::span(&iv, 1))), inv);

  LocatorMsg loc;
  loc.Locator.resize(2);
  loc.Locator[0].fill(0x11);
  loc.Locator[1].fill(0x22);
  // The leading word, a count of 2, the two hashes in order, then the default stop hash as 64 zero
  // digits.
  EXPECT_EQ(base::HexEncode(loc.Encode()), "01000000" "02" + std::string(64, '1') +
                                               std::string(64, '2') + std::string(64, '0'));
  auto dl = DecodeLocator(loc.Encode());
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->Locator, loc.Locator);

  types::Header h;
  h.Version = 0x20000000;
  h.PrevBlock.fill(0x01);
  h.MerkleRoot.fill(0x02);
  h.Time = 0x5F5E1000;
  h.Bits = 0x207fffff;
  h.Nonce = 7;
  // A count of one, then Version 0x20000000 with its low byte first.
  std::string want = "01" "00000020";
  for (int i = 0; i < 32; ++i) want += "01";
  for (int i = 0; i < 32; ++i) want += "02";
  want += "00105e5f" "ffff7f20" "07000000" "00";
  EXPECT_EQ(base::HexEncode(EncodeHeaders(std::span(&h, 1))), want);
  Bytes hb = EncodeHeaders(std::span(&h, 1));
  hb[hb.size() - 1] = 0x55;  // the 81st byte is ignored
  auto dh = DecodeHeaders(hb);
  ASSERT_TRUE(dh);
  EXPECT_EQ((*dh)[0], h);
}

TEST(Addr, TextForms) {
  struct Case {
    Bytes ip;
    uint16_t port;
    const char* want;
  };
  // Covers both IPv4 forms and the "::" choices: a run at the start, a run in the middle, a lone
  // zero group beside a longer run, no zero group, and all groups zero.
  Case cases[] = {
      {{192, 168, 1, 2}, 7740, "192.168.1.2:7740"},
      {Hex("00000000000000000000ffff01020304"), 1, "1.2.3.4:1"},
      {Hex("20010db8000000000000000000000001"), 27740, "[2001:db8::1]:27740"},
      {Hex("00000000000000000000000000000001"), 27740, "[::1]:27740"},
      {Hex("20010db8000000010000000000000001"), 2, "[2001:db8:0:1::1]:2"},
      {Hex("20010db8000100010001000100010001"), 2, "[2001:db8:1:1:1:1:1:1]:2"},
      {Hex("20010db80000000100000000000000ff"), 3, "[2001:db8:0:1::ff]:3"},
      {Hex("00000000000000000000000000000000"), 4, "[::]:4"},
  };
  for (const auto& c : cases) {
    NetAddr a{0, 1, c.ip, c.port};
    EXPECT_EQ(a.String(), c.want);
  }
  EXPECT_EQ(*CanonicalIP("2001:DB8::1"), "2001:db8::1");
  // Mapped IPv6 text reduces to the plain IPv4 text, so both spellings of an address compare equal
  // as strings.
  EXPECT_EQ(*CanonicalIP("::ffff:10.0.0.1"), "10.0.0.1");
  // Host names, prefix lengths and octets with a leading zero do not count as IP addresses.
  EXPECT_FALSE(CanonicalIP("localhost"));
  EXPECT_FALSE(CanonicalIP("10.0.0.1/32"));
  EXPECT_FALSE(CanonicalIP("010.0.0.1"));

  EXPECT_EQ(hostOf("[::1]:27740"), "::1");
  EXPECT_EQ(hostOf("10.0.0.1:7740"), "10.0.0.1");
  EXPECT_EQ(hostOf("seed.example.org:7740"), "seed.example.org");
  EXPECT_EQ(hostOf("seed.example.org"), "seed.example.org");
  // Bare IPv6 does not split into host and port, so the whole text comes back instead of losing
  // its last group.
  EXPECT_EQ(hostOf("2001:db8::1"), "2001:db8::1");
}

}  // namespace
}  // namespace quarlex::p2p
