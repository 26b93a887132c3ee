#pragma once
// The cursor that every Zcash-family reader shares, and the internal steps of
// the transaction reader. A read that does not fit records ErrZcashTruncated
// and leaves the position; once an error is recorded every read returns zero
// values and only the first error is kept, so callers check once per step.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "pow/equihash/zcash.h"

namespace quarlex::pow::equihash {

// Largest value a CompactSize may carry.
inline constexpr uint64_t kMaxZcashCompactSize = 0x2000000;

class reader {
 public:
  explicit reader(base::ByteView data) : data_(data) {}

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  // A view of the next n bytes (empty after an error).
  base::ByteView bytes(size_t n);
  // Copies out.size() bytes into out (left zero after an error).
  void array(std::span<uint8_t> out);
  void skip(size_t n);
  // The shortest-form CompactSize, at most kMaxZcashCompactSize; 0 on error.
  uint64_t compactSize();
  // A CompactSize length and a copy of that many bytes.
  base::Bytes varBytes();
  // A CompactSize count of fixed-size records that the bytes left must hold;
  // the records are skipped and the count returned (0 on error).
  uint64_t counted(size_t recordSize);

  // Records err unless an error is already recorded.
  void fail(const base::Error& err);
  bool failed() const { return err_.has_value(); }
  // The recorded error; only when failed().
  const base::Error& err() const { return *err_; }

  size_t left() const { return data_.size() - pos_; }
  size_t pos() const { return pos_; }
  // The bytes from `start` to the current position.
  base::ByteView since(size_t start) const { return data_.subspan(start, pos_ - start); }

 private:
  const uint8_t* take(size_t n);
  base::ByteView data_;
  size_t pos_ = 0;
  std::optional<base::Error> err_;
};

base::Result<ZcashHeader> readZcashHeader(reader& r);
base::Result<ZcashTx> readZcashTx(reader& r);
// Transparent inputs and outputs with their counts bounded by the bytes left;
// empty lists when an error is recorded.
std::pair<std::vector<TxIn>, std::vector<TxOut>> readTransparent(reader& r);
// The rest of a version 5 or 6 transaction after its header and group id
// (which `tx` already holds); sets Raw from `start` and the transaction id.
base::Result<ZcashTx> readTxV5V6(reader& r, ZcashTx tx, size_t start);

// The ZIP 244 digest of the transparent part.
base::Digest32 transparentTxidDigest(const std::vector<TxIn>& inputs,
                                     const std::vector<TxOut>& outputs);
// Reads the Sapling bundle, sets the two Sapling counts and returns its
// digest (zero after an error).
base::Digest32 readSaplingBundle(reader& r, ZcashTx& tx, bool v6);
// Reads an Orchard-shaped bundle (the Ironwood bundle when `second`) and
// returns its action count and digest (0 and zero after an error).
std::pair<uint64_t, base::Digest32> readOrchardBundle(reader& r, bool v6, bool second);

}  // namespace quarlex::pow::equihash
