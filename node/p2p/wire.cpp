/*
 * Turns peer messages into framed bytes and back. WriteMessage sends a header and payload built by
 * BuildFrame to a MsgWriter; ReadMessage takes the same layout from a MsgReader and leaves the
 * choice of payload decoder to its caller. The codecs share no state: an encoder and its decoder
 * agree only through the order and width of the fields, so the two must change together. The
 * helpers at the end convert between IP bytes, canonical text and host:port text.
 */
#include "node/p2p/wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/types/varint.h"
#include "internal/base/format.h"
#include "internal/base/hex.h"
#include "internal/base/sha256.h"

namespace quarlex::p2p {

using base::ByteView;
using base::Bytes;
using base::Fail;
using base::Reader;
using base::Result;
using base::Status;
using base::Writer;

namespace {

// Each header on the wire is followed by one extra byte, which EncodeHeaders writes as zero and
// DecodeHeaders skips.
constexpr size_t kHeaderEntry = types::HeaderSize + 1;
constexpr size_t kInvEntry = 36;
// 4 bytes of time, 8 of services, 16 of IP and 2 of port.
constexpr size_t kAddrEntry = 30;

// Room to reserve for `count` entries of `size` bytes when `left` bytes
// remain: never more than the bytes can hold.
size_t Room(uint64_t count, size_t size, size_t left) {
  // With a count of 50,000, 36-byte entries and 6 bytes left, 6 / 36 is 0 and nothing is reserved;
  // the decode loop then fails on its first entry. The size must not be zero.
  return static_cast<size_t>(std::min<uint64_t>(count, left / size));
}

// A count that cannot be read or exceeds the limit fails with `text`.
Result<uint64_t> Count(Reader& r, uint64_t limit, const char* text) {
  auto n = types::ReadVarInt(r);
  // The limit itself is accepted. A read error is replaced by the same text, so callers cannot
  // tell the two cases apart.
  if (!n || *n > limit) return Fail(text);
  return *n;
}

Result<types::Hash> ReadHash(Reader& r) {
  types::Hash h;
  if (auto s = r.ReadInto(h); !s) return Fail(s.error());
  return h;
}

// EncodeAddr, ParseIP and IsV4Mapped share this prefix, so an IPv4 address stored by the first two
// is recognised by the third.
const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// ---- Frames ----

std::array<uint8_t, 4> Checksum(ByteView payload) {
  auto d = base::DoubleSha256(payload);
  return {d[0], d[1], d[2], d[3]};
}

Result<Bytes> BuildFrame(const Magic& magic, std::string_view command, ByteView payload) {
  // This check must come before the copy below, since the command field in the header holds just
  // 12 bytes.
  if (command.size() > CommandSize) return Fail(base::Errorf("p2p: command too long: %q", command));
  uint8_t hdr[FrameHeaderSize] = {};
  std::memcpy(hdr, magic.data(), 4);
  std::memcpy(hdr + 4, command.data(), command.size());  // the rest stays NUL
  // Header layout: magic at 0, command at 4, little-endian length at 16, checksum at 20.
  base::StoreLE32(hdr + 16, static_cast<uint32_t>(payload.size()));
  Bytes buf;
  buf.reserve(FrameHeaderSize + payload.size());
  buf.insert(buf.end(), hdr, hdr + FrameHeaderSize);
  buf.insert(buf.end(), payload.begin(), payload.end());
  // Hashing the copy just made reads it from cache rather than memory.
  auto sum = Checksum(base::ByteView(buf).subspan(FrameHeaderSize));
  // The checksum goes in last because it is computed from the payload already in the buffer. It
  // does not cover the header.
  std::memcpy(buf.data() + 20, sum.data(), 4);
  return buf;
}

Status WriteMessage(MsgWriter& w, const Magic& magic, std::string_view command,
                    ByteView payload) {
  auto frame = BuildFrame(magic, command, payload);
  if (!frame) return Fail(frame.error());
  // One call carries the whole frame, so the header and payload never reach the sink as separate
  // writes.
  return w.WriteAll(*frame);
}

// The header checks run before the payload is sized or read. After a magic, padding or length
// failure any payload is still unread, so the reader no longer stands at the start of a frame;
// after a checksum failure the whole frame has been consumed.
Result<Message> ReadMessage(MsgReader& r, const Magic& magic) {
  std::array<uint8_t, FrameHeaderSize> hdr;
  if (auto s = r.ReadFull(hdr); !s) return Fail(s.error());
  if (std::memcmp(hdr.data(), magic.data(), 4) != 0) return Fail(ErrBadMagic);
  const uint8_t* cmd = hdr.data() + 4;
  size_t n = 0;
  while (n < CommandSize && cmd[n] != 0) ++n;
  // Bytes after the first NUL must all be NUL. A 12-character command has no NUL, so n is 12 and
  // this loop does not run.
  for (size_t i = n; i < CommandSize; ++i) {
    if (cmd[i] != 0) return Fail("p2p: bad command padding");
  }
  uint32_t length = base::LoadLE32(hdr.data() + 16);
  // Must precede the resize below: the length comes from the peer, and this caps the allocation at
  // MaxPayload.
  if (length > MaxPayload) return Fail(ErrPayloadTooLarge);
  Message m;
  m.Command.assign(reinterpret_cast<const char*>(cmd), n);
  m.Payload.resize(length);
  // A source already at its end may report end of stream even for a zero-byte read, so an empty
  // payload skips the read.
  if (length > 0) {
    if (auto s = r.ReadFull(m.Payload); !s) return Fail(s.error());
  }
  auto sum = Checksum(m.Payload);
  if (std::memcmp(sum.data(), hdr.data() + 20, 4) != 0) return Fail(ErrBadChecksum);
  return m;
}

// ---- Version ----

Bytes VersionMsg::Encode() const {
  // The fixed fields take 34 bytes and the length prefix at most 9, so 64 leaves room to spare.
  Writer w(64 + UserAgent.size());
  w.WriteI32(Version);
  w.WriteU64(Services);
  w.WriteI64(Timestamp);
  w.WriteU64(Nonce);
  types::WriteVarBytes(
      w, ByteView(reinterpret_cast<const uint8_t*>(UserAgent.data()), UserAgent.size()));
  w.WriteI32(StartHeight);
  // Little-endian here, whereas EncodeAddr writes its port high byte first.
  w.WriteU16(ListenPort);
  return w.Take();
}

// Reads the fields in the order Encode writes them. Bytes after the port are not checked, so a
// longer payload still decodes.
Result<VersionMsg> DecodeVersion(ByteView payload) {
  Reader r(payload);
  VersionMsg v;
  auto ver = r.ReadI32();
  if (!ver) return Fail(ver.error());
  auto svc = r.ReadU64();
  if (!svc) return Fail(svc.error());
  auto ts = r.ReadI64();
  if (!ts) return Fail(ts.error());
  auto nonce = r.ReadU64();
  if (!nonce) return Fail(nonce.error());
  v.Version = *ver;
  v.Services = *svc;
  v.Timestamp = *ts;
  v.Nonce = *nonce;
  auto len = types::ReadVarInt(r);
  // The limit is tested before the cast and the read, so the length passed on is at most 256.
  if (!len || *len > MaxUserAgent) return Fail("version: bad user agent");
  auto ua = r.ReadView(static_cast<size_t>(*len));
  if (!ua) return Fail("version: bad user agent");
  v.UserAgent.assign(reinterpret_cast<const char*>(ua->data()), ua->size());
  auto sh = r.ReadI32();
  if (!sh) return Fail(sh.error());
  auto lp = r.ReadU16();
  if (!lp) return Fail(lp.error());
  v.StartHeight = *sh;
  v.ListenPort = *lp;
  return v;
}

// ---- Locator ----

Bytes LocatorMsg::Encode() const {
  Writer w(4 + 9 + 32 * (Locator.size() + 1));
  // A fixed leading word; DecodeLocator requires its four bytes but ignores the value.
  w.WriteU32(1);
  types::WriteVarInt(w, static_cast<int64_t>(Locator.size()));
  for (const auto& h : Locator) w.WriteBytes(h);
  w.WriteBytes(Stop);
  return w.Take();
}

Result<LocatorMsg> DecodeLocator(ByteView payload) {
  Reader r(payload);
  if (auto v = r.ReadU32(); !v) return Fail(v.error());
  auto n = Count(r, MaxLocatorHashes, "locator: bad count");
  if (!n) return Fail(n.error());
  LocatorMsg m;
  m.Locator.reserve(Room(*n, 32, r.Remaining()));
  for (uint64_t i = 0; i < *n; ++i) {
    auto h = ReadHash(r);
    if (!h) return Fail(h.error());
    m.Locator.push_back(*h);
  }
  auto stop = ReadHash(r);
  if (!stop) return Fail(stop.error());
  m.Stop = *stop;
  // The stop hash must end the payload exactly.
  if (!r.Empty()) return Fail("locator: trailing data");
  return m;
}

// ---- Headers ----

Bytes EncodeHeaders(std::span<const types::Header> headers) {
  Writer w(9 + kHeaderEntry * headers.size());
  types::WriteVarInt(w, static_cast<int64_t>(headers.size()));
  for (const auto& h : headers) {
    h.Serialize(w);
    w.WriteU8(0);
  }
  return w.Take();
}

Result<std::vector<types::Header>> DecodeHeaders(ByteView payload) {
  Reader r(payload);
  auto n = Count(r, MaxHeadersPerMsg, "headers: bad count");
  if (!n) return Fail(n.error());
  std::vector<types::Header> out;
  out.reserve(Room(*n, kHeaderEntry, r.Remaining()));
  for (uint64_t i = 0; i < *n; ++i) {
    // Takes the header and its extra byte together, so the reader lands on the next entry; the
    // extra byte's value is never looked at.
    auto raw = r.ReadView(kHeaderEntry);
    if (!raw) return Fail(raw.error());
    auto h = types::HeaderFromBytes(raw->first(types::HeaderSize));
    if (!h) return Fail(h.error());
    out.push_back(*h);
  }
  if (!r.Empty()) return Fail("headers: trailing data");
  return out;
}

// ---- Inventory ----

Bytes EncodeInv(std::span<const InvVect> entries) {
  Writer w(9 + kInvEntry * entries.size());
  types::WriteVarInt(w, static_cast<int64_t>(entries.size()));
  for (const auto& e : entries) {
    w.WriteU32(e.Type);
    w.WriteBytes(e.Hash);
  }
  return w.Take();
}

Result<std::vector<InvVect>> DecodeInv(ByteView payload) {
  Reader r(payload);
  auto n = Count(r, MaxInvEntries, "inv: bad count");
  if (!n) return Fail(n.error());
  std::vector<InvVect> out;
  out.reserve(Room(*n, kInvEntry, r.Remaining()));
  for (uint64_t i = 0; i < *n; ++i) {
    // The type is not compared with InvTypeTx or InvTypeBlock, so callers must handle unknown
    // values.
    auto t = r.ReadU32();
    if (!t) return Fail(t.error());
    auto h = ReadHash(r);
    if (!h) return Fail(h.error());
    out.push_back(InvVect{*t, *h});
  }
  if (!r.Empty()) return Fail("inv: trailing data");
  return out;
}

// ---- Addresses ----

Bytes EncodeAddr(std::span<const NetAddr> addrs) {
  Writer w(9 + kAddrEntry * addrs.size());
  types::WriteVarInt(w, static_cast<int64_t>(addrs.size()));
  for (const auto& a : addrs) {
    w.WriteU32(a.Time);
    w.WriteU64(a.Services);
    // IPv4 goes out in mapped form. An IP that is neither 4 nor 16 bytes long is sent as sixteen
    // zeros.
    uint8_t ip[16] = {};
    if (a.IP.size() == 4) {
      std::memcpy(ip, kMappedPrefix, 12);
      std::memcpy(ip + 12, a.IP.data(), 4);
    } else if (a.IP.size() == 16) {
      std::memcpy(ip, a.IP.data(), 16);
    }
    w.WriteBytes(ip);
    // High byte first: 27740 is 0x6C5C and goes out as 6c 5c.
    w.WriteU8(static_cast<uint8_t>(a.Port >> 8));
    w.WriteU8(static_cast<uint8_t>(a.Port));
  }
  return w.Take();
}

Result<std::vector<NetAddr>> DecodeAddr(ByteView payload) {
  Reader r(payload);
  auto n = Count(r, MaxAddrEntries, "addr: bad count");
  if (!n) return Fail(n.error());
  std::vector<NetAddr> out;
  out.reserve(Room(*n, kAddrEntry, r.Remaining()));
  for (uint64_t i = 0; i < *n; ++i) {
    NetAddr a;
    auto t = r.ReadU32();
    if (!t) return Fail(t.error());
    auto s = r.ReadU64();
    if (!s) return Fail(s.error());
    auto ip = r.ReadView(16);
    if (!ip) return Fail(ip.error());
    auto port = r.ReadView(2);
    if (!port) return Fail(port.error());
    a.Time = *t;
    a.Services = *s;
    // The result has 16 bytes even for IPv4, so an entry encoded from a 4-byte IP does not compare
    // equal after a round trip, though its text is the same.
    a.IP.assign(ip->begin(), ip->end());
    a.Port = static_cast<uint16_t>(((*port)[0] << 8) | (*port)[1]);
    out.push_back(std::move(a));
  }
  return out;  // bytes after the entries are not checked
}

// ---- Ping and pong ----

Bytes encodeU64(uint64_t v) {
  Bytes b(8);
  base::StoreLE64(b.data(), v);
  return b;
}

Result<uint64_t> decodeU64(ByteView payload) {
  // The length must match exactly; unlike most decoders here, this one turns away both short and
  // long payloads with one error.
  if (payload.size() != 8) return Fail("bad u64 payload");
  return base::LoadLE64(payload.data());
}

Result<types::Block> DecodeBlock(ByteView payload) {
  Reader r(payload);
  return types::DeserializeBlock(r);
}

Result<types::Tx> DecodeTx(ByteView payload) {
  Reader r(payload);
  return types::DeserializeTx(r);
}

// ---- Address texts ----

bool IsV4Mapped(ByteView ip) {
  // The length test comes first because the comparison reads 12 bytes.
  return ip.size() == 16 && std::memcmp(ip.data(), kMappedPrefix, 12) == 0;
}

std::string IPString(ByteView ip) {
  if (ip.size() == 4 || IsV4Mapped(ip)) {
    // The last four bytes hold the IPv4 address in both forms: offset 0 of 4 bytes, offset 12 of
    // 16.
    const uint8_t* p = ip.data() + (ip.size() - 4);
    return base::Sprintf("%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
  }
  if (ip.size() != 16) {
    std::string s = "?";
    s += base::HexEncode(ip);
    return s;
  }
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>((ip[2 * i] << 8) | ip[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs) is
  // replaced by "::".
  int best = -1, bestLen = 0;
  // For 2001:db8:0:1:0:0:0:1 the runs are one group at index 2 and three at index 4, so best
  // becomes 4 and bestLen 3.
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0", not shortened.
  if (bestLen < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment adds the last step: from 4 with a run of 3, i becomes 6 here and
      // 7 on the next turn.
      i += bestLen - 1;
      continue;
    }
    // No separator is added straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += base::Sprintf("%x", w[i]);
  }
  return out;
}

std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string s(text);
  std::array<uint8_t, 16> out{};
  uint8_t v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    std::memcpy(out.data(), kMappedPrefix, 12);
    std::memcpy(out.data() + 12, v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  return IPString(*ip);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  // A colon is taken as the sign of IPv6, so the host must be passed without brackets.
  if (host.find(':') != std::string_view::npos) {
    return base::Sprintf("[%s]:%d", host, port);
  }
  return base::Sprintf("%s:%d", host, port);
}

std::string NetAddr::String() const { return JoinHostPort(IPString(IP), Port); }

bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  // Splitting at the last colon keeps the colons inside a bracketed IPv6 host on the host side.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    // A lone "[" fails here too, so at least two characters remain for the substr below.
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    // Turns away bare IPv6: "2001:db8::1" would split into host "2001:db8:" and port "1".
    if (h.find_first_of(":[]") != std::string_view::npos) return false;
  }
  std::string_view p = text.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  // The outputs are written only once every check has passed. The port is returned as text, may be
  // empty and is not checked to be a number.
  host.assign(h);
  port.assign(p);
  return true;
}

std::string hostOf(std::string_view addr) {
  std::string host, port;
  if (SplitHostPort(addr, host, port)) return host;
  return std::string(addr);
}

}  // namespace quarlex::p2p
