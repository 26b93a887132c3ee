#include "pow/blake2b/blake2b.h"

#include <algorithm>
#include <cstring>

namespace quarlex::pow::blake2b {
namespace {

constexpr uint64_t kIV[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                             0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr uint8_t kSigma[12][16] = {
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
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void Compress(uint64_t h[8], const uint64_t m[16], uint64_t t0, uint64_t t1, bool last) {
  uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIV[i];
  }
  v[12] ^= t0;
  v[13] ^= t1;
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = Rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = Rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 63);
  };
  for (int r = 0; r < 12; ++r) {
    const uint8_t* s = kSigma[r];
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

Blake2b::Blake2b(size_t outLen, std::span<const uint8_t> key, std::span<const uint8_t> salt,
                 std::span<const uint8_t> personal)
    : outLen_(outLen) {
  uint8_t param[64] = {};
  param[0] = static_cast<uint8_t>(outLen);
  param[1] = static_cast<uint8_t>(key.size());
  param[2] = 1;  // fanout
  param[3] = 1;  // depth
  if (salt.size() == 16) std::memcpy(param + 32, salt.data(), 16);
  if (personal.size() == 16) std::memcpy(param + 48, personal.data(), 16);
  for (int i = 0; i < 8; ++i) h_[i] = kIV[i] ^ Load64(param + 8 * i);
  if (!key.empty()) {
    uint8_t block[128] = {};
    std::memcpy(block, key.data(), std::min<size_t>(key.size(), 64));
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
  t_[0] += bufLen_;
  if (t_[0] < bufLen_) ++t_[1];
  std::memset(buf_ + bufLen_, 0, 128 - bufLen_);
  Compress(buf_, true);
  uint8_t full[64];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) full[8 * i + j] = static_cast<uint8_t>(h_[i] >> (8 * j));
  std::memcpy(out.data(), full, std::min(out.size(), outLen_));
}

void Hash(std::span<const uint8_t> in, std::span<uint8_t> out, std::span<const uint8_t> personal) {
  Blake2b b(out.size(), {}, {}, personal);
  b.Update(in);
  b.Final(out);
}

}  // namespace quarlex::pow::blake2b
