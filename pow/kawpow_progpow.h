#pragma once
// Building blocks of the ProgPoW round program as KawPoW parameterises it:
// FNV-1a, the KISS99 generator, Keccak-f[800], the random math and merge
// operations and the per-period program state. All are pure and cheap; the
// KawPoW hash composes them with the epoch data.

#include <array>
#include <bit>
#include <cstdint>

namespace quarlex::pow {

inline constexpr uint32_t kFnvPrime = 16777619;
inline constexpr uint32_t kFnvOffsetBasis = 2166136261;

inline constexpr int kProgPowLanes = 16;
inline constexpr int kProgPowRegs = 32;
inline constexpr uint32_t kProgPowPeriod = 3;
inline constexpr int kProgPowRounds = 64;
inline constexpr int kProgPowCacheReads = 11;
inline constexpr int kProgPowMathOps = 18;
inline constexpr uint32_t kProgPowL1Words = 4096;
inline constexpr int kProgPowDatasetWordsPerLane = 4;

// "rAVENCOINKAWPOW", one letter per word: fills the Keccak-f[800] states.
inline constexpr std::array<uint32_t, 15> kawpowPadding = {
    0x72, 0x41, 0x56, 0x45, 0x4E, 0x43, 0x4F, 0x49, 0x4E, 0x4B, 0x41, 0x57, 0x50, 0x4F, 0x57};

inline constexpr uint32_t fnv1a(uint32_t u, uint32_t v) { return (u ^ v) * kFnvPrime; }

// Marsaglia's KISS99 generator; each call yields the next 32-bit draw.
struct kiss99 {
  uint32_t z, w, jsr, jcong;

  constexpr uint32_t operator()() {
    z = 36969 * (z & 0xFFFF) + (z >> 16);
    w = 18000 * (w & 0xFFFF) + (w >> 16);
    jcong = 69069 * jcong + 1234567;
    jsr ^= jsr << 17;
    jsr ^= jsr >> 13;
    jsr ^= jsr << 5;
    return (((z << 16) + w) ^ jcong) + jsr;
  }
};

// Keccak-f[800]: 22 rounds on 25 32-bit lanes (lane x + 5y at index x + 5*y).
void keccakF800(uint32_t st[25]);

// One of eleven operations on two registers, chosen by sel % 11.
inline constexpr uint32_t randomMath(uint32_t a, uint32_t b, uint32_t sel) {
  switch (sel % 11) {
    case 0:
      return a + b;
    case 1:
      return a * b;
    case 2:
      return static_cast<uint32_t>((static_cast<uint64_t>(a) * b) >> 32);
    case 3:
      return a < b ? a : b;
    case 4:
      return std::rotl(a, static_cast<int>(b % 32));
    case 5:
      return std::rotr(a, static_cast<int>(b % 32));
    case 6:
      return a & b;
    case 7:
      return a | b;
    case 8:
      return a ^ b;
    case 9:
      return static_cast<uint32_t>(std::countl_zero(a) + std::countl_zero(b));
    default:
      return static_cast<uint32_t>(std::popcount(a) + std::popcount(b));
  }
}

// Merges `value` into `reg` in one of four ways chosen by sel % 4; the
// rotation amount (1..31) comes from the high half of sel.
inline constexpr void randomMerge(uint32_t& reg, uint32_t value, uint32_t sel) {
  const int x = static_cast<int>((sel >> 16) % 31 + 1);
  switch (sel % 4) {
    case 0:
      reg = reg * 33 + value;
      break;
    case 1:
      reg = (reg ^ value) * 33;
      break;
    case 2:
      reg = std::rotl(reg, x) ^ value;
      break;
    default:
      reg = std::rotr(reg, x) ^ value;
      break;
  }
}

// The random program of one ProgPoW period: a KISS99 stream and two shuffled
// register sequences, read cyclically for merge destinations and sources.
class mixRngState {
 public:
  explicit mixRngState(uint32_t period);

  uint32_t draw() { return rng_(); }
  uint32_t nextDst() { return dst_[dstCounter_++ % kProgPowRegs]; }
  uint32_t nextSrc() { return src_[srcCounter_++ % kProgPowRegs]; }

  const std::array<uint32_t, kProgPowRegs>& dstSeq() const { return dst_; }
  const std::array<uint32_t, kProgPowRegs>& srcSeq() const { return src_; }
  const kiss99& rng() const { return rng_; }

 private:
  kiss99 rng_;
  std::array<uint32_t, kProgPowRegs> dst_;
  std::array<uint32_t, kProgPowRegs> src_;
  uint32_t dstCounter_ = 0;
  uint32_t srcCounter_ = 0;
};

using progpowMix = std::array<std::array<uint32_t, kProgPowRegs>, kProgPowLanes>;
using Words8 = std::array<uint32_t, 8>;

// The lanes' initial registers, seeded by the first two words of the
// Keccak-f[800] seed state.
progpowMix initMix(uint32_t s0, uint32_t s1);

// The seed state: Keccak-f[800] over the header words, the nonce and the
// padding; the first eight words.
Words8 kawpowSeed(const Words8& headerWords, uint64_t nonce);

// The final hash words from the seed state and the mix hash words.
Words8 kawpowFinal(const Words8& state2, const Words8& mix);

}  // namespace quarlex::pow
