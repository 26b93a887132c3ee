#pragma once
// Readers of Zcash-family parent blocks: the 140-byte header with its
// Equihash solution, transactions of versions 1 to 6 with their ids (double
// SHA-256 up to version 4, the BLAKE2b digest tree for versions 5 and 6), and
// the parent as a merged-mining proof carries it: header, coinbase and the
// coinbase's merkle branch. Parsed values own their bytes: nothing points into
// the caller's buffers after a call. All functions are pure.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/sha256.h"

namespace quarlex::pow::equihash {

inline const base::Error ErrZcashTruncated = base::Error::Fixed("zcashparent: truncated data");
inline const base::Error ErrZcashTrailing = base::Error::Fixed("zcashparent: trailing bytes");
inline const base::Error ErrZcashNonCanonical =
    base::Error::Fixed("zcashparent: non-canonical compactSize");
inline const base::Error ErrZcashSolutionTooLarge =
    base::Error::Fixed("zcashparent: solution too large");
inline const base::Error ErrZcashTxVersion =
    base::Error::Fixed("zcashparent: unsupported transaction version / version group");
inline const base::Error ErrZcashCoinbaseShape = base::Error::Fixed(
    "zcashparent: parent coinbase must have exactly one input spending the null outpoint");
inline const base::Error ErrZcashBranchMismatch =
    base::Error::Fixed("zcashparent: coinbase merkle branch does not match the header merkle root");

// Longest Equihash solution a header may carry.
inline constexpr uint64_t kMaxZcashSolution = 2048;
// Bytes of the header that the Equihash input covers (version .. bits).
inline constexpr size_t kZcashEquihashInputSize = 108;

// Version group ids of the overwintered transaction versions.
inline constexpr uint32_t kZcashGroupV3 = 0x03C48270;
inline constexpr uint32_t kZcashGroupV4 = 0x892F2085;
inline constexpr uint32_t kZcashGroupV5 = 0x26A7270A;
inline constexpr uint32_t kZcashGroupV6 = 0xD884B698;

struct ZcashHeader {
  uint32_t Version = 0;
  base::Digest32 PrevBlock{};
  base::Digest32 MerkleRoot{};
  base::Digest32 BlockCommitments{};
  uint32_t Time = 0;
  uint32_t Bits = 0;
  std::array<uint8_t, 32> Nonce{};
  base::Bytes Solution;
  // The whole header as read, solution length and solution included.
  base::Bytes Raw;

  // The first 108 bytes of Raw: what Equihash hashes ahead of the nonce.
  base::ByteView EquihashInput() const;
  // The parent block hash: double SHA-256 of Raw.
  base::Digest32 Hash() const;
  // The Equihash check of the solution under the coin's 8-byte prefix.
  base::Status VerifyPoW(int n, int k, std::span<const uint8_t, 8> prefix) const;
};

struct TxIn {
  base::Digest32 PrevHash{};
  uint32_t PrevIndex = 0;
  base::Bytes ScriptSig;
  uint32_t Sequence = 0;
};

struct TxOut {
  int64_t Value = 0;
  base::Bytes ScriptPubKey;
};

class reader;

class ZcashTx {
 public:
  bool Overwintered = false;
  uint32_t Version = 0;  // the low 31 bits of the transaction header
  uint32_t VersionGroupID = 0;
  uint32_t ConsensusBranchID = 0;  // versions 5 and 6
  uint32_t LockTime = 0;
  uint32_t ExpiryHeight = 0;  // versions 3 to 6
  std::vector<TxIn> Inputs;
  std::vector<TxOut> Outputs;
  uint64_t JoinSplits = 0;
  uint64_t SaplingSpends = 0;
  uint64_t SaplingOutputs = 0;
  uint64_t OrchardActions = 0;
  uint64_t IronwoodActions = 0;
  // The whole transaction as read.
  base::Bytes Raw;

  // In the byte order of the digest.
  const base::Digest32& TxID() const { return txid_; }
  // One input spending the null outpoint (zero hash, index 0xffffffff).
  bool IsCoinbase() const;

 private:
  friend base::Result<ZcashTx> readZcashTx(reader& r);
  friend base::Result<ZcashTx> readTxV5V6(reader& r, ZcashTx tx, size_t start);
  base::Digest32 txid_{};
};

struct ZcashParent {
  ZcashHeader Header;
  base::Digest32 HeaderHash{};
  std::array<uint8_t, kZcashEquihashInputSize> Input{};
  std::array<uint8_t, 32> Nonce{};
  base::Bytes Solution;
  ZcashTx Coinbase;
  base::Digest32 CoinbaseTxID{};
  // The script of the coinbase's one input.
  base::Bytes ScriptSig;
};

// The whole input must be one header.
base::Result<ZcashHeader> ParseZcashHeader(base::ByteView data);
// The whole input must be one transaction.
base::Result<ZcashTx> ParseZcashTx(base::ByteView data);
// Parses header and coinbase, checks the coinbase shape and that the branch
// links the coinbase (leaf 0) to the header's merkle root.
base::Result<ZcashParent> ParseZcashParent(base::ByteView header, base::ByteView coinbase,
                                           std::span<const base::Digest32> branch);

// The merkle root reached from `leaf` at position `index` through `branch`.
base::Digest32 MerkleBranchRoot(std::span<const base::Digest32> branch, uint64_t index,
                                const base::Digest32& leaf);

}  // namespace quarlex::pow::equihash
