/*
 * Turns Monero bytes into owned structures and computes Keccak-256 hashes over them. Parsing goes
 * through one cursor that moves only on a successful read, so a parser stops at its first failure,
 * and after success the cursor's position tells how many bytes the value took. The miner
 * transaction parser also notes where its prefix ends, because the transaction hash later splits
 * the kept raw bytes at that point. The extra-field splitter is a separate step over the extra
 * bytes and uses the same cursor. Bytes left over after a header or transaction are no error here;
 * the consumed count lets the caller decide.
 */
#include "pow/randomx/monero.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "pow/keccakf/keccakf.h"

namespace quarlex::pow::randomx {

using base::ByteView;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

Hash32 Keccak256(ByteView data) {
  Hash32 out;
  keccakf::Keccak256(data, out);
  return out;
}

// Each byte adds its low 7 bits at the current shift, and a clear top bit ends the number. For
// example ac 02 gives 0x2c + (2 << 7) = 300 with used = 2.
Result<Varint> readVarint(ByteView data) {
  uint64_t value = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const uint8_t b = data[i];
    // The tenth byte may only carry the top bit of a 64-bit value.
    if (shift == 63 && b > 1) return Fail(ErrMoneroBadVarint);
    // A trailing zero group would give a second encoding of the same value.
    if (b == 0 && i > 0) return Fail(ErrMoneroBadVarint);
    value |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return Varint{value, i + 1};
    shift += 7;
    if (shift > 63) return Fail(ErrMoneroBadVarint);
  }
  // Reached for empty data as well as for data whose last byte still has its top bit set.
  return Fail(ErrMoneroTruncated);
}

