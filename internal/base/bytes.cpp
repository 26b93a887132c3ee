/*
 * Bounds-checked little-endian reads over a borrowed span. Each read passes through Need before
 * touching the data, and pos_ moves only once that check succeeds, so a failed read leaves the
 * position unchanged and a shorter field can still be read. The signed reads reinterpret the bits
 * of the unsigned ones.
 */
#include "internal/base/bytes.h"

namespace quarlex::base {

// With 2 bytes left, Need(4) fails with ErrUnexpectedEOF; with none left it fails with ErrEOF.
Status Reader::Need(size_t n) const {
  size_t rem = Remaining();
  if (rem >= n) return Ok();
  if (rem == 0) return Fail(ErrEOF);
  return Fail(ErrUnexpectedEOF);
}

Result<uint8_t> Reader::ReadU8() {
  if (auto s = Need(1); !s) return Fail(s.error());
  return data_[pos_++];
}

Result<uint16_t> Reader::ReadU16() {
  if (auto s = Need(2); !s) return Fail(s.error());
  uint16_t v = LoadLE16(data_.data() + pos_);
  pos_ += 2;
  return v;
}

Result<uint32_t> Reader::ReadU32() {
  if (auto s = Need(4); !s) return Fail(s.error());
  uint32_t v = LoadLE32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<uint64_t> Reader::ReadU64() {
  if (auto s = Need(8); !s) return Fail(s.error());
  uint64_t v = LoadLE64(data_.data() + pos_);
  pos_ += 8;
  return v;
}

Result<int32_t> Reader::ReadI32() {
  auto v = ReadU32();
  if (!v) return Fail(v.error());
  return static_cast<int32_t>(*v);
}

Result<int64_t> Reader::ReadI64() {
  auto v = ReadU64();
  if (!v) return Fail(v.error());
  return static_cast<int64_t>(*v);
}

Status Reader::ReadInto(std::span<uint8_t> out) {
  // An empty span may hold a null pointer, which must not reach memcpy even for zero bytes.
  if (out.empty()) return Ok();
  if (auto s = Need(out.size()); !s) return s;
  std::memcpy(out.data(), data_.data() + pos_, out.size());
  pos_ += out.size();
  return Ok();
}

Result<ByteView> Reader::ReadView(size_t n) {
  if (n == 0) return ByteView{};
  if (auto s = Need(n); !s) return Fail(s.error());
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

}  // namespace quarlex::base
