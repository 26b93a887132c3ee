#pragma once
// A block: header, merged-mining proof when the header's flag is set, and
// transactions (the first is the coinbase).

#include <optional>
#include <vector>

#include "core/types/auxpow.h"
#include "core/types/hash.h"
#include "core/types/header.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::types {

// Most transactions a decoded block may declare.
inline constexpr uint64_t MaxBlockTxs = 0x100000;

struct Block {
  types::Header Header;
  std::optional<types::AuxPow> AuxPow;  // absent unless merge-mined
  std::vector<Tx> Txs;

  types::Hash Hash() const { return Header.Hash(); }
  // Merkle root of the transaction ids in block order.
  types::Hash TxMerkleRoot() const;

  // The header, the proof exactly when the header's flag is set (an empty
  // 20-byte proof when the flag is set and the block holds none; the block is
  // not changed), the transaction count and the transactions.
  void Serialize(base::Writer& w) const;
  base::Bytes Bytes() const;

  friend bool operator==(const Block&, const Block&) = default;
};

// Reads exactly one block; whatever follows is left unread. A block whose
// header flag is clear has no proof.
base::Result<Block> DeserializeBlock(base::Reader& r);

}  // namespace quarlex::types
