/*
 * Fills the cache memory with Argon2d. The key and the fixed parameters are hashed to a 64-byte
 * seed, the seed is expanded into the first two 1024-byte blocks, and every further block is
 * compressed from the block before it and a reference block picked by that previous block's first
 * word. The order is therefore strictly sequential: no block can be computed until its predecessor
 * is complete. Two compression functions, one portable and one for AVX2, share a signature and
 * must give identical words; the AVX2 one also prefetches the reference block of the following
 * step.
 */
#include "pow/randomx/argon2.h"

#include <immintrin.h>

#include <cstring>

#include "internal/base/bytes.h"
#include "pow/blake2b/blake2b.h"
#include "pow/randomx/blake.h"

namespace quarlex::pow::randomx {
namespace {

// 262144 / 4 = 65536 blocks in each of the four slices of a pass.
constexpr uint32_t kSegmentBlocks = kArgonMemoryBlocks / kArgonSyncPoints;

// n must lie in 1..63: with n = 0 the left shift would be by 64, which is undefined. The callers
// pass 32, 24, 16 and 63.
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Addition with a multiplication mixed in, all modulo 2^64. Only the low 32 bits of each operand
// enter the product, so x = 3, y = 5 gives 8 + 2 * 15 = 38.
inline uint64_t blamka(uint64_t x, uint64_t y) {
  return x + y + 2 * (x & 0xFFFFFFFFu) * (y & 0xFFFFFFFFu);
}

// Each line reads what the line above has just written, so the eight steps cannot be reordered.
// The arguments are references into the block and must name four different words.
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

// Where the next block will be computed, so that its reference block can be
// fetched early: its index depends on the first word of the block being
// computed now, which is final after the first column round.
struct nextBlock {
  // False only for the step after the last block of the last pass, when there is nothing left to
  // fetch.
  bool valid;
  uint32_t pass, slice, index;
  const uint64_t* mem;
};

// next = R ^ P(R) with R = prev ^ ref; with xorInto the result is XORed into
// the old contents of next (passes after the first).
void argonProcessBlockXOR(const uint64_t* prev, const uint64_t* ref, uint64_t* next, bool xorInto,
                          const nextBlock&) {
  // r keeps the input for the final XOR while z is permuted in place. The next-block hint is not
  // used here, since it affects speed and not the result.
  uint64_t r[kArgonBlockWords];
  uint64_t z[kArgonBlockWords];
  for (uint32_t i = 0; i < kArgonBlockWords; ++i) {
    r[i] = prev[i] ^ ref[i];
    z[i] = r[i];
  }
  // The block is an 8x8 matrix of 16-byte cells, or word pairs. This loop mixes each row, which is
  // 16 consecutive words.
  for (int i = 0; i < 8; ++i) {
    uint64_t* v = z + 16 * i;
    QL_BLAMKA_ROUND(v, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  }
  // Now each column: cell i of every row, so the word pairs lie 16 words apart. For i = 1 the
  // round works on words 2, 3, 18, 19, up to 114, 115.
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
  // Number of blocks that may be referenced. The previous block is left out, hence the - 1. Pass 0
  // offers only blocks already written; index 2 of slice 0 gives area 1, so block 0 is the only
  // choice. Calling with index 0 or 1 there would leave no valid area, which is why the fill
  // starts at 2.
  uint64_t area;
  if (pass == 0) {
    area = static_cast<uint64_t>(slice) * kSegmentBlocks + index - 1;
  } else {
    // Later passes offer the three other slices, 196608 blocks, plus what this slice has finished
    // so far.
    area = kArgonMemoryBlocks - kSegmentBlocks + index - 1;
  }
  // Squaring j1 skews the choice towards recent blocks: j1 = 0 gives y = 0 and the newest
  // candidate, while j1 = 2^31 gives x = 2^30 and steps back a quarter of the area. As x is below
  // 2^32, y stays below area and rel cannot go negative.
  const uint64_t x = (static_cast<uint64_t>(j1) * j1) >> 32;
  const uint64_t y = (area * x) >> 32;
  const uint64_t rel = area - 1 - y;
  // After pass 0 the window begins at the oldest data, the slice following the current one, and
  // wraps round the end of memory. For pass 1, slice 1, index 0 and j1 = 0: area = 196607, rel =
  // 196606, start = 131072, and 327678 mod 262144 = 65534, the block just before the previous
  // block 65535.
  const uint64_t start =
      (pass == 0 || slice == kArgonSyncPoints - 1) ? 0 : (slice + 1) * kSegmentBlocks;
  return static_cast<uint32_t>((start + rel) % kArgonMemoryBlocks);
}

// The same compression with AVX2, four 64-bit words per vector; chosen at
// run time when the CPU has AVX2.
#define QL_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The multiply takes the low 32 bits of each 64-bit lane, which replaces the masks of blamka;
// adding p twice supplies the factor 2.
QL_AVX2 __m256i blamka4(__m256i x, __m256i y) {
  const __m256i p = _mm256_mul_epu32(x, y);
  return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(p, p));
}

// Rotating by 32 is a swap of the two 32-bit halves of each lane.
QL_AVX2 __m256i rotr32x4(__m256i x) { return _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)); }

