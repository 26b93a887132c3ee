/*
 * Turns raw parent-chain bytes into headers and transactions and ties a coinbase to its header.
 * The Parse functions wrap the input in one reader, call the matching read function and then
 * refuse leftover bytes; ParseZcashParent builds on them and adds the coinbase and merkle checks.
 * Errors collect in the reader, so fields are read in wire order without a test after each, and
 * failed() must be checked before a result is used.
 */
#include "pow/equihash/zcash.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "internal/base/format.h"
#include "pow/equihash/equihash.h"
#include "pow/equihash/zcash_reader.h"

namespace quarlex::pow::equihash {
namespace {

// Smallest wire forms, used to bound counts by the bytes left.
constexpr size_t kMinTxIn = 32 + 4 + 1 + 4;
// An 8-byte value and the single length byte of an empty script.
constexpr size_t kMinTxOut = 8 + 1;

// Skipped record sizes of the legacy layouts.
constexpr size_t kSaplingSpendV4 = 384;
constexpr size_t kSaplingOutputV4 = 948;
constexpr size_t kJoinSplitV2 = 1802;
constexpr size_t kJoinSplitV4 = 1698;
// Follows the JoinSplit records once per transaction, not once per record.
constexpr size_t kJoinSplitKeyAndSig = 32 + 64;
constexpr size_t kBindingSig = 64;

base::Bytes copyOf(base::ByteView v) { return base::Bytes(v.begin(), v.end()); }

// Whether the header and group id name a known layout.
bool knownVersion(bool overwintered, uint32_t version, uint32_t group) {
  if (!overwintered) return version == 1 || version == 2;
  switch (version) {
    case 3:
      return group == kZcashGroupV3;
    case 4:
      return group == kZcashGroupV4;
    case 5:
      return group == kZcashGroupV5;
    case 6:
      return group == kZcashGroupV6;
    default:
      return false;
  }
}

}  // namespace

base::ByteView ZcashHeader::EquihashInput() const {
  // The clamp makes a default-built header give an empty view instead of reading past Raw. The
  // view points into Raw and lasts only as long as those bytes do.
  return base::ByteView(Raw).first(std::min(Raw.size(), kZcashEquihashInputSize));
}

base::Digest32 ZcashHeader::Hash() const { return base::DoubleSha256(Raw); }

base::Status ZcashHeader::VerifyPoW(int n, int k, std::span<const uint8_t, 8> prefix) const {
  return Verify(n, k, EquihashInput(), prefix, Nonce, Solution);
}

bool ZcashTx::IsCoinbase() const {
  if (Inputs.size() != 1) return false;
  const TxIn& in = Inputs[0];
  return in.PrevIndex == 0xffffffff &&
         std::all_of(in.PrevHash.begin(), in.PrevHash.end(), [](uint8_t b) { return b == 0; });
}

base::Result<ZcashHeader> readZcashHeader(reader& r) {
  const size_t start = r.pos();
  ZcashHeader h;
  h.Version = r.u32();
  r.array(h.PrevBlock);
  r.array(h.MerkleRoot);
  r.array(h.BlockCommitments);
  h.Time = r.u32();
  h.Bits = r.u32();
  r.array(h.Nonce);
  const uint64_t len = r.compactSize();
  if (!r.failed() && len > kMaxZcashSolution)
    r.fail(base::Errorf("%w: %d bytes", ErrZcashSolutionTooLarge, len));
  // After the size error above, this returns an empty view, so an oversized solution is never
  // copied.
  base::ByteView solution = r.bytes(len);
  if (r.failed()) return base::Fail(r.err());
  h.Solution = copyOf(solution);
  // Starts at the saved position, so it also holds the length prefix, which the block hash covers.
  h.Raw = copyOf(r.since(start));
  return h;
}

std::pair<std::vector<TxIn>, std::vector<TxOut>> readTransparent(reader& r) {
  const uint64_t n = r.compactSize();
  if (r.failed()) return {};
  // Bounds the count before the vector is allocated, so a short message cannot ask for a huge
  // list. Dividing avoids an overflowing product: with 100 bytes left, at most 100 / 41 = 2 inputs
  // are accepted.
  if (n > r.left() / kMinTxIn) {
    r.fail(ErrZcashTruncated);
    return {};
  }
  std::vector<TxIn> inputs(n);
  for (TxIn& in : inputs) {
    r.array(in.PrevHash);
    in.PrevIndex = r.u32();
    in.ScriptSig = r.varBytes();
    in.Sequence = r.u32();
  }
  const uint64_t m = r.compactSize();
  // Also catches a failure inside the input loop, whose remaining reads just returned zeros.
  if (r.failed()) return {};
  if (m > r.left() / kMinTxOut) {
    r.fail(ErrZcashTruncated);
    return {};
  }
  std::vector<TxOut> outputs(m);
  for (TxOut& out : outputs) {
    // The cast keeps the bits and no range is checked: eight ff bytes give -1.
    out.Value = static_cast<int64_t>(r.u64());
    out.ScriptPubKey = r.varBytes();
  }
  return {std::move(inputs), std::move(outputs)};
}

base::Result<ZcashTx> readZcashTx(reader& r) {
  const size_t start = r.pos();
  ZcashTx tx;
  const uint32_t header = r.u32();
  // The top bit is the flag and the rest the version: 0x80000004 is overwintered version 4.
  tx.Overwintered = (header >> 31) != 0;
  tx.Version = header & 0x7fffffff;
  if (tx.Overwintered) tx.VersionGroupID = r.u32();
  // Must come before the version test, or truncated data would be reported as an unsupported
  // version.
  if (r.failed()) return base::Fail(r.err());
  if (!knownVersion(tx.Overwintered, tx.Version, tx.VersionGroupID))
    return base::Fail(
        base::Errorf("%w: header %08x group %08x", ErrZcashTxVersion, header, tx.VersionGroupID));
  // Passes start along so that Raw still begins at the header word already read.
  if (tx.Version >= 5) return readTxV5V6(r, std::move(tx), start);

  std::tie(tx.Inputs, tx.Outputs) = readTransparent(r);
  tx.LockTime = r.u32();
  if (tx.Version >= 3) tx.ExpiryHeight = r.u32();
  if (tx.Version == 4) {
    r.skip(8);  // Sapling value balance
    tx.SaplingSpends = r.counted(kSaplingSpendV4);
    tx.SaplingOutputs = r.counted(kSaplingOutputV4);
  }
  if (tx.Version >= 2) {
    tx.JoinSplits = r.counted(tx.Version == 4 ? kJoinSplitV4 : kJoinSplitV2);
    // The key and signature are on the wire only when there is at least one JoinSplit.
    if (tx.JoinSplits >= 1) r.skip(kJoinSplitKeyAndSig);
  }
  // The signature comes after the JoinSplit part, though it depends on the Sapling counts read
  // earlier. Each count is capped by the reader, so the sum cannot overflow.
  if (tx.Version == 4 && tx.SaplingSpends + tx.SaplingOutputs >= 1) r.skip(kBindingSig);
  // One check covers every read since the transparent part.
  if (r.failed()) return base::Fail(r.err());
  tx.Raw = copyOf(r.since(start));
  tx.txid_ = base::DoubleSha256(tx.Raw);
  return tx;
}

base::Result<ZcashHeader> ParseZcashHeader(base::ByteView data) {
  reader r(data);
  auto h = readZcashHeader(r);
  if (!h) return h;
  // readZcashHeader accepts bytes after the header, so the whole-input rule is enforced here.
  if (r.left() != 0) return base::Fail(ErrZcashTrailing);
  return h;
}

base::Result<ZcashTx> ParseZcashTx(base::ByteView data) {
  reader r(data);
  auto tx = readZcashTx(r);
  if (!tx) return tx;
  if (r.left() != 0) return base::Fail(ErrZcashTrailing);
  return tx;
}

base::Result<ZcashParent> ParseZcashParent(base::ByteView header, base::ByteView coinbase,
                                           std::span<const base::Digest32> branch) {
  auto h = ParseZcashHeader(header);
  if (!h) return base::Fail(base::Errorf("parent header: %w", h.error()));
  auto tx = ParseZcashTx(coinbase);
  if (!tx) return base::Fail(base::Errorf("parent coinbase: %w", tx.error()));
  if (!tx->IsCoinbase()) return base::Fail(ErrZcashCoinbaseShape);
  // Index 0 puts each sibling on the right. With an empty branch the transaction id itself must
  // equal the merkle root.
  if (MerkleBranchRoot(branch, 0, tx->TxID()) != h->MerkleRoot)
    return base::Fail(ErrZcashBranchMismatch);

  ZcashParent p;
  p.HeaderHash = h->Hash();
  // A parsed header has at least 141 bytes in Raw, so the view is the full 108 bytes.
  std::memcpy(p.Input.data(), h->EquihashInput().data(), p.Input.size());
  p.Nonce = h->Nonce;
  p.Solution = h->Solution;
  p.CoinbaseTxID = tx->TxID();
  p.ScriptSig = tx->Inputs[0].ScriptSig;
  // The moves come last because the fields above are copied out of h and tx.
  p.Header = std::move(*h);
  p.Coinbase = std::move(*tx);
  return p;
}

// Each low bit of index tells the side: 1 puts the current hash on the right, 0 on the left. Index
// 2 (binary 10) over two siblings hashes as left child first, then as right child. Bits beyond the
// branch length are ignored.
base::Digest32 MerkleBranchRoot(std::span<const base::Digest32> branch, uint64_t index,
                                const base::Digest32& leaf) {
  base::Digest32 current = leaf;
  uint8_t pair[64];
  for (const base::Digest32& h : branch) {
    const bool odd = (index & 1) != 0;
    std::memcpy(pair + (odd ? 0 : 32), h.data(), 32);
    std::memcpy(pair + (odd ? 32 : 0), current.data(), 32);
    current = base::DoubleSha256(pair);
    index /= 2;
  }
  return current;
}

}  // namespace quarlex::pow::equihash
