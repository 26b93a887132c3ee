#include "pow/x11/simd/simd.h"

#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "internal/base/bytes.h"

namespace quarlex::pow::x11::simd {
namespace {

constexpr int kP = 257;

// kAlpha[k] = 41^k mod 257; 41 is a primitive 256th root of unity.
constexpr std::array<int, 256> makeAlpha() {
  std::array<int, 256> a{};
  int v = 1;
  for (int k = 0; k < 256; k++) {
    a[k] = v;
    v = v * 41 % kP;
  }
  return a;
}
constexpr std::array<int, 256> kAlpha = makeAlpha();
static_assert(kAlpha[1] == 41 && kAlpha[2] == 139 && kAlpha[3] == 45);

// The expansion adds the polynomial X^255 (ordinary blocks) or X^255 + X^253
// (the final length block) to the message before the transform: the offsets
// are its values at the points alpha^i.
constexpr std::array<std::array<int16_t, 256>, 2> makeOffsets() {
  std::array<std::array<int16_t, 256>, 2> t{};
  for (int i = 0; i < 256; i++) {
    const int a = kAlpha[(255 * i) & 255];
    const int b = kAlpha[(253 * i) & 255];
    t[0][i] = static_cast<int16_t>(a);
    t[1][i] = static_cast<int16_t>((a + b) % kP);
  }
  return t;
}
constexpr auto kOffsets = makeOffsets();
static_assert(kOffsets[0][0] == 1 && kOffsets[0][1] == 163 && kOffsets[0][2] == 98 &&
              kOffsets[0][3] == 40);
static_assert(kOffsets[1][0] == 2 && kOffsets[1][1] == 203 && kOffsets[1][2] == 156 &&
              kOffsets[1][3] == 47);

// Which group of 16 expanded values feeds each of the 32 steps.
constexpr uint8_t kStepGroup[32] = {4,  6,  0,  2,  7,  5,  3,  1,  15, 11, 12, 8,  9,  13, 10, 14,
                                    17, 18, 23, 20, 22, 21, 16, 19, 30, 24, 25, 31, 27, 29, 28, 26};

// Rotation amounts of each round; step k of a round rotates by entries k and
// k + 1 (mod 4).
constexpr int kRot[4][4] = {{3, 23, 17, 27}, {28, 19, 22, 7}, {29, 9, 15, 5}, {4, 13, 10, 25}};

// Step i mixes lane j with lane j XOR kLane[i mod 7].
constexpr int kLane[7] = {1, 6, 2, 3, 5, 7, 4};

constexpr uint32_t decUInt32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A number congruent to x modulo 257 (256 = -1, so x = (x & 255) - (x >> 8)),
// of magnitude at most |x| / 256 + 256.
constexpr int reduce(int x) { return (x & 255) - (x >> 8); }

// Index j with its 8 bits reversed.
constexpr std::array<uint8_t, 256> makeBitReverse() {
  std::array<uint8_t, 256> t{};
  for (int j = 0; j < 256; j++) {
    int r = 0;
    for (int b = 0; b < 8; b++) r |= ((j >> b) & 1) << (7 - b);
    t[j] = static_cast<uint8_t>(r);
  }
  return t;
}
constexpr auto kBitReverse = makeBitReverse();

// One butterfly layer of the size-256 number-theoretic transform: pairs at
// distance Half, twiddles alpha^(128 / Half * k). Only the products are
// reduced: a layer at most doubles the magnitude (plus 255), so through the
// seven layers all values stay below 2^15 in magnitude and every product
// below 2^23.
template <int Half>
constexpr void mixoutRound(int a[256]) {
  constexpr int stride = 128 / Half;
  for (int i = 0; i < 256; i += 2 * Half) {
    for (int k = 0; k < Half; k++) {
      const int u = a[i + k];
      const int t = reduce(a[i + k + Half] * kAlpha[stride * k]);
      a[i + k] = u + t;
      a[i + k + Half] = u - t;
    }
  }
}

// y[i] = sum of x[j] alpha^(ij) over the 128 message bytes, plus the offset,
// reduced to -128..128.
constexpr void expand(const uint8_t block[128], bool final, int y[256]) {
  // Decimation in time: the input in bit-reversed order. Bytes 128..255 of
  // the transform's input are zero, so the first layer only copies each
  // value to its odd neighbour.
  for (int j = 0; j < 256; j += 2) y[j] = y[j + 1] = block[kBitReverse[j]];
  mixoutRound<2>(y);
  mixoutRound<4>(y);
  mixoutRound<8>(y);
  mixoutRound<16>(y);
  mixoutRound<32>(y);
  mixoutRound<64>(y);
  mixoutRound<128>(y);
  const auto& off = kOffsets[final ? 1 : 0];
  for (int i = 0; i < 256; i++) {
    int v = reduce(reduce(y[i] + off[i]));  // -1..256
    if (v < 0) v += kP;
    if (v >= kP) v -= kP;
    y[i] = v > 128 ? v - kP : v;
  }
}

constexpr uint32_t fnIf(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }
constexpr uint32_t fnMaj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }

struct State {
  uint32_t a[8], b[8], c[8], d[8];
};

// One step on all eight lanes with message words w, rotations R and S, the
// Boolean function IF or MAJ and lane j fed by lane j XOR Lane.
template <bool Maj, int R, int S, int Lane>
constexpr void step(State& s, const uint32_t w[8]) {
  uint32_t ta[8] = {};
  for (int j = 0; j < 8; j++) ta[j] = std::rotl(s.a[j], R);
  for (int j = 0; j < 8; j++) {
    const uint32_t f = Maj ? fnMaj(s.a[j], s.b[j], s.c[j]) : fnIf(s.a[j], s.b[j], s.c[j]);
    const uint32_t t = s.d[j] + w[j] + f;
    s.d[j] = s.c[j];
    s.c[j] = s.b[j];
    s.b[j] = ta[j];
    s.a[j] = std::rotl(t, S) + ta[j ^ Lane];
  }
}

// Round `Round` (0 to 3): four steps with IF, four with MAJ; step i of the
// whole compression pairs its lanes by kLane[i mod 7].
template <int Round>
constexpr void mixinRound(State& s, const uint32_t w[32][8]) {
  constexpr const int* p = kRot[Round];
  constexpr int i = 8 * Round;
  step<false, p[0], p[1], kLane[(i + 0) % 7]>(s, w[i + 0]);
  step<false, p[1], p[2], kLane[(i + 1) % 7]>(s, w[i + 1]);
  step<false, p[2], p[3], kLane[(i + 2) % 7]>(s, w[i + 2]);
  step<false, p[3], p[0], kLane[(i + 3) % 7]>(s, w[i + 3]);
  step<true, p[0], p[1], kLane[(i + 4) % 7]>(s, w[i + 4]);
  step<true, p[1], p[2], kLane[(i + 5) % 7]>(s, w[i + 5]);
  step<true, p[2], p[3], kLane[(i + 6) % 7]>(s, w[i + 6]);
  step<true, p[3], p[0], kLane[(i + 7) % 7]>(s, w[i + 7]);
}

constexpr void compress(uint32_t h[32], const uint8_t block[128], bool final) {
  int y[256];
  expand(block, final, y);
  uint32_t w[32][8];
  for (int i = 0; i < 32; i++) {
    const int base = 16 * kStepGroup[i];
    int lo = 0, hi = 0, mul = 0;
    for (int j = 0; j < 8; j++) {
      if (i < 16) {
        lo = y[base + 2 * j];
        hi = y[base + 2 * j + 1];
        mul = 185;
      } else if (i < 24) {
        lo = y[base + 2 * j - 256];
        hi = y[base + 2 * j - 128];
        mul = 233;
      } else {
        lo = y[base + 2 * j - 383];
        hi = y[base + 2 * j - 255];
        mul = 233;
      }
      w[i][j] =
          (static_cast<uint32_t>(lo * mul) & 0xffff) | (static_cast<uint32_t>(hi * mul) << 16);
    }
  }
  State s{};
  for (int j = 0; j < 8; j++) {
    s.a[j] = h[j] ^ decUInt32le(block + 4 * j);
    s.b[j] = h[8 + j] ^ decUInt32le(block + 32 + 4 * j);
    s.c[j] = h[16 + j] ^ decUInt32le(block + 64 + 4 * j);
    s.d[j] = h[24 + j] ^ decUInt32le(block + 96 + 4 * j);
  }
  mixinRound<0>(s, w);
  mixinRound<1>(s, w);
  mixinRound<2>(s, w);
  mixinRound<3>(s, w);
  // Feed-forward: four more steps with the previous chaining value as the
  // message words.
  step<false, 4, 13, kLane[4]>(s, h);
  step<false, 13, 10, kLane[5]>(s, h + 8);
  step<false, 10, 25, kLane[6]>(s, h + 16);
  step<false, 25, 4, kLane[0]>(s, h + 24);
  for (int j = 0; j < 8; j++) {
    h[j] = s.a[j];
    h[8 + j] = s.b[j];
    h[16 + j] = s.c[j];
    h[24 + j] = s.d[j];
  }
}

// IV: the compression, under a zero chaining value, of the block holding the
// name of the function.
constexpr std::array<uint32_t, 32> makeIV() {
  std::array<uint32_t, 32> h{};
  uint8_t block[128] = {};
  constexpr std::string_view name = "SIMD-512 v1.1";
  for (size_t i = 0; i < name.size(); i++) block[i] = static_cast<uint8_t>(name[i]);
  compress(h.data(), block, false);
  return h;
}
constexpr std::array<uint32_t, 32> kIV = makeIV();
static_assert(kIV[0] == 0x0ba16b95);

}  // namespace

