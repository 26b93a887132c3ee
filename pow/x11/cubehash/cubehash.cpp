#include "pow/x11/cubehash/cubehash.h"

#include <cstring>

#include "internal/base/bytes.h"

namespace quarlex::pow::x11::cubehash {
namespace {

constexpr int kRounds = 16;        // r
constexpr int kFinalRounds = 160;  // 10 * r

constexpr uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// One round of CubeHash on the 32 words as the algorithm defines it: add,
// rotate by 7, swap, XOR, swap, add, rotate by 11, swap, XOR, swap. Used at
// compile time to derive the initial state; the hashing path runs the same
// rounds on vectors (runRounds below).
constexpr void ReferenceRound(std::array<uint32_t, 32>& x) {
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

constexpr void ReferenceRounds(std::array<uint32_t, 32>& x, int n) {
  for (int i = 0; i < n; ++i) ReferenceRound(x);
}

// The initial state: x0 = h/8, x1 = b, x2 = r, the rest zero, then 10r rounds.
constexpr std::array<uint32_t, 32> MakeIV() {
  std::array<uint32_t, 32> x{};
  x[0] = 512 / 8;
  x[1] = kBlockSize;
  x[2] = kRounds;
  ReferenceRounds(x, kFinalRounds);
  return x;
}

constexpr std::array<uint32_t, 32> kIV = MakeIV();
static_assert(kIV[0] == 0x2aea2a61 && kIV[1] == 0x50f494d4);

// The same rounds on eight vectors of four words: a[k] = x[4k..4k+3],
// b[k] = x[16+4k..16+4k+3]. The swaps of x[i] with x[i ^ 8] and x[i ^ 4]
// exchange whole vectors (renamed away, as two rounds restore the order); the
// swaps of x[i] with x[i ^ 2] and x[i ^ 1] in the upper half shuffle within
// each vector.
using V4 = uint32_t __attribute__((vector_size(16)));

template <int I0, int I1, int I2, int I3>
inline V4 Shuffle(V4 v) {
#if defined(__clang__)
  return __builtin_shufflevector(v, v, I0, I1, I2, I3);
#else
  return __builtin_shuffle(v, V4{I0, I1, I2, I3});
#endif
}

template <int N>
inline V4 Rotl4(V4 v) {
  return (v << N) | (v >> (32 - N));
}

// One round on the vectors.
inline void VectorRound(V4& a0, V4& a1, V4& a2, V4& a3, V4& b0, V4& b1, V4& b2, V4& b3) {
  b0 += a0, b1 += a1, b2 += a2, b3 += a3;
  a0 = Rotl4<7>(a0), a1 = Rotl4<7>(a1), a2 = Rotl4<7>(a2), a3 = Rotl4<7>(a3);
  std::swap(a0, a2);
  std::swap(a1, a3);
  a0 ^= b0, a1 ^= b1, a2 ^= b2, a3 ^= b3;
  b0 = Shuffle<2, 3, 0, 1>(b0), b1 = Shuffle<2, 3, 0, 1>(b1);
  b2 = Shuffle<2, 3, 0, 1>(b2), b3 = Shuffle<2, 3, 0, 1>(b3);
  b0 += a0, b1 += a1, b2 += a2, b3 += a3;
  a0 = Rotl4<11>(a0), a1 = Rotl4<11>(a1), a2 = Rotl4<11>(a2), a3 = Rotl4<11>(a3);
  std::swap(a0, a1);
  std::swap(a2, a3);
  a0 ^= b0, a1 ^= b1, a2 ^= b2, a3 ^= b3;
  b0 = Shuffle<1, 0, 3, 2>(b0), b1 = Shuffle<1, 0, 3, 2>(b1);
  b2 = Shuffle<1, 0, 3, 2>(b2), b3 = Shuffle<1, 0, 3, 2>(b3);
}

// n rounds (n even) on the state, two at a time: the even and the odd round.
inline void runRounds(std::array<uint32_t, 32>& x, int n) {
  V4 v[8];
  std::memcpy(v, x.data(), sizeof v);
  V4 a0 = v[0], a1 = v[1], a2 = v[2], a3 = v[3], b0 = v[4], b1 = v[5], b2 = v[6], b3 = v[7];
  for (int i = 0; i < n; i += 2) {
    VectorRound(a0, a1, a2, a3, b0, b1, b2, b3);
    VectorRound(a0, a1, a2, a3, b0, b1, b2, b3);
  }
  v[0] = a0, v[1] = a1, v[2] = a2, v[3] = a3, v[4] = b0, v[5] = b1, v[6] = b2, v[7] = b3;
  std::memcpy(x.data(), v, sizeof v);
}

inline void Block(std::array<uint32_t, 32>& x, const uint8_t* p) {
  for (int i = 0; i < 8; ++i) x[i] ^= base::LoadLE32(p + 4 * i);
  runRounds(x, kRounds);
}

}  // namespace

void Digest::Reset() {
  x_ = kIV;
  buf_.Reset();
}

size_t Digest::Write(std::span<const uint8_t> data) {
  buf_.Write(data, [this](const uint8_t* b) { Block(x_, b); });
  return data.size();
}

void Digest::Finish(std::span<uint8_t, 64> dst, uint8_t extraValue, uint8_t extraCount) {
  auto& buf = buf_.Bytes();
  buf_.Pad(digest::PadByte(extraValue, extraCount));
  Block(x_, buf.data());
  x_[31] ^= 1;
  runRounds(x_, kFinalRounds);
  for (int i = 0; i < 16; ++i) base::StoreLE32(dst.data() + 4 * i, x_[i]);
  Reset();
}

base::Status Digest::Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount) {
  if (auto st = digest::CheckClose("Cubed", dst, extraCount); !st) return st;
  Finish(dst.first<64>(), extraValue, extraCount);
  return base::Ok();
}

void Digest::Close64(std::span<uint8_t, 64> dst) { Finish(dst, 0, 0); }

}  // namespace quarlex::pow::x11::cubehash
