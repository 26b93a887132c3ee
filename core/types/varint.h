#pragma once
// CompactSize integers and length-prefixed byte strings.

#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::types {

// Longest byte string ReadVarBytes accepts.
inline constexpr uint64_t MaxVarBytesLen = 0x2000000;

// Writes n (taken as unsigned) in the shortest CompactSize form: one byte below
// 0xFD, else 0xFD/0xFE/0xFF followed by 2, 4 or 8 bytes.
void WriteVarInt(base::Writer& w, int64_t n);
// Reads any CompactSize form, non-minimal ones included. The prefix byte and
// the integer after it are separate fields of the source.
base::Result<uint64_t> ReadVarInt(base::Reader& r);

void WriteVarBytes(base::Writer& w, base::ByteView b);
// Reads a CompactSize length (at most MaxVarBytesLen, else "varbytes too
// long") and then the bytes, in chunks of at most 64 KiB, so that storage only
// grows as data actually arrives.
base::Result<base::Bytes> ReadVarBytes(base::Reader& r);

// Size of the CompactSize form of n.
inline constexpr size_t VarIntSize(uint64_t n) {
  return n < 0xFD ? 1 : n <= 0xFFFF ? 3 : n <= 0xFFFFFFFF ? 5 : 9;
}

// Reads a list count: one that cannot be read or exceeds limit fails with the
// message `text` (a read error stays reachable as its cause).
base::Result<uint64_t> ReadCount(base::Reader& r, uint64_t limit, const char* text);

// Room to reserve for a list of `count` elements read from untrusted data:
// at most 256 slots ahead of the elements actually read.
inline constexpr size_t CapHint(uint64_t count) {
  return count < 256 ? static_cast<size_t>(count) : 256;
}

}  // namespace quarlex::types
