#include "pow/x11/echo/echo.h"

#include <algorithm>

#include "internal/base/bytes.h"
#include "pow/x11/echo/compress.h"
#include "pow/x11/internal/aesr/aesr.h"

namespace quarlex::pow::x11::echo {
namespace {

using aesr::Block;
using Counter = std::array<uint32_t, 4>;

constexpr int kRounds = 10;
constexpr Counter kSalt = {};  // ECHO's salt, unused here: zero

inline void Add(Counter& c, uint32_t v) {
  for (auto& w : c) {
    w += v;
    if (w >= v) break;  // no carry out of this word
    v = 1;
  }
}

// Multiplication by 2 in GF(2^8) of the four bytes of a word at once.
inline uint32_t Xtime4(uint32_t x) {
  return ((x & 0x7f7f7f7f) << 1) ^ (((x >> 7) & 0x01010101) * 0x1b);
}

// BIG.MixColumns of one column: AES MixColumns on every byte position of the
// four words.
inline void MixColumn(Block& a, Block& b, Block& c, Block& d) {
  for (int k = 0; k < 4; ++k) {
    const uint32_t w0 = a[k], w1 = b[k], w2 = c[k], w3 = d[k];
    const uint32_t ab = w0 ^ w1, bc = w1 ^ w2, cd = w2 ^ w3;
    const uint32_t abx = Xtime4(ab), bcx = Xtime4(bc), cdx = Xtime4(cd);
    a[k] = abx ^ bc ^ w3;              // 2a + 3b + c + d
    b[k] = bcx ^ cd ^ w0;              // a + 2b + 3c + d
    c[k] = cdx ^ ab ^ w3;              // a + b + 2c + 3d
    d[k] = abx ^ bcx ^ cdx ^ ab ^ w2;  // 3a + b + c + 2d
  }
}

}  // namespace

namespace internal {

void CompressTables(std::array<uint64_t, 16>& v, const uint8_t* block, const Counter& c) {
  Block w[16];
  for (int i = 0; i < 8; ++i)
    w[i] = {static_cast<uint32_t>(v[2 * i]), static_cast<uint32_t>(v[2 * i] >> 32),
            static_cast<uint32_t>(v[2 * i + 1]), static_cast<uint32_t>(v[2 * i + 1] >> 32)};
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) w[8 + i][k] = base::LoadLE32(block + 16 * i + 4 * k);

  Counter key = c;
  for (int r = 0; r < kRounds; ++r) {
    // BIG.SubWords: two AES rounds per word, keyed with the running counter
    // and with the (zero) salt.
    for (auto& x : w) {
      Block y = aesr::Round32ble(x[0], x[1], x[2], x[3], key[0], key[1], key[2], key[3]);
      x = aesr::Round32ble(y[0], y[1], y[2], y[3], kSalt[0], kSalt[1], kSalt[2], kSalt[3]);
      Add(key, 1);
    }
    // BIG.ShiftRows: row j of the 4x4 word matrix (words j, j+4, j+8, j+12)
    // rotates left by j columns.
    std::swap(w[1], w[5]);
    std::swap(w[5], w[9]);
    std::swap(w[9], w[13]);
    std::swap(w[2], w[10]);
    std::swap(w[6], w[14]);
    std::swap(w[3], w[15]);
    std::swap(w[15], w[11]);
    std::swap(w[11], w[7]);
    // BIG.MixColumns.
    for (int col = 0; col < 4; ++col)
      MixColumn(w[4 * col], w[4 * col + 1], w[4 * col + 2], w[4 * col + 3]);
  }

  // Feed-forward: Vi ^= Mi ^ Wi ^ W(i+8).
  for (int i = 0; i < 8; ++i) {
    uint32_t f[4];
    for (int k = 0; k < 4; ++k)
      f[k] = base::LoadLE32(block + 16 * i + 4 * k) ^ w[i][k] ^ w[i + 8][k];
    v[2 * i] ^= f[0] | (uint64_t{f[1]} << 32);
    v[2 * i + 1] ^= f[2] | (uint64_t{f[3]} << 32);
  }
}

}  // namespace internal

namespace {

// One compression, on the processor's AES instructions where it has them.
inline void compress(std::array<uint64_t, 16>& v, const uint8_t* block, const Counter& c) {
  if (aesr::UseHardware()) {
    internal::CompressAesNi(v, block, c);
  } else {
    internal::CompressTables(v, block, c);
  }
}

}  // namespace

void Digest::Reset() {
  for (int i = 0; i < 8; ++i) {
    v_[2 * i] = 512;  // the output length in bits, as a 128-bit number
    v_[2 * i + 1] = 0;
  }
  c_ = {};
  buf_.Reset();
}

size_t Digest::Write(std::span<const uint8_t> data) {
  buf_.Write(data, [this](const uint8_t* b) {
    Add(c_, 1024);
    compress(v_, b, c_);
  });
  return data.size();
}

void Digest::Finish(std::span<uint8_t, 64> dst, uint8_t extraValue, uint8_t extraCount) {
  const size_t nx = buf_.Size();
  auto& buf = buf_.Bytes();
  const uint32_t tailBits = static_cast<uint32_t>(8 * nx + extraCount);
  Add(c_, tailBits);
  const Counter total = c_;
  Counter c = tailBits == 0 ? Counter{} : c_;  // a block without message bits counts 0
  buf_.Pad(digest::PadByte(extraValue, extraCount));
  if (nx + 1 > 110) {
    // No room for the 18 trailing bytes: they go into a block of their own.
    compress(v_, buf.data(), c);
    buf.fill(0);
    c = {};
  }
  buf[110] = 512 & 0xff;
  buf[111] = 512 >> 8;
  for (int k = 0; k < 4; ++k) base::StoreLE32(buf.data() + 112 + 4 * k, total[k]);
  compress(v_, buf.data(), c);
  for (int i = 0; i < 8; ++i) base::StoreLE64(dst.data() + 8 * i, v_[i]);
  Reset();
}

base::Status Digest::Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount) {
  if (auto st = digest::CheckClose("Echo", dst, extraCount); !st) return st;
  Finish(dst.first<64>(), extraValue, extraCount);
  return base::Ok();
}

void Digest::Close64(std::span<uint8_t, 64> dst) { Finish(dst, 0, 0); }

}  // namespace quarlex::pow::x11::echo
