#pragma once
// Result forms and parameter helpers shared by the method groups: the
// difficulty number, target texts, the algorithm, hash and parent-tag
// parameters, the algorithms enabled at the next height, and the transaction
// and script objects.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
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
#include "node/store/utxo.h"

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

// The algorithm of that name, without regard to case.
std::optional<int> algoByName(std::string_view name);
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

// ---- streaming forms ----
// The forms that can be many in one answer (a block's transactions) are also
// written straight into a json::Writer, keys in byte order by construction;
// scriptJSON and txJSON return the same text.

// Extra keys of a transaction of a block read together with its undo record.
struct TxExtras {
  // One per input; nullptr: that input gets no prevout.
  std::span<const store::UtxoEntry* const> prevouts;
  std::optional<int64_t> fee;
  // The block's confirmations when the caller has them (one block, many
  // transactions); else computed from the chain.
  std::optional<int64_t> confirmations;
};
void writeHash(json::Writer& w, const types::Hash& h);
void writeScript(json::Writer& w, base::ByteView script, const consensus::Params& params);
void writeTx(json::Writer& w, const types::Tx& tx, const consensus::BlockIndex* block, const chain::Chain& c,
             const TxExtras* extras = nullptr);

// ---- chain helpers ----

// The block of parameter i, whose data is stored and which is not invalid;
// -5 "Block not found".
base::Result<const consensus::BlockIndex*> blockIndex(const Server& s, const Params& params, size_t i);
// Whether the node is still catching up with its peers; false while the node
// has no peer server (the peer-server task supplies the rule).
bool isIBD(const Server& s);
// The header time of a block the header tree knows; 0 when unknown.
int64_t blockTime(const Server& s, const types::Hash& hash);
// "%064x" of a cumulative chain weight.
std::string chainworkHex(const consensus::BigInt& weight);
// null while no block is final, else {hash, height} of the last final block.
json::Node lastFinalJSON(const chain::Chain& c);
// The median of a list: 0 when empty, the middle element, or the mean of
// the two middle ones with the fraction dropped.
int64_t median(std::vector<int64_t> v);
// The header object (15 to 17 keys) of a header-tree entry.
json::Node headerJSON(const chain::Chain& c, const consensus::BlockIndex* idx);

}  // namespace quarlex::rpc
