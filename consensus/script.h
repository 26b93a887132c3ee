#pragma once
// Pay-to-public-key-hash, the chain's only output script, with its pushes and
// the BIP34 height script that begins every coinbase.

#include <array>
#include <cstdint>
#include <optional>

#include "internal/base/bytes.h"

namespace quarlex::consensus {

using KeyHash = std::array<uint8_t, 20>;

// RIPEMD-160 of SHA-256.
KeyHash Hash160(base::ByteView data);

// 76 a9 14 <key hash> 88 ac.
base::Bytes P2PKHScript(const KeyHash& keyHash);
// The key hash of an exact 25-byte P2PKH script; nothing for any other script.
std::optional<KeyHash> ExtractP2PKH(base::ByteView script);

// The smallest push of data: a length byte below 76, else PUSHDATA1, PUSHDATA2
// or PUSHDATA4 with a little-endian length; then the data.
base::Bytes PushData(base::ByteView data);

// The script without its bare OP_CODESEPARATOR (ab) opcodes. Push data is
// kept whole; a push that runs past the end stops the walk and the rest is
// copied unchanged.
base::Bytes removeCodeSeparators(base::ByteView script);

// The direct pushes (opcodes 1..75) that make up the whole script; nothing
// when any other opcode occurs or a push runs past the end.
std::optional<std::vector<base::ByteView>> parsePushes(base::ByteView script);

// OP_0, OP_1..OP_16, or a push of the minimal script number of height.
base::Bytes BIP34HeightScript(int64_t height);

struct BIP34Height {
  int64_t height = 0;
  bool ok = false;
};
// Reads the height at the start of a coinbase scriptSig (minimal encoding not
// required; a number with its sign bit set is refused).
BIP34Height ParseBIP34Height(base::ByteView script);

}  // namespace quarlex::consensus