void AppendVarint(base::Bytes& dst, uint64_t value) {
  // Zero skips the loop and still gets its one 00 byte. The last byte written is non-zero for
  // every other value, so readVarint accepts the result; 128 becomes 80 01.
  while (value > 127) {
    dst.push_back(static_cast<uint8_t>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  dst.push_back(static_cast<uint8_t>(value));
}

namespace {

// A cursor over one input; a failed read leaves the position where it was.
class reader {
 public:
  explicit reader(ByteView data) : data_(data) {}

  Result<uint64_t> varint() {
    auto v = readVarint(data_.subspan(pos_));
    if (!v) return Fail(v.error());
    pos_ += v->used;
    return v->value;
  }

  Result<uint8_t> byte() {
    if (pos_ >= data_.size()) return Fail(ErrMoneroTruncated);
    return data_[pos_++];
  }

  // The view returned still points into the input, so a caller that keeps the bytes must copy
  // them.
  Result<ByteView> bytes(size_t n) {
    // Comparing with the bytes left, not pos_ + n with the size, keeps a huge n from wrapping
    // around. The subtraction cannot wrap because pos_ never passes the size.
    if (data_.size() - pos_ < n) return Fail(ErrMoneroTruncated);
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= data_.size(); }
  ByteView consumed() const { return data_.first(pos_); }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

base::Bytes copyOf(ByteView v) { return base::Bytes(v.begin(), v.end()); }

// Copies 32 bytes without looking at the size of v, so v must hold that many; callers pass the
// result of bytes(32).
Hash32 toHash(ByteView v) {
  Hash32 h;
  std::copy_n(v.begin(), h.size(), h.begin());
  return h;
}

// The one failure routine of ParseMinerTx: "<ErrMoneroBadMinerTx>: what" or
// "<ErrMoneroBadMinerTx>: what: cause".
Error badMinerTx(std::string_view what) { return Errorf("%w: %s", ErrMoneroBadMinerTx, what); }
Error badMinerTx(std::string_view what, const Error& cause) {
  return Errorf("%w: %s: %v", ErrMoneroBadMinerTx, what, cause);
}

}  // namespace

// Read errors go up unwrapped, unlike those of ParseMinerTx, so a caller sees ErrMoneroTruncated
// or ErrMoneroBadVarint itself.
Result<Parsed<MoneroHeader>> ParseMoneroHeader(ByteView data) {
  reader r(data);
  MoneroHeader h;
  auto major = r.varint();
  if (!major) return Fail(major.error());
  auto minor = r.varint();
  if (!minor) return Fail(minor.error());
  auto timestamp = r.varint();
  if (!timestamp) return Fail(timestamp.error());
  auto prev = r.bytes(32);
  if (!prev) return Fail(prev.error());
  auto nonce = r.bytes(4);
  if (!nonce) return Fail(nonce.error());
  h.MajorVersion = *major;
  h.MinorVersion = *minor;
  h.Timestamp = *timestamp;
  h.PrevID = toHash(*prev);
  h.Nonce = base::LoadLE32(nonce->data());
  h.Raw = copyOf(r.consumed());
  return Parsed<MoneroHeader>{std::move(h), r.pos()};
}

Result<Parsed<MinerTx>> ParseMinerTx(ByteView data) {
  reader r(data);
  MinerTx tx;

  auto version = r.varint();
  if (!version) return Fail(badMinerTx("version", version.error()));
  if (*version != 1 && *version != 2) {
    return Fail(badMinerTx(base::Sprintf("version %d", *version)));
  }
  tx.Version = *version;

  auto unlock = r.varint();
  if (!unlock) return Fail(badMinerTx("unlock_time", unlock.error()));
  tx.UnlockTime = *unlock;

  auto vinCount = r.varint();
  if (!vinCount) return Fail(badMinerTx("vin count must be 1", vinCount.error()));
  if (*vinCount != 1) return Fail(badMinerTx("vin count must be 1"));

  auto vinType = r.byte();
  if (!vinType) return Fail(badMinerTx("vin[0] must be txin_gen", vinType.error()));
  if (*vinType != 0xff) return Fail(badMinerTx("vin[0] must be txin_gen"));

  auto height = r.varint();
  if (!height) return Fail(badMinerTx("txin_gen height", height.error()));
  tx.Height = *height;

  auto voutCount = r.varint();
  if (!voutCount) return Fail(badMinerTx("vout count", voutCount.error()));
  if (*voutCount > kMaxMinerTxOutputs) return Fail(badMinerTx("vout count"));
  // Every output takes at least 34 bytes, so the input bounds what can follow.
  tx.Outputs.reserve(std::min<size_t>(*voutCount, data.size() / 34));
  // The 34 bytes are one amount byte, one tag byte and a 32-byte key; a tag 3 output takes one
  // more for its view tag.
  for (uint64_t i = 0; i < *voutCount; ++i) {
    TxOut out;
    auto amount = r.varint();
    if (!amount) return Fail(badMinerTx("vout amount", amount.error()));
    out.Amount = *amount;
    auto tag = r.byte();
    if (!tag) return Fail(badMinerTx("vout target", tag.error()));
    if (*tag != 2 && *tag != 3) {
      return Fail(badMinerTx(base::Sprintf("vout target type %#x", *tag)));
    }
    out.Tag = *tag;
    auto key = r.bytes(32);
    if (!key) return Fail(badMinerTx("vout key", key.error()));
    out.Key = toHash(*key);
    if (out.Tag == 3) {
      auto viewTag = r.byte();
      if (!viewTag) return Fail(badMinerTx("vout view tag", viewTag.error()));
      out.ViewTag = *viewTag;
    }
    tx.Outputs.push_back(out);
  }

  auto extraLen = r.varint();
  if (!extraLen) return Fail(badMinerTx("extra size", extraLen.error()));
  if (*extraLen > kMaxMinerTxExtra) return Fail(badMinerTx("extra size"));
  auto extra = r.bytes(*extraLen);
  if (!extra) return Fail(badMinerTx("extra", extra.error()));
  tx.Extra = copyOf(*extra);
  // Must be taken here, before the version 2 type byte is read, because MinerTx::Hash splits Raw
  // at this position.
  tx.PrefixLen = r.pos();

  if (tx.Version == 2) {
    auto rct = r.byte();
    if (!rct) return Fail(badMinerTx("rct type", rct.error()));
    if (*rct != 0) {
      return Fail(badMinerTx(base::Sprintf("rct type %d (coinbase must be RCTTypeNull)", *rct)));
    }
    tx.RctType = *rct;
  }

  // For version 2 this includes the type byte, so the part of Raw after PrefixLen is exactly one
  // zero byte.
  tx.Raw = copyOf(r.consumed());
  return Parsed<MinerTx>{std::move(tx), r.pos()};
}

// Works from Version, Raw and PrefixLen alone, so changing a decoded field such as Height leaves
// the hash as it was. The prefix length is capped at the size of Raw to keep both slices in range.
Hash32 MinerTx::Hash() const {
  if (Version == 1) return Keccak256(Raw);
  // Version 2: hash of the prefix, hash of the (empty) ring-signature base,
  // and a zero hash for the absent prunable part.
  const size_t prefix = std::min(PrefixLen, Raw.size());
  const ByteView raw(Raw);
  std::array<uint8_t, 96> parts{};
  const Hash32 h1 = Keccak256(raw.first(prefix));
  const Hash32 h2 = Keccak256(raw.subspan(prefix));
  std::copy(h1.begin(), h1.end(), parts.begin());
  std::copy(h2.begin(), h2.end(), parts.begin() + 32);
  return Keccak256(parts);
}

Result<std::vector<ExtraField>> ParseTxExtra(ByteView extra) {
  std::vector<ExtraField> fields;
  reader r(extra);
  const size_t total = extra.size();
  while (!r.atEnd()) {
    const size_t offset = r.pos();
    // Dereferenced without a check because atEnd() was false, so one byte is there.
    const uint8_t tag = *r.byte();
    switch (tag) {
      case 0x00: {
        // The tag byte counts towards the 255, so at most 254 zero bytes may follow it.
        if (total - offset > 255) return Fail(Errorf("%w: padding too long", ErrMoneroBadTxExtra));
        ByteView rest = extra.subspan(offset + 1);
        if (std::any_of(rest.begin(), rest.end(), [](uint8_t b) { return b != 0; })) {
          return Fail(Errorf("%w: non-zero padding", ErrMoneroBadTxExtra));
        }
        // Padding always ends the extra field.
        fields.push_back({tag, copyOf(rest)});
        return fields;
      }
      case 0x01: {
        auto key = r.bytes(32);
        if (!key) return Fail(Errorf("%w: pubkey: %v", ErrMoneroBadTxExtra, key.error()));
        fields.push_back({tag, copyOf(*key)});
        break;
      }
      case 0x02:
      case 0x03:
      case 0xde: {
        auto len = r.varint();
        // An unreadable length and one above the whole extra field share this error. A length that
        // passes but exceeds the bytes left is caught by bytes() below.
        if (!len || *len > total) {
          return Fail(Errorf("%w: field %#x size", ErrMoneroBadTxExtra, tag));
        }
        if (tag == 0x02 && *len > 255) {
          return Fail(Errorf("%w: nonce too long", ErrMoneroBadTxExtra));
        }
        auto data = r.bytes(*len);
        if (!data) {
          return Fail(Errorf("%w: field %#x: %v", ErrMoneroBadTxExtra, tag, data.error()));
        }
        fields.push_back({tag, copyOf(*data)});
        break;
      }
      case 0x04: {
        auto count = r.varint();
        // Bounding the count first keeps count * 32 from overflowing.
        if (!count || *count > total / 32) {
          return Fail(Errorf("%w: additional pubkeys count", ErrMoneroBadTxExtra));
        }
        auto keys = r.bytes(*count * 32);
        if (!keys) {
          return Fail(Errorf("%w: additional pubkeys: %v", ErrMoneroBadTxExtra, keys.error()));
        }
        fields.push_back({tag, copyOf(*keys)});
        break;
      }
      default:
        // The length of an unknown field cannot be known, so it cannot be skipped, and the fields
        // collected so far are dropped with the error.
        return Fail(Errorf("%w: unknown tag %#x at %d", ErrMoneroBadTxExtra, tag, offset));
    }
  }
  return fields;
}

}  // namespace quarlex::pow::randomx
