#pragma once
// Little-endian byte writer (a growing in-memory sink) and reader (a source
// over a byte span). The reader reports ErrEOF ("EOF") when a field gets no
// byte at all and ErrUnexpectedEOF ("unexpected EOF") when the data ends
// part-way through a field; every call is one field.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace quarlex::base {

inline const Error ErrEOF = Error::Fixed("EOF");
inline const Error ErrUnexpectedEOF = Error::Fixed("unexpected EOF");

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadLE64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLE32(p)) | (static_cast<uint64_t>(LoadLE32(p + 4)) << 32);
}
inline void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t LoadBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { buf_.reserve(reserve); }

  void WriteU8(uint8_t v) { buf_.push_back(v); }
  void WriteU16(uint16_t v) { Put(v, 2); }
  void WriteU32(uint32_t v) { Put(v, 4); }
  void WriteU64(uint64_t v) { Put(v, 8); }
  void WriteI32(int32_t v) { Put(static_cast<uint32_t>(v), 4); }
  void WriteI64(int64_t v) { Put(static_cast<uint64_t>(v), 8); }
  void WriteBytes(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }

  const Bytes& Data() const { return buf_; }
  size_t Size() const { return buf_.size(); }
  Bytes Take() { return std::move(buf_); }

 private:
  void Put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes buf_;
};

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  Result<uint8_t> ReadU8();
  Result<uint16_t> ReadU16();
  Result<uint32_t> ReadU32();
  Result<uint64_t> ReadU64();
  Result<int32_t> ReadI32();
  Result<int64_t> ReadI64();
  // Copies exactly out.size() bytes; one field.
  Status ReadInto(std::span<uint8_t> out);
  // A view of the next n bytes (valid while the underlying data lives); one field.
  Result<ByteView> ReadView(size_t n);
  template <size_t N>
  Result<std::array<uint8_t, N>> ReadArray() {
    std::array<uint8_t, N> a;
    if (auto s = ReadInto(a); !s) return Fail(s.error());
    return a;
  }

  size_t Remaining() const { return data_.size() - pos_; }
  size_t Pos() const { return pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  ByteView Rest() const { return data_.subspan(pos_); }

 private:
  Status Need(size_t n) const;
  ByteView data_;
  size_t pos_ = 0;
};

}  // namespace quarlex::base
