#pragma once
// Mining through the JSON-RPC server: block templates for external miners,
// blocks made by the node itself on the test networks, and merged-mining
// work and proofs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "consensus/block_index.h"
#include "consensus/params.h"
#include "core/types/auxpow.h"
#include "core/types/hash.h"
#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "node/chain/chain.h"
#include "node/mempool/mempool.h"
#include "node/mining/cancel.h"
#include "node/mining/template.h"

namespace quarlex::rpc {

class Server;

// Nonces tried per block, for direct solving and synthetic parents alike.
inline constexpr uint64_t MineTries = uint64_t{1} << 32;
// The parent-chain tag of the synthetic parents of generatetoaddress.
inline constexpr std::string_view SyntheticParentTag = "REGT";

// Estimated hashes per second of algo from the start block down: the work of
// the latest n blocks of that algorithm (n below 1 means 120) over the time
// since the one before the oldest of them; 0 without such a span.
double NetworkHashPS(const consensus::BlockIndex* start, int algo, int n);

// The submitblock answer for ProcessBlock's outcome: null (main chain),
// "inconclusive" (side branch or orphan), "duplicate", "duplicate-invalid",
// or "rejected: <text>".
json::Node bip22(const std::optional<base::Error>& err, const types::Hash& hash,
                 const chain::Chain& c);

// sha256d, or scrypt when the chain ends in MaxConsecutive - 1 sha256d blocks.
int defaultGenerateAlgo(const chain::Chain& c, const consensus::Params& params);

// Builds a block of algo paying payScript on the tip (merge-mined with a
// synthetic parent when aux), solves it and submits it; the block's hash
// whether or not it joined the main chain. Stops with mining::ErrCancelled
// when cancel says so.
base::Result<types::Hash> MineBlock(chain::Chain& c, const mempool::Mempool* pool, int algo,
                                    bool aux, base::ByteView payScript,
                                    const mining::Cancel& cancel = {});

// The main network hands out no work while the node's peer server has no
// handshaken peer: -9 "Quarlex is not connected!". Without a peer server, and
// on the test networks, there is nothing to check.
base::Status requireConnected(const Server& s);

// ---- Merged mining ----

// The work object of a merged-mining template.
json::Node auxBlockJSON(const mining::Template& t, const consensus::Params& params);
// A proof in the chain's own serialization (all bytes used), else in the
// Namecoin layout with the given tag; the Namecoin error when both fail.
base::Result<types::AuxPow> DecodeAuxPow(base::ByteView data, const std::array<uint8_t, 8>& tag);
base::Result<types::AuxPow> decodeNamecoinAuxPow(base::ByteView data,
                                                 const std::array<uint8_t, 8>& tag);
// The submitauxblock answer for ProcessBlock's outcome.
std::string AuxRejectReason(const std::optional<base::Error>& err);

}  // namespace quarlex::rpc
