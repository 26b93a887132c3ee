#pragma once
// Merged-mining proofs written by hand in the Namecoin layout, for the tests
// of submitauxblock and getauxblock.

#include <array>
#include <cstddef>

#include "core/types/auxpow.h"
#include "core/types/varint.h"
#include "internal/base/bytes.h"

namespace quarlex::rpc::testing {

// The Namecoin layout of a proof: parent coinbase, parent hash, both
// branches with their indexes, then the parent header, followed by
// extraHeaderBytes zero bytes.
inline base::Bytes NamecoinBytes(const types::AuxPow& p, size_t extraHeaderBytes = 0) {
  base::Writer w;
  w.WriteBytes(p.ParentCoinbase);
  w.WriteBytes(std::array<uint8_t, 32>{});
  types::WriteVarInt(w, static_cast<int64_t>(p.CoinbaseBranch.size()));
  for (const auto& h : p.CoinbaseBranch) w.WriteBytes(h);
  w.WriteU32(p.CoinbaseIndex);
  types::WriteVarInt(w, static_cast<int64_t>(p.ChainBranch.size()));
  for (const auto& h : p.ChainBranch) w.WriteBytes(h);
  w.WriteU32(p.ChainIndex);
  w.WriteBytes(p.ParentHeader);
  for (size_t k = 0; k < extraHeaderBytes; ++k) w.WriteU8(0);
  return w.Take();
}

}  // namespace quarlex::rpc::testing
