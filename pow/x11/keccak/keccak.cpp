#include "pow/x11/keccak/keccak.h"

#include <algorithm>
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "pow/keccakf/keccakf.h"

namespace quarlex::pow::x11::keccak {
namespace {

// XORs one block into lanes 0..8 (little-endian words) and permutes.
inline void Absorb(std::array<uint64_t, 25>& a, const uint8_t* p) {
  for (size_t i = 0; i < kBlockSize / 8; ++i) a[i] ^= base::LoadLE64(p + 8 * i);
  keccakf::KeccakF1600(a.data());
}

}  // namespace

void Digest::Reset() {
  nx_ = 0;
  a_.fill(0);
  buf_.fill(0);
}

size_t Digest::Write(std::span<const uint8_t> data) {
  const size_t n = data.size();
  if (n == 0) return 0;
  const uint8_t* p = data.data();
  size_t left = n;
  if (nx_ > 0) {
    size_t take = std::min(left, kBlockSize - nx_);
    std::memcpy(buf_.data() + nx_, p, take);
    nx_ += take;
    p += take;
    left -= take;
    if (nx_ < kBlockSize) return n;
    Absorb(a_, buf_.data());
    nx_ = 0;
  }
  for (; left >= kBlockSize; left -= kBlockSize, p += kBlockSize) Absorb(a_, p);
  if (left > 0) std::memcpy(buf_.data(), p, left);
  nx_ = left;
  return n;
}

void Digest::Finish(std::span<uint8_t, 64> dst, uint8_t extraValue, uint8_t extraCount) {
  // Keccak's bit order: the extra bits sit in the low positions of the first
  // padding byte with the padding's 1 bit just above them.
  const uint8_t first = static_cast<uint8_t>((0x100 | extraValue) >> (8 - extraCount));
  std::memset(buf_.data() + nx_, 0, kBlockSize - nx_);
  buf_[nx_] = first;
  if (nx_ == kBlockSize - 1 && (first & 0x80)) {
    // Seven extra bits in the last byte of a block leave no room for the
    // closing 1 bit: it ends a block of its own.
    Absorb(a_, buf_.data());
    buf_.fill(0);
  }
  buf_[kBlockSize - 1] |= 0x80;
  Absorb(a_, buf_.data());
  for (int i = 0; i < 8; ++i) base::StoreLE64(dst.data() + 8 * i, a_[i]);
  Reset();
}

base::Status Digest::Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount) {
  if (dst.size() < 64)
    return base::Fail(base::Sprintf("Keccak Close: dst min length: %d, got %d", 64, dst.size()));
  if (extraCount > 7)
    return base::Fail(
        base::Sprintf("Keccak Close: extra bit count must be 0 to 7, got %d", extraCount));
  Finish(dst.first<64>(), extraValue, extraCount);
  return base::Ok();
}

void Digest::Close64(std::span<uint8_t, 64> dst) { Finish(dst, 0, 0); }

}  // namespace quarlex::pow::x11::keccak