// A rotation by 24 bits moves whole bytes: result byte 0 comes from byte 3. The shuffle works
// within 128-bit halves, so the pattern is given twice.
QL_AVX2 __m256i rotr24x4(__m256i x) {
  const __m256i m = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5,
                                     6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  return _mm256_shuffle_epi8(x, m);
}

// As above by two bytes: result byte 0 comes from byte 2.
QL_AVX2 __m256i rotr16x4(__m256i x) {
  const __m256i m = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4,
                                     5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  return _mm256_shuffle_epi8(x, m);
}

// Right by 63 equals left by 1: x + x shifts left and the old top bit returns as bit 0.
QL_AVX2 __m256i rotr63x4(__m256i x) {
  return _mm256_or_si256(_mm256_add_epi64(x, x), _mm256_srli_epi64(x, 63));
}

// Four independent blamkaG calls at once, one in each 64-bit lane.
QL_AVX2 void blamkaG4(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = blamka4(a, b);
  d = rotr32x4(_mm256_xor_si256(d, a));
  c = blamka4(c, d);
  b = rotr24x4(_mm256_xor_si256(b, c));
  a = blamka4(a, b);
  d = rotr16x4(_mm256_xor_si256(d, a));
  c = blamka4(c, d);
  b = rotr63x4(_mm256_xor_si256(b, c));
}

// One BlaMka round on the 4x4 matrix of words whose rows are a, b, c, d: the
// columns, then the diagonals.
QL_AVX2 void blamkaRound4(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  blamkaG4(a, b, c, d);
  // Rotates rows b, c and d by one, two and three lanes so that each diagonal stands in a column;
  // lane 0 then holds words 0, 5, 10 and 15, as in the scalar round.
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  blamkaG4(a, b, c, d);
  // The opposite rotations put the words back in their places, which the caller's stores rely on.
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// The intrinsic takes the high half first, so the arguments are swapped here to let callers pass
// them in memory order.
QL_AVX2 __m256i load2x128(const uint64_t* lo, const uint64_t* hi) {
  return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(hi),
                             reinterpret_cast<const __m128i*>(lo));
}

QL_AVX2 void store2x128(uint64_t* lo, uint64_t* hi, __m256i v) {
  _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(hi), reinterpret_cast<__m128i*>(lo), v);
}

__attribute__((target("avx2"))) void argonProcessBlockXORAvx2(const uint64_t* prev,
                                                              const uint64_t* ref, uint64_t* next,
                                                              bool xorInto, const nextBlock& nb) {
  // The aligned loads and stores on r and z need this 32-byte alignment; prev, ref and next are
  // accessed unaligned.
  alignas(32) uint64_t r[kArgonBlockWords];
  alignas(32) uint64_t z[kArgonBlockWords];
  for (uint32_t i = 0; i < kArgonBlockWords; i += 4) {
    const __m256i v =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev + i)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ref + i)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(r + i), v);
    _mm256_store_si256(reinterpret_cast<__m256i*>(z + i), v);
  }
  // Rows: words 16i .. 16i + 15.
  for (int i = 0; i < 8; ++i) {
    __m256i* v = reinterpret_cast<__m256i*>(z + 16 * i);
    __m256i a = v[0], b = v[1], c = v[2], d = v[3];
    blamkaRound4(a, b, c, d);
    v[0] = a;
    v[1] = b;
    v[2] = c;
    v[3] = d;
  }
  // Columns: words 2i, 2i + 1, 2i + 16, 2i + 17, ..., 2i + 112, 2i + 113.
  for (int i = 0; i < 8; ++i) {
    uint64_t* w = z + 2 * i;
    __m256i a = load2x128(w, w + 16), b = load2x128(w + 32, w + 48), c = load2x128(w + 64, w + 80),
            d = load2x128(w + 96, w + 112);
    blamkaRound4(a, b, c, d);
    store2x128(w, w + 16, a);
    store2x128(w + 32, w + 48, b);
    store2x128(w + 64, w + 80, c);
    store2x128(w + 96, w + 112, d);
    // Word 0 belongs to the first column alone, so z[0] is already final after i = 0. The old
    // next[0] must be included when it will be XORed in, and it is still intact because next is
    // written only after this loop.
    if (i == 0 && nb.valid) {
      const uint64_t first = r[0] ^ z[0] ^ (xorInto ? next[0] : 0);
      const uint32_t ref =
          argonIndexAlpha(nb.pass, nb.slice, nb.index, static_cast<uint32_t>(first));
      const char* p = reinterpret_cast<const char*>(nb.mem + size_t{ref} * kArgonBlockWords);
      // A block of 1024 bytes spans 16 lines of 64 bytes.
      for (int line = 0; line < 16; ++line) _mm_prefetch(p + 64 * line, _MM_HINT_T0);
    }
  }
  for (uint32_t i = 0; i < kArgonBlockWords; i += 4) {
    __m256i v = _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(r + i)),
                                 _mm256_load_si256(reinterpret_cast<const __m256i*>(z + i)));
    __m256i* out = reinterpret_cast<__m256i*>(next + i);
    if (xorInto) v = _mm256_xor_si256(v, _mm256_loadu_si256(out));
    _mm256_storeu_si256(out, v);
  }
}

