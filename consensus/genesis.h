#pragma once
// Genesis blocks: built from a fixed message and checked against a stored
// nonce and hash.

#include <cstdint>
#include <string_view>

#include "core/types/block.h"
#include "core/types/tx.h"

namespace quarlex::consensus {

struct Params;

// Time of every genesis header: 2026-12-16 00:00:00 UTC.
inline constexpr uint32_t GenesisTime = 1797379200;

// Version 1, one null-outpoint input whose scriptSig is 00 and the message as
// a push, one output of value 0 paying to the single byte 6a.
types::Tx GenesisCoinbaseWithMessage(std::string_view message);

// The genesis block of message with bits and nonce; with mine set the nonce is
// raised until the header meets its own bits under sha256d.
types::Block BuildGenesisWithMessage(std::string_view message, uint32_t bits, uint32_t nonce,
                                     bool mine);

// The header hash is at most the target of the block's own bits.
bool checkSHA256DPow(const types::Block& block);

// A fresh copy of the network's genesis block. The block is built and checked
// once per network and process; a missing table entry or a mismatch stops
// the program.
types::Block genesisFor(const Params& params);

// The stored message, nonce and hash text of a network's genesis block.
struct GenesisEntry {
  std::string_view network;
  std::string_view message;
  uint32_t nonce;
  std::string_view hash;
};
const GenesisEntry* genesisEntry(std::string_view network);

}  // namespace quarlex::consensus
