#include "pow/groestl/groestl.h"

#include <bit>
#include <cstring>

#include "internal/base/bytes.h"

namespace quarlex::pow::groestl {
namespace {

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t gfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return r;
}

// The AES S-box: the multiplicative inverse followed by the affine map.
constexpr uint8_t sBox(uint8_t x) {
  uint8_t inv = 1;  // x^254, the inverse of x (0 maps to 0)
  for (int i = 0; i < 254; i++) inv = gfMul(inv, x);
  if (x == 0) inv = 0;
  auto rotl8 = [](uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); };
  return static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^
                              0x63);
}

// kT[r][x]: SubBytes and MixBytes of byte x in row r, as a column word. Row 0
// holds S(x) times 2, 7, 5, 3, 5, 4, 3, 2 in bytes 0 to 7; row r is that
// entry rotated towards the more significant bytes by r bytes.
struct Tables {
  uint64_t t[8][256];
};

constexpr Tables makeTables() {
  constexpr uint8_t kCoef[8] = {2, 7, 5, 3, 5, 4, 3, 2};
  Tables tb{};
  for (int x = 0; x < 256; x++) {
    const uint8_t s = sBox(static_cast<uint8_t>(x));
    uint64_t w = 0;
    for (int k = 0; k < 8; k++) w |= static_cast<uint64_t>(gfMul(s, kCoef[k])) << (8 * k);
    for (int r = 0; r < 8; r++) tb.t[r][x] = std::rotl(w, 8 * r);
  }
  return tb;
}

constexpr Tables kTables = makeTables();
static_assert(kTables.t[0][0] == 0xc6a597f4a5f432c6ULL);

// SubBytes, ShiftBytes and MixBytes: output column j takes row i from input
// column j + shift i (mod 16). The shifts are those of P (0, 1, 2, 3, 4, 5,
// 6, 11) or of Q (1, 3, 5, 11, 0, 2, 4, 6).
template <bool IsQ>
inline void mixColumns(const uint64_t in[16], uint64_t out[16]) {
  constexpr int s0 = IsQ ? 1 : 0, s1 = IsQ ? 3 : 1, s2 = IsQ ? 5 : 2, s3 = IsQ ? 11 : 3;
  constexpr int s4 = IsQ ? 0 : 4, s5 = IsQ ? 2 : 5, s6 = IsQ ? 4 : 6, s7 = IsQ ? 6 : 11;
  const auto& t = kTables.t;
#pragma GCC unroll 16
  for (int j = 0; j < 16; j++) {
    out[j] = t[0][in[(j + s0) & 15] & 0xff] ^ t[1][(in[(j + s1) & 15] >> 8) & 0xff] ^
             t[2][(in[(j + s2) & 15] >> 16) & 0xff] ^ t[3][(in[(j + s3) & 15] >> 24) & 0xff] ^
             t[4][(in[(j + s4) & 15] >> 32) & 0xff] ^ t[5][(in[(j + s5) & 15] >> 40) & 0xff] ^
             t[6][(in[(j + s6) & 15] >> 48) & 0xff] ^ t[7][in[(j + s7) & 15] >> 56];
  }
}

inline void permP(uint64_t x[16]) {
  for (int r = 0; r < 14; r++) gRounds(r, x);
}

// h <- P(h ^ m) ^ Q(m) ^ h.
void compress(uint64_t h[16], const uint8_t block[128]) {
  uint64_t g[16], m[16];
  for (int j = 0; j < 16; j++) {
    m[j] = base::LoadLE64(block + 8 * j);
    g[j] = h[j] ^ m[j];
  }
  // P and Q are independent: running their rounds side by side lets the
  // processor overlap the table lookups of both.
  for (int r = 0; r < 14; r++) {
    gRounds(r, g);
    mRounds(r, m);
  }
  for (int j = 0; j < 16; j++) h[j] ^= g[j] ^ m[j];
}

}  // namespace

void gRounds(int r, uint64_t x[16]) {
  uint64_t t[16];
  for (int j = 0; j < 16; j++) t[j] = x[j] ^ static_cast<uint64_t>((j << 4) ^ r);
  mixColumns<false>(t, x);
}

void mRounds(int r, uint64_t x[16]) {
  uint64_t t[16];
  for (int j = 0; j < 16; j++) {
    t[j] = x[j] ^ ~(static_cast<uint64_t>((j << 4) ^ r) << 56);
  }
  mixColumns<true>(t, x);
}

void Digest::Reset() {
  blocks_ = 0;
  std::memset(h_, 0, sizeof h_);
  h_[15] = 0x0002000000000000ULL;  // 512 as a big-endian number in the last 8 bytes
  buf_.Reset();
}

size_t Digest::Write(std::span<const uint8_t> data) {
  buf_.Write(data, [this](const uint8_t* b) {
    compress(h_, b);
    blocks_++;
  });
  return data.size();
}

void Digest::finish(uint8_t* dst, uint8_t extraValue, uint8_t extraCount) {
  const size_t buffered = buf_.Size();
  uint8_t pad[256] = {};
  pad[0] = x11::digest::PadByte(extraValue, extraCount);
  size_t padLen;
  uint64_t count;
  if (buffered <= 119) {
    padLen = 128 - buffered;
    count = blocks_ + 1;
  } else {
    padLen = 256 - buffered;
    count = blocks_ + 2;
  }
  base::StoreLE64(pad + padLen - 8, std::byteswap(count));  // big-endian block count
  Write(std::span(pad, padLen));

  uint64_t x[16];
  std::memcpy(x, h_, sizeof x);
  permP(x);
  for (int j = 8; j < 16; j++) base::StoreLE64(dst + 8 * (j - 8), x[j] ^ h_[j]);
  Reset();
}

base::Status Digest::Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount) {
  if (auto st = x11::digest::CheckClose("Groest", dst, extraCount); !st) return st;
  finish(dst.data(), extraValue, extraCount);
  return base::Ok();
}

void Digest::Close64(std::span<uint8_t, 64> dst) { finish(dst.data(), 0, 0); }

std::array<uint8_t, 32> GroestlcoinHash(std::span<const uint8_t> data) {
  Digest d;
  std::array<uint8_t, 64> buf;
  d.Write(data);
  d.Close64(buf);
  d.Write(buf);
  d.Close64(buf);
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), buf.data(), out.size());
  return out;
}

}  // namespace quarlex::pow::groestl
