/*
 * Reads Monero blocks offered as parents of randomx blocks and judges their link, their proof of
 * work and their seed key. The verifier's methods start from moneroParse, which splits the proof,
 * checks sizes and rebuilds the hashing blob from the header, miner transaction and tree branch.
 * The contextual check takes the lighter moneroSeedInfo instead and compares the seed with those
 * recorded on earlier randomx blocks of the branch. Parser errors are wrapped in the auxpow
 * errors, so callers can test for one identity and still see the cause in the text.
 */
#include "consensus/monero_parent.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "consensus/aux_contextual.h"
#include "consensus/pow_memo.h"
#include "consensus/randomx_backend.h"
#include "core/types/algo.h"
#include "internal/base/format.h"
#include "pow/randomx/monero_merge_mining.h"

namespace quarlex::consensus {

namespace {

namespace rx = pow::randomx;

std::vector<rx::Hash32> ToHash32s(const std::vector<types::Hash>& hashes) {
  return {hashes.begin(), hashes.end()};
}

// A miner transaction, refused when its height does not fit a signed 64-bit
// height.
base::Result<rx::MinerTx> readMinerTx(base::ByteView coinbase) {
  auto tx = rx::ParseMinerTx(coinbase);
  if (!tx) return base::Fail(base::Errorf("%w: %v", ErrAuxParentCoinbase, tx.error()));
  if (tx->value.Height > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::Fail(base::Errorf("%w: miner tx height %d out of range", ErrAuxParentCoinbase,
                                   tx->value.Height));
  }
  return std::move(tx->value);
}

base::Result<rx::MoneroHeader> readHeader(base::ByteView blob) {
  auto h = rx::ParseMoneroHeader(blob);
  if (!h) return base::Fail(base::Errorf("%w: %v", ErrAuxParentHeader, h.error()));
  return std::move(h->value);
}

class MoneroVerifier final : public ParentVerifier {
 public:
  base::Status CheckLink(int /*algo*/, const types::AuxPow& proof, const types::Hash& blockHash,
                         const AuxIDs& ids) const override {
    // The branch length is capped before anything is parsed or hashed.
    if (proof.ChainBranch.size() > MaxMoneroChainBranch) return base::Fail(ErrAuxChainBranch);
    auto parent = moneroParse(proof);
    if (!parent) return base::Fail(parent.error());
    auto tag = rx::FindMergeMiningTag(parent->Tx.Extra);
    if (!tag) {
      // No tag and several tags have errors of their own; a tag that is present but malformed
      // counts as a bad coinbase.
      if (tag.error().Is(rx::ErrNoMergeMiningTag)) return base::Fail(ErrAuxMagicMissing);
      if (tag.error().Is(rx::ErrManyMergeMiningTags)) return base::Fail(ErrAuxMagicMultiple);
      return base::Fail(base::Errorf("%w: %v", ErrAuxParentCoinbase, tag.error()));
    }
    // The slot follows from the chain count and nonce inside the tag plus this chain's ID, so a
    // proof cannot pick its ChainIndex freely. With a tag for one chain only slot 0 matches.
    const auto [chains, nonce] = tag->MergeMiningParams();
    if (rx::AuxSlot(ids.MoneroChainID, nonce, chains) != proof.ChainIndex) {
      return base::Fail(ErrAuxChainIndex);
    }
    // Ties the block to the parent: its hash, carried up ChainBranch, must give the root in the
    // tag. With one chain and an empty branch the root is the block hash itself.
    if (auto s =
            rx::VerifyAuxProof(ToHash32s(proof.ChainBranch), *tag, ids.MoneroChainID, blockHash);
        !s) {
      return base::Fail(base::Errorf("%w: %v", ErrAuxRootPosition, s.error()));
    }
    return base::Ok();
  }

  base::Status CheckPow(int algo, const types::AuxPow& proof, const BigInt& target) const override {
    // Parses again rather than relying on an earlier CheckLink, so a parent that cannot be read
    // never reaches the backend.
    auto parent = moneroParse(proof);
    if (!parent) return base::Fail(parent.error());
    // The memo holds the hash, not the verdict: the same proof may be
    // judged against several targets.
    auto hash = cachedHash(proof, algo, [&]() -> base::Result<types::Hash> {
      return randomXBackend()->Hash(parent->Seed, parent->HashingBlob);
    });
    if (!hash) return base::Fail(hash.error());
    // A hash equal to the target passes. Hash bytes e8 03 followed by zeros read little-endian as
    // 1000, which meets target 1000 but not 999.
    if (!rx::MeetsTarget(target, *hash)) return base::Fail(ErrParentPow);
    return base::Ok();
  }

  types::ParentFormat Format() const override { return types::FormatMonero; }

