#pragma once
// Parents of equihash200 and equihash144 blocks: Zcash-family blocks. The
// proof's 8-byte parent chain tag picks the parent coin from a fixed list per
// algorithm, and the coin gives the BLAKE2b personalization of its Equihash.
// ParentHeader holds the whole Zcash-family header with its solution and
// ParentCoinbase the coinbase in the Zcash-family transaction format.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "consensus/auxpow.h"
#include "core/types/auxpow.h"
#include "internal/base/error.h"
#include "pow/equihash/zcash.h"

namespace quarlex::consensus {

inline const base::Error ErrAuxCoinTag =
    base::Error::Fixed("auxpow: parent coin tag not allowed for this equihash algo");

struct ZcashParentCoin {
  std::string_view Tag;       // compared with the proof's ParentChainTag
  std::string_view Personal;  // prefix of the coin's Equihash personalization
};

// The coins an algorithm accepts, in order of preference; empty for an
// algorithm without Zcash-family parents.
std::span<const ZcashParentCoin> ZcashParentCoins(int algo);

// The first coin of algo whose tag, cut or zero-padded to 8 bytes, equals
// the proof's tag; null when none does.
const ZcashParentCoin* FindZcashCoin(int algo, const std::array<uint8_t, 8>& tag);

// The coin's personalization prefix, cut or zero-padded to 8 bytes.
std::array<uint8_t, 8> ZcashPersonalization(const ZcashParentCoin& coin);

// Parses the parent and checks the coinbase's branch to the header's merkle
// root, with the parser's errors mapped to the merged-mining errors.
base::Result<pow::equihash::ZcashParent> parseZcashAux(const types::AuxPow& proof);

// The verifier of Zcash-family parents: the coin tag, the coinbase link and
// the standard commitment; the header hash against the target before the
// Equihash check, whose passes the memo keeps.
const ParentVerifier& zcashParent();

}  // namespace quarlex::consensus
