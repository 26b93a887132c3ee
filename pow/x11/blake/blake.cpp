/*
 * Computes the 512-bit BLAKE hash of a message fed in pieces. Write passes full 128-byte blocks to
 * compress together with a running count of message bits, and finish pads the tail, adds the
 * 128-bit length and writes the chaining words big-endian. The chaining value, counter and block
 * buffer belong to one message and are reset together; finish does this itself, so the object can
 * take the next message at once.
 */
#include "pow/x11/blake/blake.h"

#include <bit>
#include <cstring>

#include "internal/base/bytes.h"

namespace quarlex::pow::x11::blake {
namespace {

// SHA-512's initial hash value.
constexpr uint64_t kIV[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// The first 1024 bits of the fraction of pi.
constexpr uint64_t kC[16] = {
    0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL,
    0x452821e638d01377ULL, 0xbe5466cf34e90c6cULL, 0xc0ac29b7c97c50ddULL, 0x3f84d5b5b5470917ULL,
    0x9216d5d98979fb1bULL, 0xd1310ba698dfb5acULL, 0x2ffd72dbd01adfb7ULL, 0xb8e1afed6a267e96ULL,
    0xba7c9045f12c7f99ULL, 0x24a19947b3916cf7ULL, 0x0801f2e2858efc16ULL, 0x636920d871574e69ULL,
};

// Message permutations; rounds 10 to 15 use rows 0 to 5 again.
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline uint64_t loadBE64(const uint8_t* p) { return std::byteswap(base::LoadLE64(p)); }
inline void storeBE64(uint8_t* p, uint64_t v) { base::StoreLE64(p, std::byteswap(v)); }

// One block with the bit counter (t1:t0) it carries.
void compress(uint64_t h[8], const uint8_t block[128], uint64_t t0, uint64_t t1) {
  uint64_t m[16], v[16];
  for (int i = 0; i < 16; i++) m[i] = loadBE64(block + 8 * i);
  for (int i = 0; i < 8; i++) {
    v[i] = h[i];
    v[i + 8] = kC[i];
  }
  v[12] ^= t0;
  v[13] ^= t0;
  v[14] ^= t1;
  v[15] ^= t1;
  // The pair of table entries is used crosswise: each half mixes the message word named by one
  // entry with the constant named by the other. In round 0 with i = 0 that is m[0] ^ kC[1], then
  // m[1] ^ kC[0].
  auto g = [&](int a, int b, int c, int d, const uint8_t* s, int i) {
    v[a] += v[b] + (m[s[2 * i]] ^ kC[s[2 * i + 1]]);
    v[d] = std::rotr(v[d] ^ v[a], 32);
    v[c] += v[d];
    v[b] = std::rotr(v[b] ^ v[c], 25);
    v[a] += v[b] + (m[s[2 * i + 1]] ^ kC[s[2 * i]]);
    v[d] = std::rotr(v[d] ^ v[a], 16);
    v[c] += v[d];
    v[b] = std::rotr(v[b] ^ v[c], 11);
  };
  for (int r = 0; r < 16; r++) {
    const uint8_t* s = kSigma[r % 10];
    g(0, 4, 8, 12, s, 0);
    g(1, 5, 9, 13, s, 1);
    g(2, 6, 10, 14, s, 2);
    g(3, 7, 11, 15, s, 3);
    // The four calls above mix the columns, each on its own four words; these mix the diagonals
    // and need all the column results.
    g(0, 5, 10, 15, s, 4);
    g(1, 6, 11, 12, s, 5);
    g(2, 7, 8, 13, s, 6);
    g(3, 4, 9, 14, s, 7);
  }
  for (int i = 0; i < 8; i++) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

void Digest::Reset() {
  std::memcpy(h_, kIV, sizeof h_);
  t0_ = 0;
  t1_ = 0;
  buf_.Reset();
}

size_t Digest::Write(std::span<const uint8_t> data) {
  buf_.Write(data, [this](const uint8_t* b) {
    // The counter includes the block about to be compressed, so it moves first. A sum below the
    // 1024 just added means t0_ wrapped, which carries into t1_.
    t0_ += 1024;
    if (t0_ < 1024) t1_++;
    compress(h_, b, t0_, t1_);
  });
  return data.size();
}

void Digest::finish(uint8_t* dst, uint8_t extraValue, uint8_t extraCount) {
  const size_t buffered = buf_.Size();
  uint8_t* buf = buf_.Bytes().data();
  const uint64_t bits = buffered * 8 + extraCount;  // message bits of the last block
  uint64_t lenLo = t0_ + bits;
  const uint64_t lenHi = t1_ + (lenLo < bits ? 1 : 0);
  buf_.Pad(digest::PadByte(extraValue, extraCount));
  // The padding bit and the closing 1 bit must fit ahead of the 16 length bytes, which leaves 1024
  // - 128 - 2 = 894 message bits. A tail of 111 bytes and 6 extra bits (888 + 6) still fits; a
  // seventh extra bit takes a second block.
  if (bits > 894) {
    // The length does not fit: this block ends the message bits, a block of
    // padding alone follows with counter zero.
    compress(h_, buf, lenLo, lenHi);
    std::memset(buf, 0, 128);
    buf[111] = 0x01;
    storeBE64(buf + 112, lenHi);
    storeBE64(buf + 120, lenLo);
    compress(h_, buf, 0, 0);
  } else {
    // OR, not assignment: after a tail of 111 bytes this byte also holds the padding bit.
    buf[111] |= 0x01;
    storeBE64(buf + 112, lenHi);
    storeBE64(buf + 120, lenLo);
    // A block without message bits (the message ended on a block boundary)
    // is compressed with counter zero.
    if (bits == 0) {
      compress(h_, buf, 0, 0);
    } else {
      compress(h_, buf, lenLo, lenHi);
    }
  }
  for (int i = 0; i < 8; i++) storeBE64(dst + 8 * i, h_[i]);
  Reset();
}

base::Status Digest::Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount) {
  // Checked before finish changes any state, so a refused call leaves the message intact.
  if (auto st = digest::CheckClose("Blake", dst, extraCount); !st) return st;
  finish(dst.data(), extraValue, extraCount);
  return base::Ok();
}

void Digest::Close64(std::span<uint8_t, 64> dst) { finish(dst.data(), 0, 0); }

}  // namespace quarlex::pow::x11::blake
