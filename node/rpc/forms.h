#pragma once
// Result forms and parameter helpers shared by the method groups: the
// difficulty number, target texts, the algorithm, hash and parent-tag
// parameters, the algorithms enabled at the next height, and the transaction
// and script objects.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/bigint.h"
#include "consensus/block_index.h"
#include "consensus/params.h"
#include "core/types/hash.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "node/chain/chain.h"
#include "node/rpc/server.h"

namespace quarlex::rpc {

// num / den (both positive) as the nearest double (ties to even).
double ratioToDouble(const consensus::BigInt& num, const consensus::BigInt& den);

// The target of 0x1d00ffff over the target of bits, rounded to the nearest
// double; 0 when the bits give no positive target.
double Difficulty(uint32_t bits);
// Lower-case hex, at least 64 digits, most significant first.
std::string targetHexBE(const consensus::BigInt& target);
// Exactly 64 lower-case hex digits of the target's 32 bytes, least
// significant byte first (targets below 2^256).
std::string targetHexLE(const consensus::BigInt& target);

// Parameter i as an algorithm: absent or null gives def; a string is trimmed,
// lower-cased and matched against the names (-8 "unknown algo %q (<names>)");
// anything else must be an integer 0..7 (-8 "unknown algo").
base::Result<int> parseAlgo(const Params& params, size_t i, int def);
// Parameter i as a block or transaction hash; -8 "hash must be 64 hex
// characters".
base::Result<types::Hash> hashParam(const Params& params, size_t i);

using Tag = std::array<uint8_t, 8>;
// At most 8 bytes, zero-padded; -8 "tag is at most 8 characters".
base::Result<Tag> tagFromString(std::string_view text);
// The tag without its trailing zero bytes.
std::string tagString(const Tag& tag);

// The algorithm ids a block on top of the tip may use, ascending.
std::vector<int> nextEnabled(const chain::Chain& c);
// name -> Difficulty of NextBits, for each id of nextEnabled.
json::Node difficulties(const chain::Chain& c);

// {hex, type, address when pubkeyhash}.
json::Node scriptJSON(base::ByteView script, const consensus::Params& params);
// The transaction object; with a block entry, blockhash, confirmations
// (0 off the main chain), time and blocktime as well.
json::Node txJSON(const types::Tx& tx, const consensus::BlockIndex* block, const chain::Chain& c);

}  // namespace quarlex::rpc
