#pragma once
// The merged-mining proof a merge-mined block carries: the parent chain's
// coinbase and header in the parent's own formats, with the branches that link
// this chain's block hash to the parent.

#include <array>
#include <cstdint>
#include <vector>

#include "core/types/hash.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::types {

// Most hashes a decoded coinbase branch and chain branch may hold.
inline constexpr uint64_t MaxCoinbaseBranch = 64;
inline constexpr uint64_t MaxChainBranch = 30;
// Byte length of a proof whose fields are all empty.
inline constexpr size_t EmptyAuxPowSize = 20;

struct AuxPow {
  base::Bytes ParentCoinbase;
  std::vector<Hash> CoinbaseBranch;
  uint32_t CoinbaseIndex = 0;
  std::vector<Hash> ChainBranch;
  uint32_t ChainIndex = 0;
  base::Bytes ParentHeader;
  std::array<uint8_t, 8> ParentChainTag{};

  void Serialize(base::Writer& w) const;
  base::Bytes Bytes() const;

  friend bool operator==(const AuxPow&, const AuxPow&) = default;
};

// Reads exactly one proof; whatever follows is left unread.
base::Result<AuxPow> DeserializeAuxPow(base::Reader& r);

}  // namespace quarlex::types
