/*
 * Performs single AES rounds by table lookup and selects between that implementation and the
 * AES-NI one. The S-box and the round tables are computed at compile time from field arithmetic,
 * so they are ready before any static constructor runs. A 16-byte state is loaded as four
 * little-endian column words, passed through enc or dec, and stored back in the same byte order.
 * softOps hands these rounds to the shared generator template, and bestAes makes the run-time
 * choice once for the whole process.
 */
#include "pow/randomx/aes.h"

#include <array>
#include <cstring>

#include "internal/base/bytes.h"
#include "pow/randomx/aes_generators.h"

namespace quarlex::pow::randomx {

// These arrays are visible to other source files only because aes.h declares them extern; a const
// array at namespace scope would otherwise be local to this one.
const uint8_t kAesGen1RKeys[4][16] = {
    {0x53, 0xa5, 0xac, 0x6d, 0x09, 0x66, 0x71, 0x62, 0x2b, 0x55, 0xb5, 0xdb, 0x17, 0x49, 0xf4,
     0xb4},
    {0x07, 0xaf, 0x7c, 0x6d, 0x0d, 0x71, 0x6a, 0x84, 0x78, 0xd3, 0x25, 0x17, 0x4e, 0xdc, 0xa1,
     0x0d},
    {0xf1, 0x62, 0x12, 0x3f, 0xc6, 0x7e, 0x94, 0x9f, 0x4f, 0x79, 0xc0, 0xf4, 0x45, 0xe3, 0x20,
     0x3e},
    {0x35, 0x81, 0xef, 0x6a, 0x7c, 0x31, 0xba, 0xb1, 0x88, 0x4c, 0x31, 0x16, 0x54, 0x91, 0x16,
     0x49},
};

const uint8_t kAesGen4RKeys[8][16] = {
    {0xdd, 0xaa, 0x21, 0x64, 0xdb, 0x3d, 0x83, 0xd1, 0x2b, 0x6d, 0x54, 0x2f, 0x3f, 0xd2, 0xe5,
     0x99},
    {0x50, 0x34, 0x0e, 0xb2, 0x55, 0x3f, 0x91, 0xb6, 0x53, 0x9d, 0xf7, 0x06, 0xe5, 0xcd, 0xdf,
     0xa5},
    {0x04, 0xd9, 0x3e, 0x5c, 0xaf, 0x7b, 0x5e, 0x51, 0x9f, 0x67, 0xa4, 0x0a, 0xbf, 0x02, 0x1c,
     0x17},
    {0x63, 0x37, 0x62, 0x85, 0x08, 0x5d, 0x8f, 0xe7, 0x85, 0x37, 0x67, 0xcd, 0x91, 0xd2, 0xde,
     0xd8},
    {0x73, 0x6f, 0x82, 0xb5, 0xa6, 0xa7, 0xd6, 0xe3, 0x6d, 0x8b, 0x51, 0x3d, 0xb4, 0xff, 0x9e,
     0x22},
    {0xf3, 0x6b, 0x56, 0xc7, 0xd9, 0xb3, 0x10, 0x9c, 0x4e, 0x4d, 0x02, 0xe9, 0xd2, 0xb7, 0x72,
     0xb2},
    {0xe7, 0xc9, 0x73, 0xf2, 0x8b, 0xa3, 0x65, 0xf7, 0x0a, 0x66, 0xa9, 0x2b, 0xa7, 0xef, 0x3b,
     0xf6},
    {0x09, 0xd6, 0x7c, 0x7a, 0xde, 0x39, 0x58, 0x91, 0xfd, 0xd1, 0x06, 0x0c, 0x2d, 0x76, 0xb0,
     0xc0},
};

const uint8_t kAesHashState[4][16] = {
    {0x0d, 0x2c, 0xb5, 0x92, 0xde, 0x56, 0xa8, 0x9f, 0x47, 0xdb, 0x82, 0xcc, 0xad, 0x3a, 0x98,
     0xd7},
    {0x6e, 0x99, 0x8d, 0x33, 0x98, 0xb7, 0xc7, 0x15, 0x5a, 0x12, 0x9e, 0xf5, 0x57, 0x80, 0xe7,
     0xac},
    {0x17, 0x00, 0x77, 0x6a, 0xd0, 0xc7, 0x62, 0xae, 0x6b, 0x50, 0x79, 0x50, 0xe4, 0x7c, 0xa0,
     0xe8},
    {0x0c, 0x24, 0x0a, 0x63, 0x8d, 0x82, 0xad, 0x07, 0x05, 0x00, 0xa1, 0x79, 0x48, 0x49, 0x99,
     0x7e},
};

const uint8_t kAesHashXKeys[2][16] = {
    {0x89, 0x83, 0xfa, 0xf6, 0x9f, 0x94, 0x24, 0x8b, 0xbf, 0x56, 0xdc, 0x90, 0x01, 0x02, 0x89,
     0x06},
    {0xd1, 0x63, 0xb2, 0x61, 0x3c, 0xe0, 0xf4, 0x51, 0xc6, 0x43, 0x10, 0xee, 0x9b, 0xf9, 0x18,
     0xed},
};

namespace {

// Multiplies by 2 in the AES field: when the top bit is shifted out, 0x1b is XORed in to reduce
// the result. So 0x57 gives 0xae, and 0xae gives 0x47.
constexpr uint8_t xtime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication, with XOR as addition. For 0x57 times 3 it combines 0x57 and 0xae
// into 0xf9.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

// The AES S-box from its definition: the inverse in GF(2^8) followed by the
// affine map.
constexpr std::array<uint8_t, 256> makeSbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    // Finds the inverse by trying each candidate. Zero has none and keeps inv = 0, which makes its
    // S-box entry 0x63.
    for (int y = 1; y < 256 && x != 0; ++y) {
      if (gmul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
        inv = static_cast<uint8_t>(y);
        break;
      }
    }
    uint8_t v = inv;
    uint8_t r = v;
    // XORs the inverse with its rotations by 1 to 4 bits. For x = 1 that gives 0x01 ^ 0x02 ^ 0x04
    // ^ 0x08 ^ 0x10 = 0x1f, and 0x1f ^ 0x63 = 0x7c.
    for (int i = 0; i < 4; ++i) {
      v = static_cast<uint8_t>((v << 1) | (v >> 7));
      r ^= v;
    }
    s[x] = static_cast<uint8_t>(r ^ 0x63);
  }
  return s;
}

