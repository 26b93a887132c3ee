/*
 * Turns blocks into bytes and back, and derives the merkle root from the ids of the held
 * transactions. Writing and reading keep one order: header, proof, transaction count,
 * transactions. The header must come first, because its flag alone tells the reader whether proof
 * bytes come next.
 */
#include "core/types/block.h"

#include "core/types/merkle.h"
#include "core/types/varint.h"

namespace quarlex::types {

types::Hash Block::TxMerkleRoot() const {
  std::vector<types::Hash> ids;
  ids.reserve(Txs.size());
  for (const Tx& tx : Txs) ids.push_back(tx.TxID());
  return MerkleRoot(ids);
}

void Block::Serialize(base::Writer& w) const {
  Header.Serialize(w);
  if (Header.IsAuxPow()) {
    if (AuxPow) {
      AuxPow->Serialize(w);
    } else {
      // Leaving the proof out here would make a reader, which goes by the flag, take the
      // transaction count for proof bytes.
      types::AuxPow{}.Serialize(w);
    }
  }
  WriteVarInt(w, static_cast<int64_t>(Txs.size()));
  for (const Tx& tx : Txs) tx.Serialize(w);
}

base::Bytes Block::Bytes() const {
  base::Writer w;
  Serialize(w);
  return w.Take();
}

base::Result<Block> DeserializeBlock(base::Reader& r) {
  Block b;
  auto header = DeserializeHeader(r);
  if (!header) return base::Fail(header.error());
  b.Header = *header;
  if (b.Header.IsAuxPow()) {
    auto aux = DeserializeAuxPow(r);
    if (!aux) return base::Fail(aux.error());
    b.AuxPow = std::move(*aux);
  }
  auto n = ReadCount(r, MaxBlockTxs, "block: bad tx count");
  if (!n) return base::Fail(n.error());
  b.Txs.reserve(CapHint(*n));
  for (uint64_t i = 0; i < *n; ++i) {
    auto tx = DeserializeTx(r);
    if (!tx) return base::Fail(tx.error());
    b.Txs.push_back(std::move(*tx));
  }
  return b;
}

}  // namespace quarlex::types
