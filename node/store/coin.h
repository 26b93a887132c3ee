#pragma once
// An unspent output as the set's table holds it. Scripts of up to 30 bytes
// (a P2PKH script is 25) live inside the record, longer ones in a heap block
// of their own: most entries then cost a single allocation, the table node.

#include <cstdint>
#include <cstring>
#include <memory>

#include "internal/base/bytes.h"

namespace quarlex::store {

class Coin {
 public:
  Coin(int64_t value, base::ByteView script, int64_t height, bool coinbase)
      : value_(value), height_(height), coinbase_(coinbase) {
    if (script.size() <= kInline) {
      len_ = static_cast<uint8_t>(script.size());
      if (!script.empty()) std::memcpy(bytes_, script.data(), script.size());
      return;
    }
    len_ = kOnHeap;
    auto block = std::make_unique<uint8_t[]>(script.size());
    std::memcpy(block.get(), script.data(), script.size());
    SetHeap(block.release(), static_cast<uint32_t>(script.size()));
  }
  Coin(Coin&& o) noexcept { Take(o); }
  Coin& operator=(Coin&& o) noexcept {
    if (this != &o) {
      Free();
      Take(o);
    }
    return *this;
  }
  Coin(const Coin&) = delete;
  Coin& operator=(const Coin&) = delete;
  ~Coin() { Free(); }

  int64_t Value() const { return value_; }
  int64_t Height() const { return height_; }
  bool Coinbase() const { return coinbase_; }
  base::ByteView Script() const {
    if (len_ != kOnHeap) return {bytes_, len_};
    return {HeapPtr(), HeapSize()};
  }

 private:
  static constexpr size_t kInline = 30;
  static constexpr uint8_t kOnHeap = 0xFF;

  // On the heap, bytes_ holds the block's address and then its size.
  uint8_t* HeapPtr() const {
    uint8_t* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  uint32_t HeapSize() const {
    uint32_t n;
    std::memcpy(&n, bytes_ + sizeof(uint8_t*), sizeof n);
    return n;
  }
  void SetHeap(uint8_t* p, uint32_t n) {
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + sizeof p, &n, sizeof n);
  }
  void Free() {
    if (len_ == kOnHeap) std::unique_ptr<uint8_t[]> owned(HeapPtr());
    len_ = 0;
  }
  // Moves o's contents here (this holds nothing) and leaves o empty.
  void Take(Coin& o) {
    value_ = o.value_;
    height_ = o.height_;
    coinbase_ = o.coinbase_;
    len_ = o.len_;
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.len_ = 0;
  }

  int64_t value_ = 0;
  int64_t height_ = 0;
  uint8_t bytes_[kInline];
  uint8_t len_ = 0;
  bool coinbase_ = false;
};

static_assert(sizeof(Coin) == 48);

}  // namespace quarlex::store