  ParentData Info(int /*algo*/, const types::AuxPow& proof) const override {
    ParentData d;
    auto parent = moneroParse(proof);
    // An unreadable parent leaves the height at -1, and recordedFrom passes over negative heights.
    if (!parent) return d;
    d.Hash = types::Hash{rx::BlockIDFromHashingBlob(parent->HashingBlob)};
    d.PrevHash = types::Hash{parent->Header.PrevID};
    d.Height = static_cast<int64_t>(parent->Tx.Height);  // below 2^63: readMinerTx
    return d;
  }
};

// The first block from n back through the same-algorithm links that carries
// a proof whose parent height was recorded; null when none.
const BlockIndex* recordedFrom(const BlockIndex* n) {
  while (n != nullptr && !(n->HasAuxPow && n->ParentHeight() >= 0)) n = n->prevSameAlgo();
  // The block passed in is itself a candidate, so a caller looking for an earlier record must pass
  // its prevSameAlgo(); passing the same block again would return it again.
  return n;
}

// Call it only on a block returned by recordedFrom: a height of -1 would become a huge unsigned
// number here.
uint64_t seedHeightOf(const BlockIndex& n) {
  return rx::SeedHeight(static_cast<uint64_t>(n.ParentHeight()));
}

}  // namespace

base::Result<MoneroProofParts> MoneroAuxParts(const types::AuxPow* proof) {
  const size_t len = proof == nullptr ? 0 : proof->ParentHeader.size();
  // A null proof counts as length 0 and fails here. The lower bound covers the fixed 36-byte reads
  // below and leaves at least one blob byte; a 79-byte header leaves a blob of 43.
  if (len < MoneroProofHeaderMin || len > MoneroProofHeaderMax) {
    return base::Fail(base::Errorf("%w: monero proof header %d bytes", ErrAuxParentHeader, len));
  }
  const base::ByteView h = proof->ParentHeader;
  MoneroProofParts parts;
  std::memcpy(parts.Seed.data(), h.data(), parts.Seed.size());
  parts.TxCount = base::LoadLE32(h.data() + 32);
  parts.HeaderBlob.assign(h.begin() + MoneroProofPrefixSize, h.end());
  return parts;
}

base::Result<types::Hash> MoneroSeedKey(const types::Block& block) {
  if (block.Header.Algo() != types::AlgoRandomx || !block.Header.IsAuxPow() || !block.AuxPow) {
    return base::Fail(ErrAuxMissing);
  }
  // Only the prefix is split off and the header blob stays unread, so a key returned here does not
  // show that moneroParse would accept the proof.
  auto parts = MoneroAuxParts(&*block.AuxPow);
  if (!parts) return base::Fail(parts.error());
  return parts->Seed;
}

base::Result<MoneroParsed> moneroParse(const types::AuxPow& proof) {
  auto parts = MoneroAuxParts(&proof);
  if (!parts) return base::Fail(parts.error());
  auto header = readHeader(parts->HeaderBlob);
  if (!header) return base::Fail(header.error());
  if (header->MajorVersion < MinMoneroRandomXVersion) {
    return base::Fail(base::Errorf("%w: monero major version %d (RandomX needs >= %d)",
                                   ErrAuxParentHeader, header->MajorVersion,
                                   MinMoneroRandomXVersion));
  }
  // Both size caps come before the miner transaction is parsed and the tree is hashed, which
  // bounds that work.
  if (proof.ParentCoinbase.size() > MaxMoneroMinerTx) {
    return base::Fail(base::Errorf("%w: miner tx too large", ErrAuxParentCoinbase));
  }
  if (proof.CoinbaseBranch.size() > MaxMoneroTreeBranch) {
    return base::Fail(base::Errorf("%w: tree branch too long", ErrAuxCoinbaseBranch));
  }
  // The result is dropped, since ParentHashingBlob returns the transaction too. The call is here
  // for its own coinbase error and for the height limit that the signed cast in Info relies on.
  if (auto tx = readMinerTx(proof.ParentCoinbase); !tx) return base::Fail(tx.error());
  auto blob = rx::ParentHashingBlob(parts->HeaderBlob, proof.ParentCoinbase,
                                    ToHash32s(proof.CoinbaseBranch), parts->TxCount);
  if (!blob) {
    const base::Error& e = blob.error();
    // Encoding errors are reported as a bad header, even for a stray byte after the miner
    // transaction. The rest, such as a transaction count of 2 without a branch, counts as a branch
    // error.
    const bool malformed =
        e.Is(rx::ErrMoneroTrailing) || e.Is(rx::ErrMoneroBadVarint) || e.Is(rx::ErrMoneroTruncated);
    return base::Fail(
        base::Errorf("%w: %v", malformed ? ErrAuxParentHeader : ErrAuxCoinbaseBranch, e));
  }
  MoneroParsed p;
  p.HashingBlob = std::move(blob->Blob);
  p.Tx = std::move(blob->Tx);
  p.Header = std::move(*header);
  p.Seed = parts->Seed;
  return p;
}

const ParentVerifier& moneroParent() {
  static const MoneroVerifier v;
  return v;
}

base::Result<types::Hash> MoneroPowHash(const types::AuxPow& proof) {
  auto parent = moneroParse(proof);
  if (!parent) return base::Fail(parent.error());
  return randomXBackend()->Hash(parent->Seed, parent->HashingBlob);
}

// Leaves out moneroParse's version check, size caps and tree check, so success here does not mean
// that the whole parent is valid.
base::Result<MoneroSeedInfo> moneroSeedInfo(const types::AuxPow& proof) {
  auto parts = MoneroAuxParts(&proof);
  if (!parts) return base::Fail(parts.error());
  auto header = readHeader(parts->HeaderBlob);
  if (!header) return base::Fail(header.error());
  auto tx = readMinerTx(proof.ParentCoinbase);
  if (!tx) return base::Fail(tx.error());
  return MoneroSeedInfo{rx::SeedHeight(tx->Height), header->Timestamp, parts->Seed};
}

uint64_t moneroMaxHeight(int64_t blockTime) {
  // Monero's height at a reference time, and one block per 120 s after it.
  constexpr uint64_t kRefHeight = 3'830'036;
  constexpr int64_t kRefTime = 1'797'441'100;
  // The clamp keeps times before the reference from wrapping to a huge unsigned value; they get
  // the reference height. The division rounds down: 119 s later adds nothing, 240 s adds 2.
  return kRefHeight + static_cast<uint64_t>(std::max<int64_t>(0, blockTime - kRefTime)) / 120;
}

base::Status checkRandomXContext(const types::Block& block, const types::AuxPow& proof,
                                 const BlockIndex& parent) {
  auto info = moneroSeedInfo(proof);
  if (!info) return base::Fail(info.error());
  const uint64_t s = info->SeedHeight;
  const types::Hash& k = info->Seed;

  const uint64_t blockTime = block.Header.Time;
  const uint64_t parentTime = info->ParentTime;
  // Both times are unsigned, so the smaller is taken from the larger; a plain difference could
  // wrap. A parent 7200 s away on either side passes, 7201 s fails.
  const uint64_t drift = parentTime > blockTime ? parentTime - blockTime : blockTime - parentTime;
  if (drift > MaxMoneroParentTimeDrift) {
    return base::Fail(
        base::Errorf("%w: parent %d, block %d", ErrAuxParentTime, parentTime, blockTime));
  }

  const uint64_t m = moneroMaxHeight(block.Header.Time);
  // The bound applies to the seed height, not the parent's own height. Seed height 3831808 is 1772
  // blocks past the reference, so it passes from 212640 s after the reference time.
  if (s > m) {
    return base::Fail(base::Errorf("%w: epoch %d ahead of real time (max parent height %d)",
                                   ErrAuxRandomXSeed, s, m));
  }

  const BlockIndex* last = recordedFrom(parent.LastOfAlgo(types::AlgoRandomx));
  // With no recorded randomx block on the branch there is nothing to compare with, so any key
  // within the time bounds passes.
  if (last == nullptr) return base::Ok();
  const uint64_t g = seedHeightOf(*last);
  // With g = 2998272, the same s needs the recorded key, 3000320 may bring any key, and 2996224
  // needs the key that epoch last used here.
  if (s == g) {
    if (k == last->ParentSeed()) return base::Ok();
    return base::Fail(base::Errorf("%w: epoch %d already uses another key", ErrAuxRandomXSeed, s));
  }
  // s <= m keeps s + epoch far from overflow; g comes from a signed height.
  if (s == g + MoneroSeedEpoch) return base::Ok();
  if (g == s + MoneroSeedEpoch) {
    // One epoch back: allowed only with the key that epoch last used on
    // this branch.
    const BlockIndex* n = recordedFrom(last->prevSameAlgo());
    while (n != nullptr && seedHeightOf(*n) >= g) n = recordedFrom(n->prevSameAlgo());
    // n is now the nearest record below epoch g. If it lies two or more epochs back, its seed
    // height differs from s and the block is refused, whatever its key.
    if (n != nullptr && seedHeightOf(*n) == s && n->ParentSeed() == k) return base::Ok();
  }
  return base::Fail(base::Errorf("%w: epoch %d (last recorded %d)", ErrAuxRandomXSeed, s, g));
}

}  // namespace quarlex::consensus
