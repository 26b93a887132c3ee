#include "pow/randomx/argon2.h"

#include <cstring>

#include "internal/base/bytes.h"
#include "pow/blake2b/blake2b.h"
#include "pow/randomx/blake.h"

namespace quarlex::pow::randomx {
namespace {

constexpr uint32_t kSegmentBlocks = kArgonMemoryBlocks / kArgonSyncPoints;

inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t blamka(uint64_t x, uint64_t y) {
  return x + y + 2 * (x & 0xFFFFFFFFu) * (y & 0xFFFFFFFFu);
}

inline void blamkaG(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
  a = blamka(a, b);
  d = rotr64(d ^ a, 32);
  c = blamka(c, d);
  b = rotr64(b ^ c, 24);
  a = blamka(a, b);
  d = rotr64(d ^ a, 16);
  c = blamka(c, d);
  b = rotr64(b ^ c, 63);
}

// The BlaMka round over 16 words given by their indices in v.
#define QL_BLAMKA_ROUND(v, i0, i1, i2, i3, i4, i5, i6, i7, i8, i9, i10, i11, i12, i13, i14, i15) \
  do {                                                                                           \
    blamkaG(v[i0], v[i4], v[i8], v[i12]);                                                        \
    blamkaG(v[i1], v[i5], v[i9], v[i13]);                                                        \
    blamkaG(v[i2], v[i6], v[i10], v[i14]);                                                       \
    blamkaG(v[i3], v[i7], v[i11], v[i15]);                                                       \
    blamkaG(v[i0], v[i5], v[i10], v[i15]);                                                       \
    blamkaG(v[i1], v[i6], v[i11], v[i12]);                                                       \
    blamkaG(v[i2], v[i7], v[i8], v[i13]);                                                        \
    blamkaG(v[i3], v[i4], v[i9], v[i14]);                                                        \
  } while (0)

// next = R ^ P(R) with R = prev ^ ref; with xorInto the result is XORed into
// the old contents of next (passes after the first).
void argonProcessBlockXOR(const uint64_t* prev, const uint64_t* ref, uint64_t* next, bool xorInto) {
  uint64_t r[kArgonBlockWords];
  uint64_t z[kArgonBlockWords];
  for (uint32_t i = 0; i < kArgonBlockWords; ++i) {
    r[i] = prev[i] ^ ref[i];
    z[i] = r[i];
  }
  for (int i = 0; i < 8; ++i) {
    uint64_t* v = z + 16 * i;
    QL_BLAMKA_ROUND(v, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  }
  for (int i = 0; i < 8; ++i) {
    uint64_t* v = z + 2 * i;
    QL_BLAMKA_ROUND(v, 0, 1, 16, 17, 32, 33, 48, 49, 64, 65, 80, 81, 96, 97, 112, 113);
  }
  if (xorInto) {
    for (uint32_t i = 0; i < kArgonBlockWords; ++i) next[i] ^= r[i] ^ z[i];
  } else {
    for (uint32_t i = 0; i < kArgonBlockWords; ++i) next[i] = r[i] ^ z[i];
  }
}

#undef QL_BLAMKA_ROUND

// Argon2's index mapping for one lane: the reference block for the block at
// index `index` of the given pass and slice, from the pseudo-random J1.
inline uint32_t argonIndexAlpha(uint32_t pass, uint32_t slice, uint32_t index, uint32_t j1) {
  uint64_t area;
  if (pass == 0) {
    area = static_cast<uint64_t>(slice) * kSegmentBlocks + index - 1;
  } else {
    area = kArgonMemoryBlocks - kSegmentBlocks + index - 1;
  }
  const uint64_t x = (static_cast<uint64_t>(j1) * j1) >> 32;
  const uint64_t y = (area * x) >> 32;
  const uint64_t rel = area - 1 - y;
  const uint64_t start =
      (pass == 0 || slice == kArgonSyncPoints - 1) ? 0 : (slice + 1) * kSegmentBlocks;
  return static_cast<uint32_t>((start + rel) % kArgonMemoryBlocks);
}

void le32(blake2b::Blake2b& h, uint32_t v) {
  uint8_t b[4];
  base::StoreLE32(b, v);
  h.Update(b);
}

}  // namespace

void argonInitHash(std::span<const uint8_t> key, uint8_t out[64]) {
  blake2b::Blake2b h(64);
  le32(h, 1);  // lanes
  le32(h, 0);  // tag length
  le32(h, kArgonMemoryBlocks);
  le32(h, kArgonPasses);
  le32(h, 0x13);  // version
  le32(h, 0);     // Argon2d
  le32(h, static_cast<uint32_t>(key.size()));
  h.Update(key);
  le32(h, sizeof kArgonSalt);
  h.Update(kArgonSalt);
  le32(h, 0);  // secret
  le32(h, 0);  // associated data
  h.Final(std::span<uint8_t>(out, 64));
}

void argon2dFill(std::span<const uint8_t> key, uint64_t* mem) {
  uint8_t seed[72];
  argonInitHash(key, seed);
  uint8_t block[1024];
  for (uint32_t b = 0; b < 2; ++b) {
    base::StoreLE32(seed + 64, b);
    base::StoreLE32(seed + 68, 0);  // lane
    argonBlake2bLong(block, seed);
    uint64_t* dst = mem + static_cast<size_t>(b) * kArgonBlockWords;
    for (uint32_t i = 0; i < kArgonBlockWords; ++i) dst[i] = base::LoadLE64(block + 8 * i);
  }
  for (uint32_t pass = 0; pass < kArgonPasses; ++pass) {
    for (uint32_t slice = 0; slice < kArgonSyncPoints; ++slice) {
      const uint32_t first = (pass == 0 && slice == 0) ? 2 : 0;
      for (uint32_t index = first; index < kSegmentBlocks; ++index) {
        const uint32_t cur = slice * kSegmentBlocks + index;
        const uint32_t prev = cur == 0 ? kArgonMemoryBlocks - 1 : cur - 1;
        const uint64_t* prevBlock = mem + static_cast<size_t>(prev) * kArgonBlockWords;
        const uint32_t j1 = static_cast<uint32_t>(prevBlock[0]);
        const uint32_t ref = argonIndexAlpha(pass, slice, index, j1);
        argonProcessBlockXOR(prevBlock, mem + static_cast<size_t>(ref) * kArgonBlockWords,
                             mem + static_cast<size_t>(cur) * kArgonBlockWords, pass > 0);
      }
    }
  }
}

}  // namespace quarlex::pow::randomx
