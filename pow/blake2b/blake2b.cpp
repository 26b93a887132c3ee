/*
 * Computes BLAKE2b digests over input that arrives in pieces of any length. The constructor folds
 * the digest length, key, salt and personalisation into the chaining state; Update gathers bytes
 * into 128-byte blocks and compresses a block once more data follows it; Final counts and pads the
 * rest and compresses it as the last block. Hash runs these steps for a single input. The member
 * Compress loads a block into words for the free Compress, which also serves callers that hold a
 * raw state. Final alters the state, so to get several digests from a common prefix, copy the
 * object first.
 */
#include "pow/blake2b/blake2b.h"

#include <algorithm>
#include <cstring>

namespace quarlex::pow::blake2b {
namespace {

// These words start the chaining state and also fill half of the working vector in each
// compression.
constexpr uint64_t kIV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                             0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Each row lists all sixteen message words once, in the order its round uses them. There are
// twelve rounds, and rows 10 and 11 repeat rows 0 and 1.
constexpr uint8_t kSigma[12][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
                                    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// n must lie in 1..63, since a shift by 64 is undefined; the rounds use 32, 24, 16 and 63.
inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Reads little-endian on any host and at any alignment: p[7] enters first and ends in the top
// byte, so 01 00 .. 00 gives 1.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// G mixes two message words into four state words.
#define QL_B2B_G(a, b, c, d, x, y) \
  do {                             \
    a = a + b + (x);               \
    d = Rotr(d ^ a, 32);           \
    c = c + d;                     \
    b = Rotr(b ^ c, 24);           \
    a = a + b + (y);               \
    d = Rotr(d ^ a, 16);           \
    c = c + d;                     \
    b = Rotr(b ^ c, 63);           \
  } while (0)

// One round with the message schedule of round r; r is a constant at every
// use, so the schedule folds into direct loads.
#define QL_B2B_ROUND(r)                                             \
  do {                                                              \
    QL_B2B_G(v0, v4, v8, v12, m[kSigma[r][0]], m[kSigma[r][1]]);    \
    QL_B2B_G(v1, v5, v9, v13, m[kSigma[r][2]], m[kSigma[r][3]]);    \
    QL_B2B_G(v2, v6, v10, v14, m[kSigma[r][4]], m[kSigma[r][5]]);   \
    QL_B2B_G(v3, v7, v11, v15, m[kSigma[r][6]], m[kSigma[r][7]]);   \
    QL_B2B_G(v0, v5, v10, v15, m[kSigma[r][8]], m[kSigma[r][9]]);   \
    QL_B2B_G(v1, v6, v11, v12, m[kSigma[r][10]], m[kSigma[r][11]]); \
    QL_B2B_G(v2, v7, v8, v13, m[kSigma[r][12]], m[kSigma[r][13]]);  \
    QL_B2B_G(v3, v4, v9, v14, m[kSigma[r][14]], m[kSigma[r][15]]);  \
  } while (0)

void Compress(uint64_t h[8], const uint64_t m[16], uint64_t t0, uint64_t t1, bool last) {
  // The working vector lives in sixteen locals so that it stays in registers.
  uint64_t v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3], v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  uint64_t v8 = kIV[0], v9 = kIV[1], v10 = kIV[2], v11 = kIV[3];
  // t0 and t1 are the low and high words of the byte count so far. Inverting the seventh word for
  // the last block keeps it from acting like the same block in mid-message.
  uint64_t v12 = kIV[4] ^ t0, v13 = kIV[5] ^ t1, v14 = last ? ~kIV[6] : kIV[6], v15 = kIV[7];
  QL_B2B_ROUND(0);
  QL_B2B_ROUND(1);
  QL_B2B_ROUND(2);
  QL_B2B_ROUND(3);
  QL_B2B_ROUND(4);
  QL_B2B_ROUND(5);
  QL_B2B_ROUND(6);
  QL_B2B_ROUND(7);
  QL_B2B_ROUND(8);
  QL_B2B_ROUND(9);
  QL_B2B_ROUND(10);
  QL_B2B_ROUND(11);
  // Both halves of the working vector are folded into the old state, so a compression cannot
  // simply be run backwards from its result.
  h[0] ^= v0 ^ v8;
  h[1] ^= v1 ^ v9;
  h[2] ^= v2 ^ v10;
  h[3] ^= v3 ^ v11;
  h[4] ^= v4 ^ v12;
  h[5] ^= v5 ^ v13;
  h[6] ^= v6 ^ v14;
  h[7] ^= v7 ^ v15;
}

#undef QL_B2B_ROUND
#undef QL_B2B_G

Blake2b::Blake2b(size_t outLen, std::span<const uint8_t> key, std::span<const uint8_t> salt,
                 std::span<const uint8_t> personal)
    : outLen_(outLen) {
  // The parameter block is XORed into the initial state. It contains the digest length, so a
  // 32-byte digest is not the start of the 64-byte one.
  uint8_t param[64] = {};
  param[0] = static_cast<uint8_t>(outLen);
  param[1] = static_cast<uint8_t>(key.size());
  param[2] = 1;  // fanout
  param[3] = 1;  // depth
  // An empty salt leaves bytes 32 to 47 zero, which equals passing sixteen zero bytes; the same
  // goes for personal in the last sixteen.
  if (salt.size() == 16) std::memcpy(param + 32, salt.data(), 16);
  if (personal.size() == 16) std::memcpy(param + 48, personal.data(), 16);
  for (int i = 0; i < 8; ++i) h_[i] = kIV[i] ^ Load64(param + 8 * i);
  if (!key.empty()) {
    uint8_t block[128] = {};
    std::memcpy(block, key.data(), std::min<size_t>(key.size(), 64));
    // The zero-padded key is a whole block of its own and counts as 128 input bytes. It stays
    // buffered, so with an empty message it becomes the last block.
    Update(block);
  }
}

void Blake2b::Compress(const uint8_t block[128], bool last) {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load64(block + 8 * i);
  blake2b::Compress(h_, m, t_[0], t_[1], last);
}

void Blake2b::Update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // The last block is compressed in Final, so a full buffer waits for more data.
    if (bufLen_ == 128) {
      t_[0] += 128;
      // A sum below the amount just added means the low word wrapped, so the carry goes to the
      // high word. The count must include this block before it is compressed.
      if (t_[0] < 128) ++t_[1];
      Compress(buf_, false);
      bufLen_ = 0;
    }
    size_t take = std::min(n, 128 - bufLen_);
    std::memcpy(buf_ + bufLen_, p, take);
    bufLen_ += take;
    p += take;
    n -= take;
  }
}

void Blake2b::Final(std::span<uint8_t> out) {
  // Only real bytes are counted, not the zero padding: a 129-byte message ends with a count of
  // 129, an empty one with 0.
  t_[0] += bufLen_;
  if (t_[0] < bufLen_) ++t_[1];
  std::memset(buf_ + bufLen_, 0, 128 - bufLen_);
  Compress(buf_, true);
  uint8_t full[64];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) full[8 * i + j] = static_cast<uint8_t>(h_[i] >> (8 * j));
  // Words are written out little-endian in full first, because outLen_ need not be a multiple of
  // 8.
  std::memcpy(out.data(), full, std::min(out.size(), outLen_));
}

void Hash(std::span<const uint8_t> in, std::span<uint8_t> out, std::span<const uint8_t> personal) {
  // The size of out becomes the digest length and so affects every digest byte, not just how many
  // are written.
  Blake2b b(out.size(), {}, {}, personal);
  b.Update(in);
  b.Final(out);
}

}  // namespace quarlex::pow::blake2b
