#include "pow/x11/jh/jh.h"

#include <algorithm>

#include "internal/base/bytes.h"

namespace quarlex::pow::x11::jh {
namespace {

// ---------------------------------------------------------------------------
// Round constants. JH defines them on its element-wise description: C0 is the
// first 256 bits of the fractional part of sqrt(2), and C(r+1) = R6(C(r)), the
// 6-dimensional JH round with an all-zero constant applied to the 64 4-bit
// elements of C(r). The bitsliced E8 below holds elements at other positions
// than the element-wise one, so each constant is re-ordered to the bitsliced
// positions its elements occupy in that round.

constexpr uint8_t kS0[16] = {9, 0, 4, 11, 13, 12, 3, 15, 1, 10, 2, 6, 7, 5, 8, 14};

// The fractional part of sqrt(2), 256 bits, most significant word first.
constexpr uint64_t kSqrt2Frac[4] = {0x6a09e667f3bcc908, 0xb2fb1366ea957d3e, 0x3adec17512775099,
                                    0xda2f590b0667322a};

// JH's linear transformation L on two 4-bit elements (bit 3 the first bit):
// B ^= 2·A, A ^= 2·B in GF(2^4) modulo x^4 + x + 1.
constexpr void LinearPair(uint8_t& a, uint8_t& b) {
  auto dbl = [](uint8_t v) { return static_cast<uint8_t>(((v << 1) ^ ((v & 8) ? 0x13 : 0)) & 15); };
  b ^= dbl(a);
  a ^= dbl(b);
}

// New index of the element at index i under JH's permutation P_d
// (P_d = phi_d o P'_d o pi_d), n = 2^d elements.
constexpr int PermuteIndex(int i, int n) {
  if ((i & 3) >= 2) i ^= 1;                  // pi: swap elements 4k+2 and 4k+3
  i = (i % 2 == 0) ? i / 2 : i / 2 + n / 2;  // P': even ones first, then odd ones
  if (i >= n / 2) i ^= 1;                    // phi: swap pairs in the upper half
  return i;
}

struct BitslicedConstants {
  uint64_t rc[42][4];
};

constexpr BitslicedConstants MakeConstants() {
  // Element-wise constants as 64 nibbles each.
  uint8_t c[42][64] = {};
  for (int k = 0; k < 64; ++k) c[0][k] = (kSqrt2Frac[k / 16] >> (60 - 4 * (k % 16))) & 15;
  for (int r = 1; r < 42; ++r) {
    uint8_t v[64] = {};
    for (int k = 0; k < 64; ++k) v[k] = kS0[c[r - 1][k]];
    for (int k = 0; k < 64; k += 2) LinearPair(v[k], v[k + 1]);
    for (int k = 0; k < 64; ++k) c[r][PermuteIndex(k, 64)] = v[k];
  }

  // Bitsliced position of element k: half (0 = words x0,x2,x4,x6, which take
  // the first input of L; 1 = x1,x3,x5,x7) and bit p of the 128-bit word pair.
  // Grouping puts elements 2i and 2i+1 at bit i of each half, counting from
  // the most significant bit of the first byte: bit i ^ 7 of the
  // little-endian words. After each round the element-wise description moves
  // elements by P8, while the bitsliced one flips bit (r mod 7) of p in the
  // second half.
  int half[256] = {}, pos[256] = {};
  for (int i = 0; i < 128; ++i) {
    half[2 * i] = 0;
    half[2 * i + 1] = 1;
    pos[2 * i] = pos[2 * i + 1] = i ^ 7;
  }
  BitslicedConstants out{};
  for (int r = 0; r < 42; ++r) {
    for (int k = 0; k < 256; ++k) {
      int bit = (c[r][k / 4] >> (3 - k % 4)) & 1;
      if (bit) out.rc[r][half[k] * 2 + pos[k] / 64] |= uint64_t{1} << (pos[k] % 64);
    }
    int nh[256] = {}, np[256] = {};
    for (int k = 0; k < 256; ++k) {
      int to = PermuteIndex(k, 256);
      nh[to] = half[k];
      np[to] = half[k] ? pos[k] ^ (1 << (r % 7)) : pos[k];
    }
    for (int k = 0; k < 256; ++k) {
      half[k] = nh[k];
      pos[k] = np[k];
    }
  }
  return out;
}

constexpr BitslicedConstants kRC = MakeConstants();
static_assert(kRC.rc[0][0] == 0x67f815dfa2ded572);

// ---------------------------------------------------------------------------
// Bitsliced E8. Word 2i+j of the state is x[i][j] of JH's bitsliced form.

// The two 4-bit S-boxes S0 and S1, chosen per bit by the constant bits cc.
constexpr void Sbox(uint64_t& m0, uint64_t& m1, uint64_t& m2, uint64_t& m3, uint64_t cc) {
  m3 = ~m3;
  m0 ^= ~m2 & cc;
  uint64_t t = cc ^ (m0 & m1);
  m0 ^= m2 & m3;
  m3 ^= ~m1 & m2;
  m1 ^= m0 & m2;
  m2 ^= m0 & ~m3;
  m0 ^= m1 | m3;
  m3 ^= m1 & m2;
  m1 ^= t & m0;
  m2 ^= t;
}

// L on the bitsliced pairs (m0..m3 the first element, m4..m7 the second).
constexpr void Linear(uint64_t& m0, uint64_t& m1, uint64_t& m2, uint64_t& m3, uint64_t& m4,
                      uint64_t& m5, uint64_t& m6, uint64_t& m7) {
  m4 ^= m1;
  m5 ^= m2;
  m6 ^= m0 ^ m3;
  m7 ^= m0;
  m0 ^= m5;
  m1 ^= m6;
  m2 ^= m4 ^ m7;
  m3 ^= m4;
}

// Swaps adjacent groups of 2^k bits of a word.
template <int K>
constexpr uint64_t SwapBits(uint64_t x) {
  constexpr uint64_t kMasks[6] = {0x5555555555555555, 0x3333333333333333, 0x0f0f0f0f0f0f0f0f,
                                  0x00ff00ff00ff00ff, 0x0000ffff0000ffff, 0x00000000ffffffff};
  constexpr uint64_t m = kMasks[K];
  return ((x & m) << (1 << K)) | ((x >> (1 << K)) & m);
}

constexpr void SboxAndLinear(State& h, int r) {
  const uint64_t* c = kRC.rc[r];
  for (int j = 0; j < 2; ++j) {
    Sbox(h[0 + j], h[4 + j], h[8 + j], h[12 + j], c[j]);
    Sbox(h[2 + j], h[6 + j], h[10 + j], h[14 + j], c[j + 2]);
    Linear(h[0 + j], h[4 + j], h[8 + j], h[12 + j], h[2 + j], h[6 + j], h[10 + j], h[14 + j]);
  }
}

// One round whose permutation swaps groups of 2^K bits in the odd words.
template <int K>
constexpr void slMutateExtend(State& h, int r) {
  SboxAndLinear(h, r);
  for (int i = 2; i < 16; i += 4) {
    h[i] = SwapBits<K>(h[i]);
    h[i + 1] = SwapBits<K>(h[i + 1]);
  }
}

// The seventh round of each group: its permutation swaps the two 64-bit
// halves of the odd words.
constexpr void slMutateBasic(State& h, int r) {
  SboxAndLinear(h, r);
  for (int i = 2; i < 16; i += 4) std::swap(h[i], h[i + 1]);
}

constexpr void E8Impl(State& h) {
  for (int r = 0; r < 42; r += 7) {
    slMutateExtend<0>(h, r);
    slMutateExtend<1>(h, r + 1);
    slMutateExtend<2>(h, r + 2);
    slMutateExtend<3>(h, r + 3);
    slMutateExtend<4>(h, r + 4);
    slMutateExtend<5>(h, r + 5);
    slMutateBasic(h, r + 6);
  }
}

// F8: the block enters the first half of the state before E8 and the second
// half after it.
template <class Load>
constexpr void Compress(State& h, Load load) {
  for (int i = 0; i < 8; ++i) h[i] ^= load(i);
  E8Impl(h);
  for (int i = 0; i < 8; ++i) h[8 + i] ^= load(i);
}

inline void CompressBytes(State& h, const uint8_t* p) {
  Compress(h, [p](int i) { return base::LoadLE64(p + 8 * i); });
}

// H(0): the state whose first two bytes are the output length 512 (big-endian),
// compressed with an all-zero block.
constexpr State MakeIV() {
  State h{};
  h[0] = 0x0002;  // bytes 02 00
  Compress(h, [](int) { return uint64_t{0}; });
  return h;
}

constexpr State kIV = MakeIV();
static_assert(kIV[0] == 0x17aa003e964bd16f);  // bytes 6f d1 4b 96 3e 00 aa 17

}  // namespace

void E8(State& h) { E8Impl(h); }

void Digest::Reset() {
  blocks_ = 0;
  h_ = kIV;
  buf_.Reset();
}

size_t Digest::Write(std::span<const uint8_t> data) {
  buf_.Write(data, [this](const uint8_t* b) {
    CompressBytes(h_, b);
    ++blocks_;
  });
  return data.size();
}

void Digest::Finish(std::span<uint8_t, 64> dst, uint8_t extraValue, uint8_t extraCount) {
  const size_t nx = buf_.Size();
  // The padding: the first padding byte, zeros, and the length in bits as a
  // 128-bit big-endian number, ending the block after the current one (or the
  // current position's own block when nothing is pending).
  std::array<uint8_t, 2 * kBlockSize> pad{};
  const size_t padLen = (nx == 0 && extraCount == 0) ? kBlockSize : 2 * kBlockSize - nx;
  pad[0] = digest::PadByte(extraValue, extraCount);
  const unsigned __int128 bits =
      (static_cast<unsigned __int128>(blocks_) << 9) + 8 * nx + extraCount;
  for (int i = 0; i < 16; ++i) pad[padLen - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  Write(std::span(pad).first(padLen));
  for (int i = 0; i < 8; ++i) base::StoreLE64(dst.data() + 8 * i, h_[8 + i]);
  Reset();
}

base::Status Digest::Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount) {
  if (auto st = digest::CheckClose("JHash", dst, extraCount); !st) return st;
  Finish(dst.first<64>(), extraValue, extraCount);
  return base::Ok();
}

void Digest::Close64(std::span<uint8_t, 64> dst) { Finish(dst, 0, 0); }

}  // namespace quarlex::pow::x11::jh