struct tables {
  uint32_t enc[4][256];
  uint32_t dec[4][256];
};

// Round tables over little-endian column words (row r in bits 8r..8r+7):
// enc[k][x] is the MixColumns column of S(x) in row k; dec likewise with the
// inverse S-box and InvMixColumns.
constexpr tables makeTables() {
  tables t{};
  const auto sbox = makeSbox();
  std::array<uint8_t, 256> inv{};
  // The S-box is a permutation of 0..255, so this fills every entry of its inverse.
  for (int x = 0; x < 256; ++x) inv[sbox[x]] = static_cast<uint8_t>(x);
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = sbox[x];
    // For x = 0, s is 0x63, its double 0xc6 and its triple 0xa5, so e is 0xa56363c6.
    const uint32_t e = static_cast<uint32_t>(gmul(s, 2)) | (static_cast<uint32_t>(s) << 8) |
                       (static_cast<uint32_t>(s) << 16) | (static_cast<uint32_t>(gmul(s, 3)) << 24);
    const uint8_t is = inv[x];
    const uint32_t d =
        static_cast<uint32_t>(gmul(is, 14)) | (static_cast<uint32_t>(gmul(is, 9)) << 8) |
        (static_cast<uint32_t>(gmul(is, 13)) << 16) | (static_cast<uint32_t>(gmul(is, 11)) << 24);
    for (int k = 0; k < 4; ++k) {
      // Rotating by 8k bits turns the row 0 column into the one for row k. k = 0 is handled apart
      // because a 32-bit shift of a 32-bit word is undefined.
      t.enc[k][x] = k == 0 ? e : (e << (8 * k)) | (e >> (32 - 8 * k));
      t.dec[k][x] = k == 0 ? d : (d << (8 * k)) | (d >> (32 - 8 * k));
    }
  }
  return t;
}

