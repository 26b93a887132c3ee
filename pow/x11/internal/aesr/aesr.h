#pragma once
// One AES encryption round (SubBytes, ShiftRows, MixColumns), table-driven,
// shared by ECHO and SHAvite-3. The 128-bit state is four 32-bit column words;
// byte k of a word (k = 0 least significant) is row k of its column, so the
// state's 16 bytes in memory order are the AES input bytes in standard order:
// the same bytes the processor's AESENC instruction takes, which ECHO and
// SHAvite-3 use instead when the processor has it (UseHardware below).

#include <array>
#include <atomic>
#include <cstdint>

namespace quarlex::pow::x11::aesr {

namespace detail {

constexpr uint8_t Xtime(uint8_t a) {
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

// The AES S-box: multiplicative inverse in GF(2^8) modulo x^8+x^4+x^3+x+1
// followed by the affine map of FIPS-197.
constexpr std::array<uint8_t, 256> MakeSbox() {
  // Powers of the generator 3 give the log and antilog tables.
  std::array<uint8_t, 256> exp{}, log{};
  uint8_t p = 1;
  for (int i = 0; i < 255; ++i) {
    exp[i] = p;
    log[p] = static_cast<uint8_t>(i);
    p = static_cast<uint8_t>(p ^ Xtime(p));
  }
  std::array<uint8_t, 256> s{};
  for (int a = 0; a < 256; ++a) {
    uint8_t inv = a == 0 ? 0 : exp[(255 - log[a]) % 255];
    uint8_t b = inv;
    for (int r = 1; r <= 4; ++r) b ^= static_cast<uint8_t>((inv << r) | (inv >> (8 - r)));
    s[a] = static_cast<uint8_t>(b ^ 0x63);
  }
  return s;
}

constexpr uint32_t Rotl(uint32_t x, int n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }

// T[j][a] is the MixColumns column of S(a) entering at row j: T0[a] holds
// 2·S(a), S(a), S(a), 3·S(a) from the least significant byte up, and Tj is T0
// rotated left by 8j bits.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeTables() {
  constexpr auto s = MakeSbox();
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int a = 0; a < 256; ++a) {
    uint32_t v = s[a], v2 = Xtime(s[a]), v3 = v2 ^ v;
    uint32_t t0 = v2 | (v << 8) | (v << 16) | (v3 << 24);
    for (int j = 0; j < 4; ++j) t[j][a] = Rotl(t0, 8 * j);
  }
  return t;
}

}  // namespace detail

inline constexpr std::array<uint8_t, 256> kSbox = detail::MakeSbox();
inline constexpr std::array<std::array<uint32_t, 256>, 4> kT = detail::MakeTables();

// A 128-bit AES state or round key as four column words.
using Block = std::array<uint32_t, 4>;

// One keyless AES round: yi = T0[x_i] ^ T1[x_{i+1}] ^ T2[x_{i+2}] ^ T3[x_{i+3}]
// (byte 0, 1, 2, 3 respectively; indices modulo 4).
inline Block Round32sle(uint32_t x0, uint32_t x1, uint32_t x2, uint32_t x3) {
  const auto& t0 = kT[0];
  const auto& t1 = kT[1];
  const auto& t2 = kT[2];
  const auto& t3 = kT[3];
  return {
      t0[x0 & 0xff] ^ t1[(x1 >> 8) & 0xff] ^ t2[(x2 >> 16) & 0xff] ^ t3[x3 >> 24],
      t0[x1 & 0xff] ^ t1[(x2 >> 8) & 0xff] ^ t2[(x3 >> 16) & 0xff] ^ t3[x0 >> 24],
      t0[x2 & 0xff] ^ t1[(x3 >> 8) & 0xff] ^ t2[(x0 >> 16) & 0xff] ^ t3[x1 >> 24],
      t0[x3 & 0xff] ^ t1[(x0 >> 8) & 0xff] ^ t2[(x1 >> 16) & 0xff] ^ t3[x2 >> 24],
  };
}

// One AES round followed by AddRoundKey with k0..k3.
inline Block Round32ble(uint32_t x0, uint32_t x1, uint32_t x2, uint32_t x3, uint32_t k0,
                        uint32_t k1, uint32_t k2, uint32_t k3) {
  Block y = Round32sle(x0, x1, x2, x3);
  return {y[0] ^ k0, y[1] ^ k1, y[2] ^ k2, y[3] ^ k3};
}

// Whether the processor has the AES instructions (AESENC and the others).
inline bool CpuHasAes() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") != 0;
  }();
  return has;
}

namespace detail {
inline std::atomic<bool> tablesOnly{false};
}  // namespace detail

// Whether ECHO and SHAvite-3 run their AES rounds on the processor's AES
// instructions: when it has them, unless SetTablesOnly(true) asked for the
// table rounds. Both give the same digests.
inline bool UseHardware() {
  return CpuHasAes() && !detail::tablesOnly.load(std::memory_order_relaxed);
}

// Makes ECHO and SHAvite-3 use the table rounds even on a processor with AES
// instructions (true), or the instructions again where there are any (false).
// For tests that compare the two paths.
inline void SetTablesOnly(bool on) { detail::tablesOnly.store(on, std::memory_order_relaxed); }

// The table rounds in effect for the life of the object (for tests that must
// take the table path on a processor with AES instructions).
class ScopedTablesOnly {
 public:
  ScopedTablesOnly() { SetTablesOnly(true); }
  ~ScopedTablesOnly() { SetTablesOnly(false); }
  ScopedTablesOnly(const ScopedTablesOnly&) = delete;
  ScopedTablesOnly& operator=(const ScopedTablesOnly&) = delete;
};

}  // namespace quarlex::pow::x11::aesr
