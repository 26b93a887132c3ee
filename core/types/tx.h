#pragma once
// Transactions in their one byte form (no witness data): the same bytes serve
// for the identifier, storage and the network.

#include <cstdint>
#include <vector>

#include "core/types/hash.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::types {

// Most inputs, and most outputs, a decoded transaction may declare.
inline constexpr uint64_t MaxTxInputs = 0x100000;
inline constexpr uint64_t MaxTxOutputs = 0x100000;

struct OutPoint {
  types::Hash TxID{};
  uint32_t Index = 0;

  // The coinbase's placeholder: zero id and index 0xFFFFFFFF.
  bool IsNull() const { return Index == 0xFFFFFFFF && TxID.IsZero(); }

  friend bool operator==(const OutPoint&, const OutPoint&) = default;
  friend auto operator<=>(const OutPoint&, const OutPoint&) = default;
};

struct TxIn {
  OutPoint Prev;
  base::Bytes ScriptSig;
  uint32_t Sequence = 0;

  friend bool operator==(const TxIn&, const TxIn&) = default;
};

struct TxOut {
  int64_t Value = 0;  // base units
  base::Bytes ScriptPubKey;

  friend bool operator==(const TxOut&, const TxOut&) = default;
};

struct Tx {
  int32_t Version = 0;
  std::vector<TxIn> Inputs;
  std::vector<TxOut> Outputs;
  uint32_t LockTime = 0;

  // Exactly one input, whose Prev is null.
  bool IsCoinbase() const { return Inputs.size() == 1 && Inputs[0].Prev.IsNull(); }

  void Serialize(base::Writer& w) const;
  base::Bytes Bytes() const;
  // Length of the byte form.
  size_t SerializeSize() const;
  // Double SHA-256 of the byte form, recomputed on each call.
  types::Hash TxID() const;

  friend bool operator==(const Tx&, const Tx&) = default;
};

// Reads exactly one transaction; whatever follows is left unread.
base::Result<Tx> DeserializeTx(base::Reader& r);

}  // namespace quarlex::types

template <>
struct std::hash<quarlex::types::OutPoint> {
  size_t operator()(const quarlex::types::OutPoint& o) const noexcept {
    return std::hash<quarlex::types::Hash>()(o.TxID) ^
           (static_cast<size_t>(o.Index) * 0x9E3779B97F4A7C15ull);
  }
};
