#pragma once
// The framed wire protocol: the 24-byte frame header, the fifteen commands and
// the payload codecs. Codecs are pure functions over bytes; every decoder
// checks its count against its limit and against the bytes it was given
// before it sizes a container, so a short hostile payload cannot make it
// allocate much.

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/block.h"
#include "core/types/hash.h"
#include "core/types/header.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::p2p {

inline constexpr size_t FrameHeaderSize = 24;
inline constexpr size_t CommandSize = 12;
inline constexpr uint32_t MaxPayload = 4'194'304;  // 4 MiB

inline constexpr uint64_t MaxAddrEntries = 1'000;
inline constexpr uint64_t MaxInvEntries = 50'000;
inline constexpr uint64_t MaxLocatorHashes = 101;
inline constexpr uint64_t MaxHeadersPerMsg = 2'000;
inline constexpr uint64_t MaxUserAgent = 256;

// The fifteen commands.
inline constexpr std::string_view CmdVersion = "version";
inline constexpr std::string_view CmdVerack = "verack";
inline constexpr std::string_view CmdPing = "ping";
inline constexpr std::string_view CmdPong = "pong";
inline constexpr std::string_view CmdGetAddr = "getaddr";
inline constexpr std::string_view CmdAddr = "addr";
inline constexpr std::string_view CmdInv = "inv";
inline constexpr std::string_view CmdGetData = "getdata";
inline constexpr std::string_view CmdNotFound = "notfound";
inline constexpr std::string_view CmdGetBlocks = "getblocks";
inline constexpr std::string_view CmdGetHeaders = "getheaders";
inline constexpr std::string_view CmdHeaders = "headers";
inline constexpr std::string_view CmdBlock = "block";
inline constexpr std::string_view CmdTx = "tx";
inline constexpr std::string_view CmdMempool = "mempool";

// Frame errors that the peer reader charges by identity.
inline const base::Error ErrBadMagic = base::Error::Fixed("p2p: bad magic");
inline const base::Error ErrPayloadTooLarge = base::Error::Fixed("p2p: payload too large");
inline const base::Error ErrBadChecksum = base::Error::Fixed("p2p: bad checksum");

using Magic = std::array<uint8_t, 4>;

// Where frames go: writes every byte or fails with the sink's own error.
class MsgWriter {
 public:
  virtual ~MsgWriter() = default;
  virtual base::Status WriteAll(base::ByteView data) = 0;
};

// Where frames come from: fills the whole buffer or fails with the source's
// own error (end of stream, time-out, closed connection).
class MsgReader {
 public:
  virtual ~MsgReader() = default;
  virtual base::Status ReadFull(std::span<uint8_t> out) = 0;
};

// A byte buffer whose resize leaves new bytes uninitialised: the frame reader
// fills the payload straight from the connection, so zeroing it first would
// only cost a pass over up to 4 MiB.
template <class T>
struct DefaultInitAlloc : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAlloc<U>;
  };
  DefaultInitAlloc() = default;
  template <class U>
  DefaultInitAlloc(const DefaultInitAlloc<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PayloadBytes = std::vector<uint8_t, DefaultInitAlloc<uint8_t>>;

struct Message {
  // The command bytes before the first NUL, as the peer sent them (any bytes);
  // shown only through %q.
  std::string Command;
  PayloadBytes Payload;
};

inline constexpr uint32_t InvTypeTx = 1;
inline constexpr uint32_t InvTypeBlock = 2;

struct InvVect {
  uint32_t Type = 0;
  types::Hash Hash{};
  friend bool operator==(const InvVect&, const InvVect&) = default;
};

struct NetAddr {
  uint32_t Time = 0;
  uint64_t Services = 0;
  base::Bytes IP;  // 4 or 16 bytes
  uint16_t Port = 0;
  // The canonical address text, ":" and the port; IPv6 in square brackets.
  std::string String() const;
  friend bool operator==(const NetAddr&, const NetAddr&) = default;
};

struct VersionMsg {
  int32_t Version = 0;
  uint64_t Services = 0;
  int64_t Timestamp = 0;
  uint64_t Nonce = 0;
  std::string UserAgent;
  int32_t StartHeight = 0;
  uint16_t ListenPort = 0;
  base::Bytes Encode() const;
};
base::Result<VersionMsg> DecodeVersion(base::ByteView payload);

struct LocatorMsg {
  std::vector<types::Hash> Locator;  // newest first
  types::Hash Stop{};                // all zero: no stop
  base::Bytes Encode() const;
};
base::Result<LocatorMsg> DecodeLocator(base::ByteView payload);

base::Bytes EncodeHeaders(std::span<const types::Header> headers);
base::Result<std::vector<types::Header>> DecodeHeaders(base::ByteView payload);

base::Bytes EncodeInv(std::span<const InvVect> entries);
base::Result<std::vector<InvVect>> DecodeInv(base::ByteView payload);

base::Bytes EncodeAddr(std::span<const NetAddr> addrs);
base::Result<std::vector<NetAddr>> DecodeAddr(base::ByteView payload);

base::Bytes encodeU64(uint64_t v);
base::Result<uint64_t> decodeU64(base::ByteView payload);

// Blocks and transactions: the core's decoders over the payload; bytes after
// the object are ignored.
base::Result<types::Block> DecodeBlock(base::ByteView payload);
base::Result<types::Tx> DecodeTx(base::ByteView payload);

// The first four bytes of the double SHA-256 of the payload.
std::array<uint8_t, 4> Checksum(base::ByteView payload);

// One frame: header and payload in one buffer (no upper bound on the length
// when writing). Fails without writing for a command over 12 bytes.
base::Result<base::Bytes> BuildFrame(const Magic& magic, std::string_view command,
                                     base::ByteView payload);
base::Status WriteMessage(MsgWriter& w, const Magic& magic, std::string_view command,
                          base::ByteView payload);
base::Result<Message> ReadMessage(MsgReader& r, const Magic& magic);

// ---- Address texts ----

// The canonical text of an IP address in 4- or 16-byte form: IPv4 and
// IPv4-mapped addresses as a dotted quad, IPv6 compressed in lower case
// (RFC 5952). Other lengths give "?" and the bytes in hexadecimal.
std::string IPString(base::ByteView ip);
// Parses an IPv4 dotted quad or an IPv6 text (no zone); the 16-byte form.
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text);
// The canonical text of an IP address text; none when it is not one.
std::optional<std::string> CanonicalIP(std::string_view text);
bool IsV4Mapped(base::ByteView ip16);
// "host:port" with brackets around a host that holds ":".
std::string JoinHostPort(std::string_view host, uint16_t port);
// Splits "host:port" ("[v6]:port" included); false when the text does not split.
bool SplitHostPort(std::string_view text, std::string& host, std::string& port);
// The host of "host:port" with brackets removed; the whole text when it does
// not split.
std::string hostOf(std::string_view addr);

}  // namespace quarlex::p2p
