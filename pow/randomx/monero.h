#pragma once
// Readers of the Monero block pieces that a RandomX merged-mining proof
// carries: Monero varints, the block header, the miner (coinbase) transaction
// and the tagged fields of its extra field, plus Monero's fast hash
// (Keccak-256 with the original 0x01 padding).
//
// Every function is pure. Parsed results own their bytes: nothing points into
// the caller's buffer once a call has returned.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::pow::randomx {

using Hash32 = std::array<uint8_t, 32>;

// Fixed errors; callers compare them by identity, also through wrapping.
inline const base::Error ErrMoneroTruncated = base::Error::Fixed("monero: truncated data");
inline const base::Error ErrMoneroBadVarint = base::Error::Fixed("monero: bad varint");
inline const base::Error ErrMoneroTrailing = base::Error::Fixed("monero: trailing bytes");
inline const base::Error ErrMoneroBadMinerTx = base::Error::Fixed("monero: bad miner tx");
inline const base::Error ErrMoneroBadTxExtra = base::Error::Fixed("monero: bad tx_extra");
inline const base::Error ErrNoMergeMiningTag =
    base::Error::Fixed("monero: no merge mining tag in miner tx extra");
inline const base::Error ErrManyMergeMiningTags =
    base::Error::Fixed("monero: more than one merge mining tag");
inline const base::Error ErrMoneroBadMerkleProof = base::Error::Fixed("monero: bad merkle proof");
inline const base::Error ErrMoneroTxCount = base::Error::Fixed("monero: tx count out of range");

// Largest output count and extra-field length a miner transaction may declare.
inline constexpr uint64_t kMaxMinerTxOutputs = 16384;
inline constexpr uint64_t kMaxMinerTxExtra = 65536;

// Keccak-256 with the original Keccak padding (not SHA3-256).
Hash32 Keccak256(base::ByteView data);

// A decoded varint and the number of bytes it took.
struct Varint {
  uint64_t value = 0;
  size_t used = 0;
};

// Reads a canonical Monero varint (1 to 10 bytes, 7 bits per byte, least
// significant group first) from the start of data. ErrMoneroTruncated when the
// data ends before the last byte, ErrMoneroBadVarint for a non-canonical or
// over-long encoding.
base::Result<Varint> readVarint(base::ByteView data);

// Appends the varint form of value to dst.
void AppendVarint(base::Bytes& dst, uint64_t value);

// A value read from the start of a buffer and the number of bytes it took;
// bytes after them are left for the caller to judge.
template <class T>
struct Parsed {
  T value;
  size_t consumed = 0;
};

struct MoneroHeader {
  uint64_t MajorVersion = 0;
  uint64_t MinorVersion = 0;
  uint64_t Timestamp = 0;
  Hash32 PrevID{};
  uint32_t Nonce = 0;
  base::Bytes Raw;  // the header bytes read
};

// Major version, minor version, timestamp (varints), previous id (32 bytes),
// nonce (4 bytes little-endian). No field value is checked here.
base::Result<Parsed<MoneroHeader>> ParseMoneroHeader(base::ByteView data);

struct TxOut {
  uint64_t Amount = 0;
  uint8_t Tag = 0;  // 2 (to key) or 3 (to tagged key)
  Hash32 Key{};
  uint8_t ViewTag = 0;  // read only for tag 3
};

struct MinerTx {
  uint64_t Version = 0;  // 1 or 2
  uint64_t UnlockTime = 0;
  uint64_t Height = 0;  // from the generating input
  std::vector<TxOut> Outputs;
  base::Bytes Extra;
  uint8_t RctType = 0;   // version 2 only; always 0 when accepted
  base::Bytes Raw;       // every byte read
  size_t PrefixLen = 0;  // bytes up to and including the extra field

  // The Monero transaction hash.
  Hash32 Hash() const;
};

// Reads a coinbase transaction: one generating input, at most 16384 outputs,
// an extra field of at most 65536 bytes and, for version 2, a ring-signature
// type byte that must be 0. Every failure wraps ErrMoneroBadMinerTx.
base::Result<Parsed<MinerTx>> ParseMinerTx(base::ByteView data);

struct ExtraField {
  uint8_t Tag = 0;
  base::Bytes Data;
};

// Splits an extra field into its tagged fields, in input order. An empty extra
// field gives an empty list; every failure wraps ErrMoneroBadTxExtra.
base::Result<std::vector<ExtraField>> ParseTxExtra(base::ByteView extra);

}  // namespace quarlex::pow::randomx
