// Version 5 and 6 transactions: the bundles after the transparent part are
// read in one pass, each block of spends, outputs or actions taken as a view
// of the input, and the transaction id is the tree of personalised BLAKE2b-256
// digests over them. Version 6 moves the Sapling spend and Orchard bundle
// digests to new personalisations without the anchor and adds a second action
// bundle (Ironwood) with its own personalisations.

#include <string>
#include <tuple>
#include <utility>

#include "internal/base/bytes.h"
#include "pow/equihash/equihash.h"
#include "pow/equihash/zcash_reader.h"

namespace quarlex::pow::equihash {
namespace {

constexpr uint64_t kMaxBundleCount = 65536;

constexpr size_t kSaplingSpend = 96;    // cv, nullifier, rk
constexpr size_t kSaplingOutput = 756;  // cv, cmu, epk, enc (580), out (80)
constexpr size_t kAction = 820;         // cv, nullifier, rk, cmx, epk, enc (580), out (80)
constexpr size_t kSpendProofAndSig = 192 + 64;
constexpr size_t kOutputProof = 192;
constexpr size_t kSig = 64;

// Byte ranges inside one note ciphertext: the compact prefix, the memo and
// the tail.
constexpr size_t kEncCompact = 52;
constexpr size_t kEncMemoEnd = 564;
constexpr size_t kEncSize = 580;

struct bundleNames {
  const char* bundle;
  const char* compact;
  const char* memos;
  const char* noncompact;
};

constexpr bundleNames kOrchardV5 = {"ZTxIdOrchardHash", "ZTxIdOrcActCHash", "ZTxIdOrcActMHash",
                                    "ZTxIdOrcActNHash"};
constexpr bundleNames kOrchardV6 = {"ZTxIdOrchardH_v6", "ZTxIdOrcActCHash", "ZTxIdOrcActMHash",
                                    "ZTxIdOrcActNHash"};
constexpr bundleNames kIronwood = {"ZTxIdIronwd_H_v6", "ZTxIdIrnActCH_v6", "ZTxIdIrnActMH_v6",
                                   "ZTxIdIrnActNH_v6"};

base::Digest32 finish(blake2b::Blake2b& h) {
  base::Digest32 out;
  h.Final(out);
  return out;
}

// A record count of a bundle: at most 65536 and no more than the bytes left
// can hold, so nothing is allocated or hashed for absent data.
uint64_t boundedCount(reader& r, size_t recordSize) {
  const uint64_t n = r.compactSize();
  if (r.failed()) return 0;
  if (n > kMaxBundleCount || n > r.left() / recordSize) {
    r.fail(ErrZcashTruncated);
    return 0;
  }
  return n;
}

void updateCompactSize(blake2b::Blake2b& h, uint64_t v) {
  uint8_t buf[9];
  size_t n;
  if (v < 0xfd) {
    buf[0] = static_cast<uint8_t>(v);
    n = 1;
  } else if (v <= 0xffff) {
    buf[0] = 0xfd;
    base::StoreLE16(buf + 1, static_cast<uint16_t>(v));
    n = 3;
  } else if (v <= 0xffffffff) {
    buf[0] = 0xfe;
    base::StoreLE32(buf + 1, static_cast<uint32_t>(v));
    n = 5;
  } else {
    buf[0] = 0xff;
    base::StoreLE64(buf + 1, v);
    n = 9;
  }
  h.Update({buf, n});
}

}  // namespace

base::Digest32 transparentTxidDigest(const std::vector<TxIn>& inputs,
                                     const std::vector<TxOut>& outputs) {
  if (inputs.empty() && outputs.empty()) return blake2b256("ZTxIdTranspaHash", {});
  blake2b::Blake2b prevouts = newBlake2b256("ZTxIdPrevoutHash");
  blake2b::Blake2b sequences = newBlake2b256("ZTxIdSequencHash");
  for (const TxIn& in : inputs) {
    uint8_t le[4];
    prevouts.Update(in.PrevHash);
    base::StoreLE32(le, in.PrevIndex);
    prevouts.Update(le);
    base::StoreLE32(le, in.Sequence);
    sequences.Update(le);
  }
  blake2b::Blake2b outs = newBlake2b256("ZTxIdOutputsHash");
  for (const TxOut& out : outputs) {
    uint8_t le[8];
    base::StoreLE64(le, static_cast<uint64_t>(out.Value));
    outs.Update(le);
    updateCompactSize(outs, out.ScriptPubKey.size());
    outs.Update(out.ScriptPubKey);
  }
  return blake2b256("ZTxIdTranspaHash", {finish(prevouts), finish(sequences), finish(outs)});
}

base::Digest32 readSaplingBundle(reader& r, ZcashTx& tx, bool v6) {
  const uint64_t nSpends = boundedCount(r, kSaplingSpend);
  const base::ByteView spends = r.bytes(nSpends * kSaplingSpend);
  const uint64_t nOutputs = boundedCount(r, kSaplingOutput);
  const base::ByteView outputs = r.bytes(nOutputs * kSaplingOutput);
  const bool any = nSpends + nOutputs >= 1;
  const base::ByteView valueBalance = any ? r.bytes(8) : base::ByteView();
  const base::ByteView anchor = nSpends >= 1 ? r.bytes(32) : base::ByteView();
  r.skip(nSpends * kSpendProofAndSig);
  r.skip(nOutputs * kOutputProof);
  if (any) r.skip(kSig);
  if (r.failed()) return {};
  tx.SaplingSpends = nSpends;
  tx.SaplingOutputs = nOutputs;
  if (!any) return blake2b256("ZTxIdSaplingHash", {});

  base::Digest32 spendsDigest;
  if (nSpends == 0) {
    spendsDigest = blake2b256("ZTxIdSSpendsHash", {});
  } else {
    blake2b::Blake2b compact = newBlake2b256("ZTxIdSSpendCHash");
    blake2b::Blake2b noncompact = newBlake2b256(v6 ? "ZTxIdSSpendNH_v6" : "ZTxIdSSpendNHash");
    for (uint64_t i = 0; i < nSpends; ++i) {
      const base::ByteView s = spends.subspan(i * kSaplingSpend, kSaplingSpend);
      compact.Update(s.subspan(32, 32));     // nullifier
      noncompact.Update(s.first(32));        // value commitment
      if (!v6) noncompact.Update(anchor);    // the bundle's one anchor
      noncompact.Update(s.subspan(64, 32));  // randomized key
    }
    spendsDigest = blake2b256("ZTxIdSSpendsHash", {finish(compact), finish(noncompact)});
  }

  base::Digest32 outputsDigest;
  if (nOutputs == 0) {
    outputsDigest = blake2b256("ZTxIdSOutputHash", {});
  } else {
    blake2b::Blake2b compact = newBlake2b256("ZTxIdSOutC__Hash");
    blake2b::Blake2b memos = newBlake2b256("ZTxIdSOutM__Hash");
    blake2b::Blake2b noncompact = newBlake2b256("ZTxIdSOutN__Hash");
    constexpr size_t kEnc = 96;  // offset of the note ciphertext
    for (uint64_t i = 0; i < nOutputs; ++i) {
      const base::ByteView o = outputs.subspan(i * kSaplingOutput, kSaplingOutput);
      // note commitment, ephemeral key and the ciphertext's compact prefix
      compact.Update(o.subspan(32, 64 + kEncCompact));
      memos.Update(o.subspan(kEnc + kEncCompact, kEncMemoEnd - kEncCompact));
      noncompact.Update(o.first(32));  // value commitment
      // the ciphertext's tail and the outgoing ciphertext
      noncompact.Update(o.subspan(kEnc + kEncMemoEnd, kSaplingOutput - kEnc - kEncMemoEnd));
    }
    outputsDigest =
        blake2b256("ZTxIdSOutputHash", {finish(compact), finish(memos), finish(noncompact)});
  }
  return blake2b256("ZTxIdSaplingHash", {spendsDigest, outputsDigest, valueBalance});
}

std::pair<uint64_t, base::Digest32> readOrchardBundle(reader& r, bool v6, bool second) {
  const bundleNames& names = second ? kIronwood : (v6 ? kOrchardV6 : kOrchardV5);
  const uint64_t n = boundedCount(r, kAction);
  if (r.failed()) return {0, {}};
  if (n == 0) return {0, blake2b256(names.bundle, {})};
  const base::ByteView actions = r.bytes(n * kAction);
  const base::ByteView flags = r.bytes(1);
  const base::ByteView valueBalance = r.bytes(8);
  const base::ByteView anchor = r.bytes(32);
  r.skip(r.compactSize());  // proofs
  r.skip(n * kSig);         // spend authorization signatures
  r.skip(kSig);             // binding signature
  if (r.failed()) return {0, {}};

  blake2b::Blake2b compact = newBlake2b256(names.compact);
  blake2b::Blake2b memos = newBlake2b256(names.memos);
  blake2b::Blake2b noncompact = newBlake2b256(names.noncompact);
  constexpr size_t kEnc = 160;  // offset of the note ciphertext
  for (uint64_t i = 0; i < n; ++i) {
    const base::ByteView a = actions.subspan(i * kAction, kAction);
    compact.Update(a.subspan(32, 32));                // nullifier
    compact.Update(a.subspan(96, 64 + kEncCompact));  // cmx, epk, compact prefix
    memos.Update(a.subspan(kEnc + kEncCompact, kEncMemoEnd - kEncCompact));
    noncompact.Update(a.first(32));        // value commitment
    noncompact.Update(a.subspan(64, 32));  // randomized key
    noncompact.Update(a.subspan(kEnc + kEncMemoEnd, kAction - kEnc - kEncMemoEnd));
  }
  const base::Digest32 c = finish(compact), m = finish(memos), nc = finish(noncompact);
  // Only the version 5 Orchard bundle commits to its anchor.
  const base::Digest32 digest =
      v6 ? blake2b256(names.bundle, {c, m, nc, flags, valueBalance})
         : blake2b256(names.bundle, {c, m, nc, flags, valueBalance, anchor});
  return {n, digest};
}

base::Result<ZcashTx> readTxV5V6(reader& r, ZcashTx tx, size_t start) {
  tx.ConsensusBranchID = r.u32();
  tx.LockTime = r.u32();
  tx.ExpiryHeight = r.u32();
  if (r.failed()) return base::Fail(r.err());
  uint8_t header[20];
  base::StoreLE32(header, tx.Version | 0x80000000u);
  base::StoreLE32(header + 4, tx.VersionGroupID);
  base::StoreLE32(header + 8, tx.ConsensusBranchID);
  base::StoreLE32(header + 12, tx.LockTime);
  base::StoreLE32(header + 16, tx.ExpiryHeight);
  const base::Digest32 headerDigest = blake2b256("ZTxIdHeadersHash", {header});

  std::tie(tx.Inputs, tx.Outputs) = readTransparent(r);
  if (r.failed()) return base::Fail(r.err());
  const base::Digest32 transparent = transparentTxidDigest(tx.Inputs, tx.Outputs);

  const bool v6 = tx.Version == 6;
  const base::Digest32 sapling = readSaplingBundle(r, tx, v6);
  base::Digest32 orchard;
  std::tie(tx.OrchardActions, orchard) = readOrchardBundle(r, v6, false);
  base::Digest32 ironwood{};
  if (v6) std::tie(tx.IronwoodActions, ironwood) = readOrchardBundle(r, true, true);
  if (r.failed()) return base::Fail(r.err());

  std::string personal = "ZcashTxHash_";
  personal.resize(16);
  base::StoreLE32(reinterpret_cast<uint8_t*>(personal.data()) + 12, tx.ConsensusBranchID);
  tx.txid_ = v6 ? blake2b256(personal, {headerDigest, transparent, sapling, orchard, ironwood})
                : blake2b256(personal, {headerDigest, transparent, sapling, orchard});
  const base::ByteView raw = r.since(start);
  tx.Raw.assign(raw.begin(), raw.end());
  return tx;
}

}  // namespace quarlex::pow::equihash
