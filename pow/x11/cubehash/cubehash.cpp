#include "pow/x11/cubehash/cubehash.h"

#include <cstring>

#include "internal/base/bytes.h"
#include "internal/base/format.h"

namespace quarlex::pow::x11::cubehash {
namespace {

constexpr int kRounds = 16;        // r
constexpr int kFinalRounds = 160;  // 10 * r

constexpr uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// One round of CubeHash with the (0..31) word indexing of its definition.
// x[i ^ mask] pairs are swapped by index arithmetic, which the compiler folds
// into register renaming once the loops are unrolled.
constexpr void Round(std::array<uint32_t, 32>& x) {
  for (int i = 0; i < 16; ++i) x[16 + i] += x[i];
  for (int i = 0; i < 16; ++i) x[i] = Rotl(x[i], 7);
  for (int i = 0; i < 8; ++i) std::swap(x[i], x[i + 8]);
  for (int i = 0; i < 16; ++i) x[i] ^= x[16 + i];
  for (int i = 16; i < 32; ++i)
    if (!(i & 2)) std::swap(x[i], x[i | 2]);
  for (int i = 0; i < 16; ++i) x[16 + i] += x[i];
  for (int i = 0; i < 16; ++i) x[i] = Rotl(x[i], 11);
  for (int i = 0; i < 16; ++i)
    if (!(i & 4)) std::swap(x[i], x[i | 4]);
  for (int i = 0; i < 16; ++i) x[i] ^= x[16 + i];
  for (int i = 16; i < 32; ++i)
    if (!(i & 1)) std::swap(x[i], x[i | 1]);
}

// Two rounds, the even and the odd one.
constexpr void runRounds(std::array<uint32_t, 32>& x) {
  Round(x);
  Round(x);
}

constexpr void Rounds(std::array<uint32_t, 32>& x, int n) {
  for (int i = 0; i < n; i += 2) runRounds(x);
}

// The initial state: x0 = h/8, x1 = b, x2 = r, the rest zero, then 10r rounds.
constexpr std::array<uint32_t, 32> MakeIV() {
  std::array<uint32_t, 32> x{};
  x[0] = 512 / 8;
  x[1] = kBlockSize;
  x[2] = kRounds;
  Rounds(x, kFinalRounds);
  return x;
}

constexpr std::array<uint32_t, 32> kIV = MakeIV();
static_assert(kIV[0] == 0x2aea2a61 && kIV[1] == 0x50f494d4);

inline void Block(std::array<uint32_t, 32>& x, const uint8_t* p) {
  for (int i = 0; i < 8; ++i) x[i] ^= base::LoadLE32(p + 4 * i);
  Rounds(x, kRounds);
}

}  // namespace

void Digest::Reset() {
  nx_ = 0;
  x_ = kIV;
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
    Block(x_, buf_.data());
    nx_ = 0;
  }
  auto x = x_;  // keep the state in registers across the blocks
  for (; left >= kBlockSize; left -= kBlockSize, p += kBlockSize) Block(x, p);
  x_ = x;
  if (left > 0) std::memcpy(buf_.data(), p, left);
  nx_ = left;
  return n;
}

void Digest::Finish(std::span<uint8_t, 64> dst, uint8_t extraValue, uint8_t extraCount) {
  const uint8_t z = static_cast<uint8_t>(0x80 >> extraCount);
  const uint8_t top = static_cast<uint8_t>(0xff00 >> extraCount);
  buf_[nx_] = static_cast<uint8_t>((extraValue & top) | z);
  std::memset(buf_.data() + nx_ + 1, 0, kBlockSize - nx_ - 1);
  Block(x_, buf_.data());
  x_[31] ^= 1;
  Rounds(x_, kFinalRounds);
  for (int i = 0; i < 16; ++i) base::StoreLE32(dst.data() + 4 * i, x_[i]);
  Reset();
}

base::Status Digest::Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount) {
  if (dst.size() < 64)
    return base::Fail(base::Sprintf("Cubed Close: dst min length: %d, got %d", 64, dst.size()));
  if (extraCount > 7)
    return base::Fail(
        base::Sprintf("Cubed Close: extra bit count must be 0 to 7, got %d", extraCount));
  Finish(dst.first<64>(), extraValue, extraCount);
  return base::Ok();
}

void Digest::Close64(std::span<uint8_t, 64> dst) { Finish(dst, 0, 0); }

}  // namespace quarlex::pow::x11::cubehash