void Digest::Reset() {
  blocksHigh_ = 0;
  blocksLow_ = 0;
  std::memcpy(h_, kIV.data(), sizeof h_);
  buf_.Reset();
}

size_t Digest::Write(std::span<const uint8_t> data) {
  buf_.Write(data, [this](const uint8_t* b) {
    compress(h_, b, false);
    if (++blocksLow_ == 0) blocksHigh_++;
  });
  return data.size();
}

void Digest::finish(uint8_t* dst, uint8_t extraValue, uint8_t extraCount) {
  const size_t buffered = buf_.Size();
  uint8_t* buf = buf_.Bytes().data();
  if (buffered > 0 || extraCount > 0) {
    // No 1 bit: the extra bits, then zeros.
    buf_.Pad(static_cast<uint8_t>(extraValue & (0xff << (8 - extraCount))));
    compress(h_, buf, false);
  }
  const uint64_t blocks = (static_cast<uint64_t>(blocksHigh_) << 32) | blocksLow_;
  uint8_t len[128] = {};
  base::StoreLE64(len, (blocks << 10) + 8 * buffered + extraCount);
  compress(h_, len, true);
  for (int i = 0; i < 16; i++) base::StoreLE32(dst + 4 * i, h_[i]);
  Reset();
}

base::Status Digest::Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount) {
  if (auto st = digest::CheckClose("Simd", dst, extraCount); !st) return st;
  finish(dst.data(), extraValue, extraCount);
  return base::Ok();
}

void Digest::Close64(std::span<uint8_t, 64> dst) { finish(dst.data(), 0, 0); }

}  // namespace quarlex::pow::x11::simd
