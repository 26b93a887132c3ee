#include "pow/x11/keccak/keccak.h"

#include "internal/base/bytes.h"
#include "pow/keccakf/keccakf.h"

namespace quarlex::pow::x11::keccak {
namespace {

// XORs one block into lanes 0..8 (little-endian words) and permutes.
inline void Absorb(std::array<uint64_t, 25>& a, const uint8_t* p) {
  for (size_t i = 0; i < kBlockSize / 8; ++i) a[i] ^= base::LoadLE64(p + 8 * i);
  keccakf::KeccakF1600(a.data());
}

}  // namespace

void Digest::Reset() {
  a_.fill(0);
  buf_.Reset();
}

size_t Digest::Write(std::span<const uint8_t> data) {
  buf_.Write(data, [this](const uint8_t* b) { Absorb(a_, b); });
  return data.size();
}

void Digest::Finish(std::span<uint8_t, 64> dst, uint8_t extraValue, uint8_t extraCount) {
  const size_t nx = buf_.Size();
  auto& buf = buf_.Bytes();
  // Keccak's bit order: the extra bits sit in the low positions of the first
  // padding byte with the padding's 1 bit just above them.
  const uint8_t first = static_cast<uint8_t>((0x100 | extraValue) >> (8 - extraCount));
  buf_.Pad(first);
  if (nx == kBlockSize - 1 && (first & 0x80)) {
    // Seven extra bits in the last byte of a block leave no room for the
    // closing 1 bit: it ends a block of its own.
    Absorb(a_, buf.data());
    buf.fill(0);
  }
  buf[kBlockSize - 1] |= 0x80;
  Absorb(a_, buf.data());
  for (int i = 0; i < 8; ++i) base::StoreLE64(dst.data() + 8 * i, a_[i]);
  Reset();
}

base::Status Digest::Close(std::span<uint8_t> dst, uint8_t extraValue, uint8_t extraCount) {
  if (auto st = digest::CheckClose("Keccak", dst, extraCount); !st) return st;
  Finish(dst.first<64>(), extraValue, extraCount);
  return base::Ok();
}

void Digest::Close64(std::span<uint8_t, 64> dst) { Finish(dst, 0, 0); }

}  // namespace quarlex::pow::x11::keccak
