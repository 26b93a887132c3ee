/*
 * Computes the 512-bit Blue Midnight Wish hash of a message fed in pieces. Write counts the bits
 * and folds each 128-byte block into a chaining value of sixteen 64-bit words; finish pads,
 * appends the 64-bit length and runs compress once more with the roles changed, the chaining value
 * now being the message. Only the upper eight words of that last result are the digest. Words are
 * read and written little-endian, and finish resets the object for the next message.
 */
#include "pow/x11/bmw/bmw.h"

#include <bit>
#include <cstring>

#include "internal/base/bytes.h"

namespace quarlex::pow::x11::bmw {
namespace {

// Word i of the initial value holds the bytes 0x80 + 8i (most significant) to
// 0x87 + 8i.
constexpr uint64_t ivWord(int i) {
  uint64_t w = 0;
  for (int b = 0; b < 8; b++) w = (w << 8) | static_cast<uint64_t>(0x80 + 8 * i + b);
  return w;
}
static_assert(ivWord(0) == 0x8081828384858687ULL && ivWord(15) == 0xf8f9fafbfcfdfeffULL);

inline uint64_t s0(uint64_t x) { return (x >> 1) ^ (x << 3) ^ std::rotl(x, 4) ^ std::rotl(x, 37); }
inline uint64_t s1(uint64_t x) { return (x >> 1) ^ (x << 2) ^ std::rotl(x, 13) ^ std::rotl(x, 43); }
inline uint64_t s2(uint64_t x) { return (x >> 2) ^ (x << 1) ^ std::rotl(x, 19) ^ std::rotl(x, 53); }
inline uint64_t s3(uint64_t x) { return (x >> 2) ^ (x << 2) ^ std::rotl(x, 28) ^ std::rotl(x, 59); }
inline uint64_t s4(uint64_t x) { return (x >> 1) ^ x; }
inline uint64_t s5(uint64_t x) { return (x >> 2) ^ x; }

// The AddElement term of expanded word j (16 to 31).
inline uint64_t addEltBits(const uint64_t m[16], const uint64_t h[16], int j) {
  // Indices wrap modulo 16, and each rotation follows the wrapped index of its message word, not
  // j, so the amounts run from 1 to 16. For j = 29, i is 13: m[13] is rotated by 14, m[0] by 1 and
  // m[7] by 8, and the sum is XORed with h[4].
  const int i = j - 16;
  const int a = i, b = (i + 3) & 15, c = (i + 10) & 15;
  return (std::rotl(m[a], a + 1) + std::rotl(m[b], b + 1) - std::rotl(m[c], c + 1) +
          static_cast<uint64_t>(j) * 0x0555555555555555ULL) ^
         h[(i + 7) & 15];
}

// expand1: every earlier word through s0..s3.
inline uint64_t expandOne(const uint64_t q[32], const uint64_t m[16], const uint64_t h[16], int j) {
  // Reads the sixteen words just before q[j], so the expanded words must be computed in ascending
  // order of j.
  return s1(q[j - 16]) + s2(q[j - 15]) + s3(q[j - 14]) + s0(q[j - 13]) + s1(q[j - 12]) +
         s2(q[j - 11]) + s3(q[j - 10]) + s0(q[j - 9]) + s1(q[j - 8]) + s2(q[j - 7]) + s3(q[j - 6]) +
         s0(q[j - 5]) + s1(q[j - 4]) + s2(q[j - 3]) + s3(q[j - 2]) + s0(q[j - 1]) +
         addEltBits(m, h, j);
}

// expand2: the cheaper rotations r1..r7 and s4, s5.
inline uint64_t expandTwo(const uint64_t q[32], const uint64_t m[16], const uint64_t h[16], int j) {
  // Words at even distances from 16 down to 4 enter unchanged and those at odd distances from 15
  // down to 3 are rotated; just the two newest go through a shift function.
  return q[j - 16] + std::rotl(q[j - 15], 5) + q[j - 14] + std::rotl(q[j - 13], 11) + q[j - 12] +
         std::rotl(q[j - 11], 27) + q[j - 10] + std::rotl(q[j - 9], 32) + q[j - 8] +
         std::rotl(q[j - 7], 37) + q[j - 6] + std::rotl(q[j - 5], 43) + q[j - 4] +
         std::rotl(q[j - 3], 53) + s4(q[j - 2]) + s5(q[j - 1]) + addEltBits(m, h, j);
}

// The compression function f(M, H): h is replaced by the new chaining value.
void compress(uint64_t h[16], const uint64_t m[16]) {
  // h and m must be different arrays, because h is overwritten below while words of m are still
  // being read.
  uint64_t x[16];
  for (int i = 0; i < 16; i++) x[i] = m[i] ^ h[i];
  uint64_t q[32];
  // Each of the first sixteen words adds the chaining word one place further on, wrapping at the
  // end: q[0] takes h[1] and q[15] takes h[0].
  q[0] = s0(x[5] - x[7] + x[10] + x[13] + x[14]) + h[1];
  q[1] = s1(x[6] - x[8] + x[11] + x[14] - x[15]) + h[2];
  q[2] = s2(x[0] + x[7] + x[9] - x[12] + x[15]) + h[3];
  q[3] = s3(x[0] - x[1] + x[8] - x[10] + x[13]) + h[4];
  q[4] = s4(x[1] + x[2] + x[9] - x[11] - x[14]) + h[5];
  q[5] = s0(x[3] - x[2] + x[10] - x[12] + x[15]) + h[6];
  q[6] = s1(x[4] - x[0] - x[3] - x[11] + x[13]) + h[7];
  q[7] = s2(x[1] - x[4] - x[5] - x[12] - x[14]) + h[8];
  q[8] = s3(x[2] - x[5] - x[6] + x[13] - x[15]) + h[9];
  q[9] = s4(x[0] - x[3] + x[6] - x[7] + x[14]) + h[10];
  q[10] = s0(x[8] - x[1] - x[4] - x[7] + x[15]) + h[11];
  q[11] = s1(x[8] - x[0] - x[2] - x[5] + x[9]) + h[12];
  q[12] = s2(x[1] + x[3] - x[6] - x[9] + x[10]) + h[13];
  q[13] = s3(x[2] + x[4] + x[7] + x[10] + x[11]) + h[14];
  q[14] = s4(x[3] - x[5] + x[8] - x[11] - x[12]) + h[15];
  q[15] = s0(x[12] - x[4] - x[6] - x[9] + x[13]) + h[0];
  // Two words use the costly expansion and the remaining fourteen the cheap one. Both still need
  // the old h, so no word of h may change before q is complete.
  q[16] = expandOne(q, m, h, 16);
  q[17] = expandOne(q, m, h, 17);
  for (int j = 18; j < 32; j++) q[j] = expandTwo(q, m, h, j);

  const uint64_t xl = q[16] ^ q[17] ^ q[18] ^ q[19] ^ q[20] ^ q[21] ^ q[22] ^ q[23];
  const uint64_t xh = xl ^ q[24] ^ q[25] ^ q[26] ^ q[27] ^ q[28] ^ q[29] ^ q[30] ^ q[31];
  h[0] = ((xh << 5) ^ (q[16] >> 5) ^ m[0]) + (xl ^ q[24] ^ q[0]);
  h[1] = ((xh >> 7) ^ (q[17] << 8) ^ m[1]) + (xl ^ q[25] ^ q[1]);
  h[2] = ((xh >> 5) ^ (q[18] << 5) ^ m[2]) + (xl ^ q[26] ^ q[2]);
  h[3] = ((xh >> 1) ^ (q[19] << 5) ^ m[3]) + (xl ^ q[27] ^ q[3]);
  h[4] = ((xh >> 3) ^ q[20] ^ m[4]) + (xl ^ q[28] ^ q[4]);
  h[5] = ((xh << 6) ^ (q[21] >> 6) ^ m[5]) + (xl ^ q[29] ^ q[5]);
  h[6] = ((xh >> 4) ^ (q[22] << 6) ^ m[6]) + (xl ^ q[30] ^ q[6]);
  h[7] = ((xh >> 11) ^ (q[23] << 2) ^ m[7]) + (xl ^ q[31] ^ q[7]);
  // The upper half uses the new h[0] to h[7], so it must follow the eight lines above. h[8] to
  // h[11] take h[4] to h[7], h[12] to h[15] take h[0] to h[3], and the rotation grows from 9 to
  // 16.
  h[8] = std::rotl(h[4], 9) + (xh ^ q[24] ^ m[8]) + ((xl << 8) ^ q[23] ^ q[8]);
  h[9] = std::rotl(h[5], 10) + (xh ^ q[25] ^ m[9]) + ((xl >> 6) ^ q[16] ^ q[9]);
  h[10] = std::rotl(h[6], 11) + (xh ^ q[26] ^ m[10]) + ((xl << 6) ^ q[17] ^ q[10]);
  h[11] = std::rotl(h[7], 12) + (xh ^ q[27] ^ m[11]) + ((xl << 4) ^ q[18] ^ q[11]);
  h[12] = std::rotl(h[0], 13) + (xh ^ q[28] ^ m[12]) + ((xl >> 3) ^ q[19] ^ q[12]);
  h[13] = std::rotl(h[1], 14) + (xh ^ q[29] ^ m[13]) + ((xl >> 4) ^ q[20] ^ q[13]);
  h[14] = std::rotl(h[2], 15) + (xh ^ q[30] ^ m[14]) + ((xl >> 7) ^ q[21] ^ q[14]);
  h[15] = std::rotl(h[3], 16) + (xh ^ q[31] ^ m[15]) + ((xl >> 2) ^ q[22] ^ q[15]);
}

void compressBlock(uint64_t h[16], const uint8_t block[128]) {
  uint64_t m[16];
  for (int i = 0; i < 16; i++) m[i] = base::LoadLE64(block + 8 * i);
  compress(h, m);
}

}  // namespace

void Digest::Reset() {
  bitCount_ = 0;
  for (int i = 0; i < 16; i++) h_[i] = ivWord(i);
  buf_.Reset();
}

size_t Digest::Write(std::span<const uint8_t> data) {
  // Counts the bits on arrival, buffered ones included, so finish has just the extra bits to add.
  // The count is kept modulo 2^64.
  bitCount_ += static_cast<uint64_t>(data.size()) << 3;
  buf_.Write(data, [this](const uint8_t* b) { compressBlock(h_, b); });
  return data.size();
}

void Digest::finish(uint8_t* dst, uint8_t extraValue, uint8_t extraCount) {
  const size_t buffered = buf_.Size();
  uint8_t* buf = buf_.Bytes().data();
  buf_.Pad(digest::PadByte(extraValue, extraCount));
  // The length fills bytes 120 to 127 and the padding takes one byte, which also carries the extra
  // bits, so extraCount plays no part here. A tail of 119 bytes gives 120 and fits; one of 120
  // gives 121, so this block goes out without a length and a cleared one follows.
  if (buffered + 1 > 120) {
    compressBlock(h_, buf);
    std::memset(buf, 0, 128);
  }
  base::StoreLE64(buf + 120, bitCount_ + extraCount);
  compressBlock(h_, buf);

  // Final compression: the chaining value as the message, under the constant
  // chaining value 0xaaaaaaaaaaaaaaa0 + i.
  uint64_t fin[16];
  for (int i = 0; i < 16; i++) fin[i] = 0xaaaaaaaaaaaaaaa0ULL + static_cast<uint64_t>(i);
  // The result lands in fin; h_ is just read here, as the message.
  compress(fin, h_);
  for (int i = 0; i < 8; i++) base::StoreLE64(dst + 8 * i, fin[8 + i]);
  Reset();
}

base::Status Digest::Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount) {
  if (auto st = digest::CheckClose("Bmw", dst, extraCount); !st) return st;
  finish(dst.data(), extraValue, extraCount);
  return base::Ok();
}

// The span type fixes the length at 64 and there are no extra bits, so the checks of Close are not
// needed.
void Digest::Close64(std::span<uint8_t, 64> dst) { finish(dst.data(), 0, 0); }

}  // namespace quarlex::pow::x11::bmw