#undef QL_AVX2

// Feeds v as four little-endian bytes, the form in which Argon2 hashes its integers.
void le32(blake2b::Blake2b& h, uint32_t v) {
  uint8_t b[4];
  base::StoreLE32(b, v);
  h.Update(b);
}

}  // namespace

// The order of the fields is part of the hash. Variable-length inputs are preceded by their
// length, and the absent secret and associated data still contribute a zero length.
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

void argon2dFill(std::span<const uint8_t> key, uint64_t* mem, argonImpl impl) {
  // The CPU is probed once, on the first call; initialization of a local static is thread-safe.
  static const bool hasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  const auto process =
      (impl == argonImpl::kBest && hasAvx2) ? argonProcessBlockXORAvx2 : argonProcessBlockXOR;
  // 64 bytes of initial hash, then the block number at 64 and the lane number at 68.
  uint8_t seed[72];
  argonInitHash(key, seed);
  uint8_t block[1024];
  // Blocks 0 and 1 come straight from the seed, since compression needs a previous and a reference
  // block.
  for (uint32_t b = 0; b < 2; ++b) {
    base::StoreLE32(seed + 64, b);
    base::StoreLE32(seed + 68, 0);  // lane
    argonBlake2bLong(block, seed);
    uint64_t* dst = mem + static_cast<size_t>(b) * kArgonBlockWords;
    for (uint32_t i = 0; i < kArgonBlockWords; ++i) dst[i] = base::LoadLE64(block + 8 * i);
  }
  for (uint32_t pass = 0; pass < kArgonPasses; ++pass) {
    for (uint32_t slice = 0; slice < kArgonSyncPoints; ++slice) {
      // Skips the two seeded blocks, in the first pass only.
      const uint32_t first = (pass == 0 && slice == 0) ? 2 : 0;
      for (uint32_t index = first; index < kSegmentBlocks; ++index) {
        const uint32_t cur = slice * kSegmentBlocks + index;
        // Block 0 of a later pass follows the last block of the pass before.
        const uint32_t prev = cur == 0 ? kArgonMemoryBlocks - 1 : cur - 1;
        const uint64_t* prevBlock = mem + static_cast<size_t>(prev) * kArgonBlockWords;
        const uint32_t j1 = static_cast<uint32_t>(prevBlock[0]);
        const uint32_t ref = argonIndexAlpha(pass, slice, index, j1);
        // Position of the following step, carried like an odometer: index 65535 of slice 3 in pass
        // 0 becomes index 0, slice 0, pass 1.
        nextBlock nb{true, pass, slice, index + 1, mem};
        if (nb.index == kSegmentBlocks) {
          nb.index = 0;
          if (++nb.slice == kArgonSyncPoints) {
            nb.slice = 0;
            nb.valid = ++nb.pass < kArgonPasses;
          }
        }
        // Pass 0 overwrites, so the initial contents of mem do not matter; later passes XOR into
        // the old block.
        process(prevBlock, mem + static_cast<size_t>(ref) * kArgonBlockWords,
                mem + static_cast<size_t>(cur) * kArgonBlockWords, pass > 0, nb);
      }
    }
  }
}

}  // namespace quarlex::pow::randomx