constexpr tables kTables = makeTables();

// w[c] is column c of the state, with row r in bits 8r to 8r + 7, the layout that the tables
// expect.
struct lane {
  uint32_t w[4];
};

inline lane load(const uint8_t* p) {
  lane l;
  for (int i = 0; i < 4; ++i) l.w[i] = base::LoadLE32(p + 4 * i);
  return l;
}

inline void store(uint8_t* p, const lane& l) {
  for (int i = 0; i < 4; ++i) base::StoreLE32(p + 4 * i, l.w[i]);
}

inline uint32_t b(uint32_t w, int k) { return (w >> (8 * k)) & 0xFF; }

inline lane enc(const lane& s, const lane& k) {
  const auto& T = kTables.enc;
  lane o;
  for (int c = 0; c < 4; ++c) {
    // Row r is taken from column c + r, which is the ShiftRows step; column 3 thus reads columns
    // 3, 0, 1 and 2. The result goes to a separate lane because every output column needs all four
    // old ones.
    o.w[c] = T[0][b(s.w[c], 0)] ^ T[1][b(s.w[(c + 1) & 3], 1)] ^ T[2][b(s.w[(c + 2) & 3], 2)] ^
             T[3][b(s.w[(c + 3) & 3], 3)] ^ k.w[c];
  }
  return o;
}

inline lane dec(const lane& s, const lane& k) {
  const auto& T = kTables.dec;
  lane o;
  for (int c = 0; c < 4; ++c) {
    // Here row r comes from column c - r, written as c + 3 for row 1. The key is XORed in last, as
    // in enc, so dec does not undo enc under the same key.
    o.w[c] = T[0][b(s.w[c], 0)] ^ T[1][b(s.w[(c + 3) & 3], 1)] ^ T[2][b(s.w[(c + 2) & 3], 2)] ^
             T[3][b(s.w[(c + 1) & 3], 3)] ^ k.w[c];
  }
  return o;
}

// The table rounds as the generators' lane operations.
struct softOps {
  using lane = randomx::lane;
  // The randomx:: prefix is needed in these wrappers: a bare load would name the member itself and
  // recurse without end.
  static lane load(const uint8_t* p) { return randomx::load(p); }
  static void store(uint8_t* p, const lane& l) { randomx::store(p, l); }
  static lane enc(const lane& s, const lane& k) { return randomx::enc(s, k); }
  static lane dec(const lane& s, const lane& k) { return randomx::dec(s, k); }
};

constexpr aesImpl kSoft = internal::makeAesImpl<softOps>();

}  // namespace

const aesImpl& softAes() { return kSoft; }

const aesImpl* hardAes() {
  // The CPU is queried once, on the first call; later calls reuse the answer.
  static const bool has = [] {
    __builtin_cpu_init();  // safe even when first called from a static constructor
    return __builtin_cpu_supports("aes") != 0;
  }();
  return has ? &internal::niAes() : nullptr;
}

const aesImpl& bestAes() {
  // Bound on the first call, so every later caller gets the same implementation.
  static const aesImpl& best = hardAes() != nullptr ? *hardAes() : softAes();
  return best;
}

// State and key are both loaded before the store, so updating the state in place is fine even if
// the two overlap.
void aesEnc(uint8_t state[16], const uint8_t key[16]) { store(state, enc(load(state), load(key))); }

void aesDec(uint8_t state[16], const uint8_t key[16]) { store(state, dec(load(state), load(key))); }

}  // namespace quarlex::pow::randomx
