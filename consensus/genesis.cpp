/*
 * Builds a network's first block from a fixed message, bits and nonce, and hands out copies of it.
 * A request looks up the table entry by network name; the first one for a network rebuilds the
 * block, checks its proof of work and hash against the table, and stores the serialised bytes.
 * Later requests just decode those bytes. The same builder can also search for a nonce when a
 * table entry has to be made anew.
 */
#include "consensus/genesis.h"

#include <array>
#include <mutex>
#include <string>

#include "consensus/compact.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "internal/base/format.h"

namespace quarlex::consensus {

namespace {

// The text feeds the coinbase id, hence the Merkle root and the header hash. Changing one
// character invalidates the stored nonce and hash of each entry using it, here both mainnet and
// regtest.
constexpr std::string_view kMainMessage =
    "Quarlex 2026-12-16 - mine what you want, protect small chains";
constexpr std::string_view kTestMessage =
    "Quarlex testnet3 2026-12-16 - eight algorithms, one chain";

// Nonces found with BuildGenesisWithMessage(message, sha256d limit, 0, true).
constexpr std::array<GenesisEntry, 3> kGenesisTable = {{
    {"mainnet", kMainMessage, 2062289,
     "000003112b4d39005dcdb6bbe2aff2902eee22280b7d4fd4f9fe46bf9dc116be"},
    {"testnet", kTestMessage, 3364,
     "00001c2d8878c9bf29ec247f14bbd29ae4a9f8d9b8c6e936da392fd8adcf17d0"},
    {"regtest", kMainMessage, 0,
     "6cf8c8127b78ecd942744393fdce5000f040b8b822c1a8011de77387ec83537a"},
}};

// The serialised genesis block of each table entry, built on first use.
struct GenesisCache {
  std::once_flag once;
  base::Bytes bytes;
};
// Slots run parallel to kGenesisTable, index for index. Each has its own flag, so using one
// network does not build the others.
std::array<GenesisCache, kGenesisTable.size()> gCache;

}  // namespace

const GenesisEntry* genesisEntry(std::string_view network) {
  for (const auto& e : kGenesisTable) {
    if (e.network == network) return &e;
  }
  return nullptr;
}

types::Tx GenesisCoinbaseWithMessage(std::string_view message) {
  types::Tx tx;
  tx.Version = 1;
  tx.LockTime = 0;
  types::TxIn in;
  in.Prev.Index = 0xFFFFFFFF;
  in.Sequence = 0xFFFFFFFF;
  in.ScriptSig.push_back(0x00);
  base::Bytes push =
      PushData(base::ByteView(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  in.ScriptSig.insert(in.ScriptSig.end(), push.begin(), push.end());
  tx.Inputs.push_back(std::move(in));
  types::TxOut out;
  out.Value = 0;
  out.ScriptPubKey = {0x6a};
  tx.Outputs.push_back(std::move(out));
  return tx;
}

types::Block BuildGenesisWithMessage(std::string_view message, uint32_t bits, uint32_t nonce,
                                     bool mine) {
  types::Block b;
  b.Txs.push_back(GenesisCoinbaseWithMessage(message));
  b.Header.Version = 1;
  // With a single transaction the Merkle root is that transaction's id, so the coinbase must be
  // complete before this.
  b.Header.MerkleRoot = b.Txs[0].TxID();
  b.Header.Time = GenesisTime;
  b.Header.Bits = bits;
  b.Header.Nonce = nonce;
  // The starting nonce is tried first and kept if it passes. The search can also end at UINT32_MAX
  // without success, so a caller has to check the result itself.
  if (mine) {
    // Stops at the last nonce rather than wrapping around forever.
    while (!checkSHA256DPow(b) && b.Header.Nonce != UINT32_MAX) ++b.Header.Nonce;
  }
  return b;
}

bool checkSHA256DPow(const types::Block& block) {
  auto target = TargetFromBits(block.Header.Bits);
  if (!target) return false;
  // A hash equal to the target passes.
  return HashToBig(block.Header.Hash()) <= *target;
}

types::Block genesisFor(const Params& params) {
  const GenesisEntry* entry = genesisEntry(params.Name);
  if (entry == nullptr) base::Panic("consensus: no genesis for network " + params.Name);
  // The entry points into the table, so the pointer difference is its index and selects the
  // matching slot.
  GenesisCache& cache = gCache[static_cast<size_t>(entry - kGenesisTable.data())];
  // Concurrent first callers wait here until the bytes are stored. Nothing writes them afterwards,
  // so they are read below without a lock.
  std::call_once(cache.once, [&] {
    types::Block b =
        BuildGenesisWithMessage(entry->message, params.PowLimitBits[0], entry->nonce, false);
    // The hash comparison also catches a changed message, time or limit when the altered header
    // still happens to meet its target.
    if (!checkSHA256DPow(b) || b.Hash().String() != entry->hash) {
      base::Panic(base::Sprintf(
          "consensus: %s genesis does not match its precomputed nonce/hash (mine it again: run "
          "the consensus test Genesis.MineFromZero with QUARLEX_MINE_GENESIS=1 and copy its "
          "nonce and hash into the genesis table)",
          params.Name));
    }
    cache.bytes = b.Bytes();
  });
  // Decoding on each call gives the caller a block of its own, so changing it does not affect the
  // cached bytes.
  base::Reader r(cache.bytes);
  auto block = types::DeserializeBlock(r);
  if (!block) base::Panic("consensus: decode genesis: " + block.error().Message());
  return std::move(*block);
}

}  // namespace quarlex::consensus
