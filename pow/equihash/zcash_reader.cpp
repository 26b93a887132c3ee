/*
 * Decodes little-endian integers, CompactSizes and byte runs from a view, with take as the one
 * place that checks bounds and moves the position. The other reads build on it and turn its null
 * into a zero or empty value.
 */
#include "pow/equihash/zcash_reader.h"

#include <cstring>

#include "internal/base/format.h"

namespace quarlex::pow::equihash {

void reader::fail(const base::Error& err) {
  if (!err_) err_ = err;
}

const uint8_t* reader::take(size_t n) {
  if (err_) return nullptr;
  // Compares with the bytes left because pos_ + n could overflow for a huge n.
  if (n > left()) {
    fail(ErrZcashTruncated);
    return nullptr;
  }
  const uint8_t* p = data_.data() + pos_;
  pos_ += n;
  return p;
}

uint8_t reader::u8() {
  const uint8_t* p = take(1);
  return p ? p[0] : 0;
}

uint16_t reader::u16() {
  const uint8_t* p = take(2);
  return p ? base::LoadLE16(p) : 0;
}

uint32_t reader::u32() {
  const uint8_t* p = take(4);
  return p ? base::LoadLE32(p) : 0;
}

uint64_t reader::u64() {
  const uint8_t* p = take(8);
  return p ? base::LoadLE64(p) : 0;
}

base::ByteView reader::bytes(size_t n) {
  const uint8_t* p = take(n);
  return p ? base::ByteView(p, n) : base::ByteView();
}

void reader::array(std::span<uint8_t> out) {
  if (const uint8_t* p = take(out.size())) std::memcpy(out.data(), p, out.size());
}

void reader::skip(size_t n) { take(n); }

uint64_t reader::compactSize() {
  if (err_) return 0;
  const uint8_t first = u8();
  uint64_t v = first;
  // Smallest value that needs this prefix: fd 40 05 is 1344 and passes, but fd fc 00 is 252, which
  // fits one byte, and is refused.
  uint64_t min = 0;
  switch (first) {
    case 0xfd:
      v = u16();
      min = 0xfd;
      break;
    case 0xfe:
      v = u32();
      min = 0x10000;
      break;
    case 0xff:
      v = u64();
      min = 0x100000000;
      break;
    default:
      break;
  }
  if (err_) return 0;
  if (v < min) {
    fail(ErrZcashNonCanonical);
    return 0;
  }
  if (v > kMaxZcashCompactSize) {
    fail(base::Error::New(base::Sprintf("zcashparent: compactSize %d too large", v)));
    return 0;
  }
  return v;
}

base::Bytes reader::varBytes() {
  const uint64_t n = compactSize();
  if (err_) return {};
  base::ByteView b = bytes(n);
  return base::Bytes(b.begin(), b.end());
}

uint64_t reader::counted(size_t recordSize) {
  const uint64_t n = compactSize();
  if (err_) return 0;
  // recordSize must not be zero. Passing this bound also means the product below cannot overflow.
  if (n > left() / recordSize) {
    fail(ErrZcashTruncated);
    return 0;
  }
  skip(n * recordSize);
  return n;
}

}  // namespace quarlex::pow::equihash
