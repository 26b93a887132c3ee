/*
 * Encodes and decodes integers and byte strings with a variable-length prefix. The writer chooses
 * the form by value, the reader by the first byte. Byte strings and counts go through the integer
 * functions, and their readers check the limit before going further.
 */
#include "core/types/varint.h"

#include <algorithm>

namespace quarlex::types {

namespace {
constexpr size_t kChunk = 65536;
}  // namespace

void WriteVarInt(base::Writer& w, int64_t n) {
  // A negative n lands in the upper half of the unsigned range and takes nine bytes.
  uint64_t v = static_cast<uint64_t>(n);
  if (v < 0xFD) {
    w.WriteU8(static_cast<uint8_t>(v));
  } else if (v <= 0xFFFF) {
    w.WriteU8(0xFD);
    w.WriteU16(static_cast<uint16_t>(v));
  } else if (v <= 0xFFFFFFFF) {
    w.WriteU8(0xFE);
    w.WriteU32(static_cast<uint32_t>(v));
  } else {
    w.WriteU8(0xFF);
    w.WriteU64(v);
  }
}

base::Result<uint64_t> ReadVarInt(base::Reader& r) {
  auto prefix = r.ReadU8();
  if (!prefix) return base::Fail(prefix.error());
  switch (*prefix) {
    case 0xFD: {
      auto v = r.ReadU16();
      if (!v) return base::Fail(v.error());
      return *v;
    }
    case 0xFE: {
      auto v = r.ReadU32();
      if (!v) return base::Fail(v.error());
      return *v;
    }
    case 0xFF:
      return r.ReadU64();
    default:
      // A prefix of 0xFC or less is the value itself.
      return *prefix;
  }
}

void WriteVarBytes(base::Writer& w, base::ByteView b) {
  WriteVarInt(w, static_cast<int64_t>(b.size()));
  w.WriteBytes(b);
}

base::Result<base::Bytes> ReadVarBytes(base::Reader& r) {
  auto n = ReadVarInt(r);
  if (!n) return base::Fail(n.error());
  if (*n > MaxVarBytesLen) return base::Fail("varbytes too long");
  base::Bytes out;
  // A length of 65546 takes 65536 bytes, then 10; zero skips the loop and yields an empty result.
  for (uint64_t left = *n; left > 0;) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
    auto chunk = r.ReadView(take);
    if (!chunk) return base::Fail(chunk.error());
    out.insert(out.end(), chunk->begin(), chunk->end());
    left -= take;
  }
  return out;
}

base::Result<uint64_t> ReadCount(base::Reader& r, uint64_t limit, const char* text) {
  auto n = ReadVarInt(r);
  if (!n) return base::Fail(base::Error::Wrap(text, n.error()));
  if (*n > limit) return base::Fail(text);
  return *n;
}

}  // namespace quarlex::types
