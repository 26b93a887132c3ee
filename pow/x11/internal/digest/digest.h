#pragma once
// Helpers shared by the 512-bit digest records of the X11 chain and Groestl:
// the argument checks every Close makes, and the buffer that cuts a message
// written in arbitrary pieces into whole compression blocks.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/format.h"

namespace quarlex::pow::x11::digest {

// Bytes of every digest of the family.
inline constexpr size_t kDigestSize = 64;

// The checks of Close(dst, extraValue, extraCount) before it changes anything:
// dst must hold the 64-byte digest and at most 7 extra bits may follow the
// message. `name` opens the error message ("Echo Close: ...").
inline base::Status CheckClose(std::string_view name, std::span<const uint8_t> dst,
                               uint8_t extraCount) {
  if (dst.size() < kDigestSize) [[unlikely]] {
    return base::Fail(
        base::Sprintf("%s Close: dst min length: %d, got %d", name, kDigestSize, dst.size()));
  }
  if (extraCount > 7) [[unlikely]] {
    return base::Fail(
        base::Sprintf("%s Close: extra bit count must be 0 to 7, got %d", name, extraCount));
  }
  return base::Ok();
}

// The byte that follows the whole bytes of a message in the most-significant-
// bit-first padding: the first extraCount (0 to 7) bits of extraValue, then
// the padding's 1 bit, then zeros.
constexpr uint8_t PadByte(uint8_t extraValue, uint8_t extraCount) {
  const uint8_t one = static_cast<uint8_t>(0x80 >> extraCount);
  const uint8_t top = static_cast<uint8_t>(0xff00 >> extraCount);
  return static_cast<uint8_t>((extraValue & top) | one);
}

// The message bytes not yet compressed, always fewer than one block. Write
// completes a pending block and compresses it, compresses the whole blocks of
// the input in place (no copy), and keeps the tail for the next Write or for
// the digest's padding. A plain value: copying it copies the pending bytes.
template <size_t kBlockSize>
class BlockBuffer {
 public:
  // Nothing pending, every byte zero.
  void Reset() {
    pending_ = 0;
    bytes_.fill(0);
  }

  // Bytes waiting in Bytes()[0 .. Size()).
  size_t Size() const { return pending_; }

  // The block under construction. Past Size() its contents are unspecified;
  // the padding of Close may write there freely (and call Reset afterwards).
  std::array<uint8_t, kBlockSize>& Bytes() { return bytes_; }
  const std::array<uint8_t, kBlockSize>& Bytes() const { return bytes_; }

  // Starts the padding of the pending block: `first` at Size(), zeros from
  // there to the end of the block.
  void Pad(uint8_t first) {
    bytes_[pending_] = first;
    std::memset(bytes_.data() + pending_ + 1, 0, kBlockSize - pending_ - 1);
  }

  // Appends data, calling compress(const uint8_t* block) for each completed
  // block of kBlockSize bytes, in message order.
  template <class Compress>
  [[gnu::always_inline]] inline void Write(std::span<const uint8_t> data, Compress&& compress) {
    if (data.empty()) return;  // an empty span may carry no pointer at all
    const uint8_t* p = data.data();
    size_t left = data.size();
    if (pending_ > 0) {
      const size_t take = std::min(left, kBlockSize - pending_);
      std::memcpy(bytes_.data() + pending_, p, take);
      pending_ += take;
      p += take;
      left -= take;
      if (pending_ < kBlockSize) return;
      compress(static_cast<const uint8_t*>(bytes_.data()));
      pending_ = 0;
    }
    for (; left >= kBlockSize; left -= kBlockSize, p += kBlockSize) compress(p);
    if (left > 0) std::memcpy(bytes_.data(), p, left);
    pending_ = left;
  }

 private:
  size_t pending_ = 0;
  // Left unset on construction: the records Reset (zero-fill) it themselves.
  std::array<uint8_t, kBlockSize> bytes_;
};

}  // namespace quarlex::pow::x11::digest
