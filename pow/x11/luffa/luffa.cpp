#include "pow/x11/luffa/luffa.h"

#include "internal/base/bytes.h"

namespace quarlex::pow::x11::luffa {
namespace {

// Starting values V0..V4 for 512-bit output.
constexpr Chain kIV = {{
    {0x6d251e69, 0x44b051e0, 0x4eaa6fb4, 0xdbf78465, 0x6e292011, 0x90152df4, 0xee058139,
     0xdef610bb},
    {0xc3b44b95, 0xd9d2f256, 0x70eee9a0, 0xde099fa3, 0x5d9b0557, 0x8fc944b3, 0xcf1ccf0e,
     0x746cd581},
    {0xf7efc89d, 0x5dba5781, 0x04016ce5, 0xad659c05, 0x0306194f, 0x666d1836, 0x24aa230a,
     0x8b264ae7},
    {0x858075d5, 0x36d79cce, 0xe571f7d7, 0x204b1f67, 0x35870c6a, 0x57e9e923, 0x14bcb808,
     0x7cde72ce},
    {0x6c68e9be, 0x5ec41e22, 0xc825b7c7, 0xaffb4363, 0xf5df3999, 0x0fc688f1, 0xb07224cc,
     0x03e86cea},
}};

// Step constants of Q0..Q4: for lane j and step r, the pair added to words 0
// and 4 is (kC0[j][r], kC4[j][r]).
constexpr uint32_t kC0[kLanes][8] = {
    {0x303994a6, 0xc0e65299, 0x6cc33a12, 0xdc56983e, 0x1e00108f, 0x7800423d, 0x8f5b7882,
     0x96e1db12},
    {0xb6de10ed, 0x70f47aae, 0x0707a3d4, 0x1c1e8f51, 0x707a3d45, 0xaeb28562, 0xbaca1589,
     0x40a46f3e},
    {0xfc20d9d2, 0x34552e25, 0x7ad8818f, 0x8438764a, 0xbb6de032, 0xedb780c8, 0xd9847356,
     0xa2c78434},
    {0xb213afa5, 0xc84ebe95, 0x4e608a22, 0x56d858fe, 0x343b138f, 0xd0ec4e3d, 0x2ceb4882,
     0xb3ad2208},
    {0xf0d2e9e3, 0xac11d7fa, 0x1bcb66f2, 0x6f2d9bc9, 0x78602649, 0x8edae952, 0x3b6ba548,
     0xedae9520},
};
constexpr uint32_t kC4[kLanes][8] = {
    {0xe0337818, 0x441ba90d, 0x7f34d442, 0x9389217f, 0xe5a8bce6, 0x5274baf4, 0x26889ba7,
     0x9a226e9d},
    {0x01685f3d, 0x05a17cf4, 0xbd09caca, 0xf4272b28, 0x144ae5cc, 0xfaa7ae2b, 0x2e48f1c1,
     0xb923c704},
    {0xe25e72c1, 0xe623bb72, 0x5c58a4a4, 0x1e38e2e7, 0x78e38b9d, 0x27586719, 0x36eda57f,
     0x703aace7},
    {0xe028c9bf, 0x44756f91, 0x7e8fce32, 0x956548be, 0xfe191be2, 0x3cb226e5, 0x5944a28e,
     0xa1c4c355},
    {0x5090d577, 0x2d1925ab, 0xb46496ac, 0xd1925ab0, 0x29131ab6, 0x0fc053c3, 0x3f014f0c,
     0xfc053c31},
};

constexpr uint32_t Rotl(uint32_t v, int n) { return n == 0 ? v : (v << n) | (v >> (32 - n)); }

// Multiplication by 2 in GF(2^32)[x] / (x^8 + x^4 + x^3 + x + 1): word i is
// the coefficient of x^i, so the words shift up and the top one feeds back.
inline Lane Times2(const Lane& s) {
  const uint32_t t = s[7];
  return {t, s[0] ^ t, s[1], s[2] ^ t, s[3] ^ t, s[4], s[5], s[6]};
}

inline Lane Xor(const Lane& a, const Lane& b) {
  Lane r;
  for (int i = 0; i < 8; ++i) r[i] = a[i] ^ b[i];
  return r;
}

// The message injection MI5 of Luffa for five lanes.
inline void Inject(Chain& v, const Lane& m) {
  Lane t = Times2(Xor(Xor(Xor(v[0], v[1]), Xor(v[2], v[3])), v[4]));
  for (auto& lane : v) lane = Xor(lane, t);

  const Lane first = v[0];
  v[0] = Xor(Times2(v[0]), v[1]);
  v[1] = Xor(Times2(v[1]), v[2]);
  v[2] = Xor(Times2(v[2]), v[3]);
  v[3] = Xor(Times2(v[3]), v[4]);
  v[4] = Xor(Times2(v[4]), first);

  const Lane last = v[4];
  const Lane second = v[0];
  v[4] = Xor(Times2(v[4]), v[3]);
  v[3] = Xor(Times2(v[3]), v[2]);
  v[2] = Xor(Times2(v[2]), v[1]);
  v[1] = Xor(Times2(v[1]), second);
  v[0] = Xor(Times2(second), last);

  Lane mm = m;
  for (int j = 0; j < kLanes; ++j) {
    v[j] = Xor(v[j], mm);
    if (j + 1 < kLanes) mm = Times2(mm);
  }
}

// Luffa's 4-bit S-box {13,14,0,1,5,10,7,6,11,3,9,12,15,8,2,4} on 32 crumbs at
// once; a0 holds the least significant bit of every crumb.
inline void SubCrumb(uint32_t& a0, uint32_t& a1, uint32_t& a2, uint32_t& a3) {
  uint32_t t = a0;
  a0 |= a1;
  a2 ^= a3;
  a1 = ~a1;
  a0 ^= a3;
  a3 &= t;
  a1 ^= a3;
  a3 ^= a2;
  a2 &= a0;
  a0 = ~a0;
  a2 ^= a1;
  a1 |= a3;
  t ^= a1;
  a3 ^= a2;
  a2 &= a1;
  a1 ^= a0;
  a0 = t;
}

inline void MixWord(uint32_t& l, uint32_t& r) {
  r ^= l;
  l = Rotl(l, 2) ^ r;
  r = Rotl(r, 14) ^ l;
  l = Rotl(l, 10) ^ r;
  r = Rotl(r, 1);
}

// Q_j: eight steps of SubCrumb, MixWord and AddConstant on one lane.
inline void Permute(Lane& a, int j) {
  uint32_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
  uint32_t a4 = a[4], a5 = a[5], a6 = a[6], a7 = a[7];
  for (int r = 0; r < 8; ++r) {
    SubCrumb(a0, a1, a2, a3);
    SubCrumb(a5, a6, a7, a4);
    MixWord(a0, a4);
    MixWord(a1, a5);
    MixWord(a2, a6);
    MixWord(a3, a7);
    a0 ^= kC0[j][r];
    a4 ^= kC4[j][r];
  }
  a = {a0, a1, a2, a3, a4, a5, a6, a7};
}

// One round: injection, the tweak (words 4..7 of lane j rotated left by j
// bits) and the five permutations.
inline void Round(Chain& v, const Lane& m) {
  Inject(v, m);
  for (int j = 1; j < kLanes; ++j)
    for (int i = 4; i < 8; ++i) v[j][i] = Rotl(v[j][i], j);
  for (int j = 0; j < kLanes; ++j) Permute(v[j], j);
}

inline void RoundBytes(Chain& v, const uint8_t* p) {
  Lane m;
  for (int i = 0; i < 8; ++i) m[i] = base::LoadBE32(p + 4 * i);
  Round(v, m);
}

}  // namespace

void Digest::Reset() {
  v_ = kIV;
  buf_.Reset();
}

size_t Digest::Write(std::span<const uint8_t> data) {
  buf_.Write(data, [this](const uint8_t* b) { RoundBytes(v_, b); });
  return data.size();
}

void Digest::Finish(std::span<uint8_t, 64> dst, uint8_t extraValue, uint8_t extraCount) {
  auto& buf = buf_.Bytes();
  buf_.Pad(digest::PadByte(extraValue, extraCount));
  RoundBytes(v_, buf.data());
  // Two blank rounds, each giving 256 bits of output.
  for (int half = 0; half < 2; ++half) {
    Round(v_, Lane{});
    for (int i = 0; i < 8; ++i) {
      uint32_t w = v_[0][i] ^ v_[1][i] ^ v_[2][i] ^ v_[3][i] ^ v_[4][i];
      base::StoreBE32(dst.data() + 32 * half + 4 * i, w);
    }
  }
  Reset();
}

base::Status Digest::Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount) {
  if (auto st = digest::CheckClose("Luffa", dst, extraCount); !st) return st;
  Finish(dst.first<64>(), extraValue, extraCount);
  return base::Ok();
}

void Digest::Close64(std::span<uint8_t, 64> dst) { Finish(dst, 0, 0); }

}  // namespace quarlex::pow::x11::luffa
