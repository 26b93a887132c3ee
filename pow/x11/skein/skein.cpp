#include "pow/x11/skein/skein.h"

#include <array>
#include <bit>
#include <cstring>

#include "internal/base/bytes.h"
#include "pow/x11/internal/digest/digest.h"

namespace quarlex::pow::x11::skein {
namespace {

// Fields of the tweak's upper part, T1 >> 55 (tweak bits 119..127): the
// bit-pad flag, the block type in bits 1..6, First and Final.
constexpr uint64_t kBitPad = 1;
constexpr uint64_t kTypeCfg = 4 << 1;
constexpr uint64_t kTypeMsg = 48 << 1;
constexpr uint64_t kTypeOut = 63 << 1;
constexpr uint64_t kFirst = 1 << 7;
constexpr uint64_t kFinal = 1 << 8;

constexpr uint64_t kKeyParity = 0x1bd11bdaa9fc1a22ULL;

template <int R>
constexpr void mix(uint64_t& a, uint64_t& b) {
  a += b;
  b = std::rotl(b, R) ^ a;
}

// Threefish-512 of block `in` under `key` and tweak (t0, t1).
constexpr std::array<uint64_t, 8> threefish(const uint64_t key[8], uint64_t t0, uint64_t t1,
                                            const uint64_t in[8]) {
  uint64_t k[9];
  k[8] = kKeyParity;
  for (int i = 0; i < 8; i++) {
    k[i] = key[i];
    k[8] ^= key[i];
  }
  const uint64_t t[3] = {t0, t1, t0 ^ t1};
  uint64_t v0 = in[0], v1 = in[1], v2 = in[2], v3 = in[3], v4 = in[4], v5 = in[5], v6 = in[6],
           v7 = in[7];
  auto inject = [&](int s) {
    v0 += k[s % 9];
    v1 += k[(s + 1) % 9];
    v2 += k[(s + 2) % 9];
    v3 += k[(s + 3) % 9];
    v4 += k[(s + 4) % 9];
    v5 += k[(s + 5) % 9] + t[s % 3];
    v6 += k[(s + 6) % 9] + t[(s + 1) % 3];
    v7 += k[(s + 7) % 9] + static_cast<uint64_t>(s);
  };
  // Eight rounds per pass, a subkey after every four; the word permutation
  // is folded into the choice of pairs.
  for (int s = 0; s < 18; s += 2) {
    inject(s);
    mix<46>(v0, v1), mix<36>(v2, v3), mix<19>(v4, v5), mix<37>(v6, v7);
    mix<33>(v2, v1), mix<27>(v4, v7), mix<14>(v6, v5), mix<42>(v0, v3);
    mix<17>(v4, v1), mix<49>(v6, v3), mix<36>(v0, v5), mix<39>(v2, v7);
    mix<44>(v6, v1), mix<9>(v0, v7), mix<54>(v2, v5), mix<56>(v4, v3);
    inject(s + 1);
    mix<39>(v0, v1), mix<30>(v2, v3), mix<34>(v4, v5), mix<24>(v6, v7);
    mix<13>(v2, v1), mix<50>(v4, v7), mix<10>(v6, v5), mix<17>(v0, v3);
    mix<25>(v4, v1), mix<29>(v6, v3), mix<39>(v0, v5), mix<43>(v2, v7);
    mix<8>(v6, v1), mix<35>(v0, v7), mix<56>(v2, v5), mix<22>(v4, v3);
  }
  inject(18);
  return {v0, v1, v2, v3, v4, v5, v6, v7};
}

// One UBI block: h <- Threefish(h, (t0, t1), m) XOR m.
constexpr void compress(uint64_t h[8], const uint64_t m[8], uint64_t t0, uint64_t t1) {
  const auto e = threefish(h, t0, t1, m);
  for (int i = 0; i < 8; i++) h[i] = e[i] ^ m[i];
}

// The chaining value after the configuration block for 512-bit output:
// schema "SHA3", version 1, output length 512 bits, no tree.
constexpr std::array<uint64_t, 8> makeIV() {
  uint64_t h[8] = {};
  const uint64_t cfg[8] = {0x0000000133414853ULL, 512, 0, 0, 0, 0, 0, 0};
  compress(h, cfg, 32, (kFirst | kFinal | kTypeCfg) << 55);
  return {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
}

constexpr std::array<uint64_t, 8> kIV = makeIV();
static_assert(kIV[0] == 0x4903adff749c51ceULL);

}  // namespace

void Digest::Reset() {
  buffered_ = 0;
  blocks_ = 0;
  std::memcpy(h_, kIV.data(), sizeof h_);
  std::memset(buf_, 0, sizeof buf_);
}

void Digest::processBuffer(uint64_t type, size_t bytes) {
  uint64_t m[8];
  for (int i = 0; i < 8; i++) m[i] = base::LoadLE64(buf_ + 8 * i);
  // The 128-bit byte position: its low half is T0, its high half sits in
  // the low bits of T1 under the flags.
  const uint64_t lo = blocks_ * 64 + bytes;
  const uint64_t hi = (blocks_ >> 58) + (lo < bytes ? 1 : 0);
  compress(h_, m, lo, (type << 55) | hi);
}

// Unlike the other digests of the family, Skein cannot compress a block as
// soon as it is complete: the last block of the message carries the Final
// flag, and only more data (or Close) tells that a full block is not the last.
// So a full block waits in buf_, and the shared block buffer does not apply.
size_t Digest::Write(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    if (buffered_ == 64) {
      // More data follows, so the waiting block is not the last one.
      processBuffer(blocks_ == 0 ? kFirst | kTypeMsg : kTypeMsg, 64);
      blocks_++;
      buffered_ = 0;
    }
    const size_t take = std::min(n, 64 - buffered_);
    std::memcpy(buf_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
  }
  return data.size();
}

void Digest::finish(uint8_t* dst, uint8_t extraValue, uint8_t extraCount) {
  uint64_t type = kFinal | kTypeMsg;
  if (extraCount > 0) {
    const uint8_t last = digest::PadByte(extraValue, extraCount);
    Write(std::span(&last, 1));
    type |= kBitPad;
  }
  if (blocks_ == 0) type |= kFirst;
  std::memset(buf_ + buffered_, 0, 64 - buffered_);
  processBuffer(type, buffered_);

  const uint64_t zero[8] = {};
  compress(h_, zero, 8, (kFirst | kFinal | kTypeOut) << 55);
  for (int i = 0; i < 8; i++) base::StoreLE64(dst + 8 * i, h_[i]);
  Reset();
}

base::Status Digest::Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount) {
  if (auto st = digest::CheckClose("Skein", dst, extraCount); !st) return st;
  finish(dst.data(), extraValue, extraCount);
  return base::Ok();
}

void Digest::Close64(std::span<uint8_t, 64> dst) { finish(dst.data(), 0, 0); }

}  // namespace quarlex::pow::x11::skein
