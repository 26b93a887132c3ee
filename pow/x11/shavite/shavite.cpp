#include "pow/x11/shavite/shavite.h"

#include "internal/base/bytes.h"
#include "pow/x11/internal/aesr/aesr.h"
#include "pow/x11/shavite/compress.h"

namespace quarlex::pow::x11::shavite {
namespace {

using aesr::Block;

constexpr std::array<uint32_t, 16> kIV = {
    0x72fccdd8, 0x79ca4727, 0x128a077b, 0x40d55aec, 0xd1901a06, 0x430ae307, 0xb29f5cd1, 0xdf07fbfc,
    0x8e45d73d, 0x681ab538, 0xbde86578, 0xdd577e47, 0xe275eade, 0x502d9fcd, 0xb9357178, 0x022a4b9a,
};

constexpr int kRounds = 14;
constexpr int kKeyWords = 32 * kRounds;  // 448

// The message expansion: the 32 message words, then alternately eight keyless
// AES steps (rk[i..i+3] = AES(rk[i-31], rk[i-30], rk[i-29], rk[i-32]) ^
// rk[i-4..i-1]) and 32 linear steps (rk[i] = rk[i-32] ^ rk[i-7]). The counter
// enters four of the AES steps.
inline void Expand(uint32_t* rk, const uint8_t* block, const std::array<uint32_t, 4>& c) {
  for (int i = 0; i < 32; ++i) rk[i] = base::LoadLE32(block + 4 * i);
  int i = 32;
  while (i < kKeyWords) {
    for (int g = 0; g < 8; ++g, i += 4) {
      Block t = aesr::Round32sle(rk[i - 31], rk[i - 30], rk[i - 29], rk[i - 32]);
      for (int k = 0; k < 4; ++k) rk[i + k] = t[k] ^ rk[i - 4 + k];
      if (i == 32) {
        rk[32] ^= c[0], rk[33] ^= c[1], rk[34] ^= c[2], rk[35] ^= ~c[3];
      } else if (i == 164) {
        rk[164] ^= c[3], rk[165] ^= c[2], rk[166] ^= c[1], rk[167] ^= ~c[0];
      } else if (i == 316) {
        rk[316] ^= c[2], rk[317] ^= c[3], rk[318] ^= c[0], rk[319] ^= ~c[1];
      } else if (i == 440) {
        rk[440] ^= c[1], rk[441] ^= c[0], rk[442] ^= c[3], rk[443] ^= ~c[2];
      }
    }
    if (i == kKeyWords) break;
    for (int k = 0; k < 32; ++k, ++i) rk[i] = rk[i - 32] ^ rk[i - 7];
  }
}

// Four keyless AES rounds, each after the XOR of one 128-bit subkey.
inline Block F4(const Block& x, const uint32_t* k) {
  Block y = x;
  for (int r = 0; r < 4; ++r, k += 4)
    y = aesr::Round32sle(y[0] ^ k[0], y[1] ^ k[1], y[2] ^ k[2], y[3] ^ k[3]);
  return y;
}

inline void XorInto(Block& a, const Block& b) {
  for (int k = 0; k < 4; ++k) a[k] ^= b[k];
}

}  // namespace

void Digest::Reset() {
  h_ = kIV;
  count_ = {};
  buf_.Reset();
}

namespace internal {

void CompressTables(std::array<uint32_t, 16>& h, const uint8_t* block,
                    const std::array<uint32_t, 4>& count) {
  uint32_t rk[kKeyWords];
  Expand(rk, block, count);
  // Four lines of 128 bits; each round feeds F4 of lines 1 and 3 into lines 0
  // and 2, then rotates the lines by one.
  Block p[4];
  for (int l = 0; l < 4; ++l) p[l] = {h[4 * l], h[4 * l + 1], h[4 * l + 2], h[4 * l + 3]};
  const uint32_t* k = rk;
  for (int r = 0; r < kRounds; ++r, k += 32) {
    XorInto(p[0], F4(p[1], k));
    XorInto(p[2], F4(p[3], k + 16));
    Block t = p[3];
    p[3] = p[2];
    p[2] = p[1];
    p[1] = p[0];
    p[0] = t;
  }
  for (int l = 0; l < 4; ++l)
    for (int w = 0; w < 4; ++w) h[4 * l + w] ^= p[l][w];
}

}  // namespace internal

void Digest::compress(const uint8_t* block, const std::array<uint32_t, 4>& count) {
  if (aesr::UseHardware()) {
    internal::CompressAesNi(h_, block, count);
  } else {
    internal::CompressTables(h_, block, count);
  }
}

void Digest::AddToCounter(uint32_t v) {
  for (auto& w : count_) {
    w += v;
    if (w >= v) break;  // no carry out of this word
    v = 1;
  }
}

size_t Digest::Write(std::span<const uint8_t> data) {
  buf_.Write(data, [this](const uint8_t* b) {
    AddToCounter(1024);
    compress(b, count_);
  });
  return data.size();
}

void Digest::Finish(std::span<uint8_t, 64> dst, uint8_t extraValue, uint8_t extraCount) {
  const size_t nx = buf_.Size();
  auto& buf = buf_.Bytes();
  // The counter is a multiple of 1024 here, so the tail's bits never carry.
  count_[0] += static_cast<uint32_t>(8 * nx + extraCount);
  const std::array<uint32_t, 4> length = count_;
  std::array<uint32_t, 4> count = count_;
  const bool empty = nx == 0 && extraCount == 0;
  buf_.Pad(digest::PadByte(extraValue, extraCount));
  if (empty) {
    count = {};  // the last block carries no message bits
  } else if (nx >= 110) {
    // No room for the 18 trailing bytes: they go into a block of their own.
    compress(buf.data(), count);
    buf.fill(0);
    count = {};
  }
  for (int w = 0; w < 4; ++w) base::StoreLE32(buf.data() + 110 + 4 * w, length[w]);
  buf[126] = 512 & 0xff;
  buf[127] = 512 >> 8;
  compress(buf.data(), count);
  for (int i = 0; i < 16; ++i) base::StoreLE32(dst.data() + 4 * i, h_[i]);
  Reset();
}

base::Status Digest::Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount) {
  if (auto st = digest::CheckClose("Shavite", dst, extraCount); !st) return st;
  Finish(dst.first<64>(), extraValue, extraCount);
  return base::Ok();
}

void Digest::Close64(std::span<uint8_t, 64> dst) { Finish(dst, 0, 0); }

}  // namespace quarlex::pow::x11::shavite
