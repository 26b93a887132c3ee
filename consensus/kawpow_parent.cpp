/*
 * Checks the KawPoW parents of merge-mined blocks: the standard link first, then two header
 * fields, then the proof of work. CheckPow tests the nonce field and the epoch before handing the
 * header to checkParentPow, and derives the epoch from the height stored in the header itself. The
 * verifier keeps no state, so one shared instance serves its callers.
 */
#include "consensus/kawpow_parent.h"

#include <cstring>

#include "core/types/algo.h"
#include "core/types/hash.h"
#include "internal/base/bytes.h"
#include "internal/base/format.h"
#include "pow/kawpow_epoch.h"

namespace quarlex::consensus {

namespace {

class KawpowVerifier final : public ParentVerifier {
 public:
  base::Status CheckLink(int algo, const types::AuxPow& proof, const types::Hash& blockHash,
                         const AuxIDs& ids) const override {
    return checkStdLink(algo, proof, blockHash, ids);
  }

  base::Status CheckPow(int /*algo*/, const types::AuxPow& proof,
                        const BigInt& target) const override {
    const base::ByteView header = proof.ParentHeader;
    // CheckLink has accepted the length; refuse anything else rather than
    // read past the end when called on its own.
    if (header.size() != KawPowParentHeaderSize) {
      return base::Fail(base::Errorf("%w: %d for %s", ErrAuxParentHeader, header.size(),
                                     types::AlgoName(types::AlgoKawpow)));
    }
    if (base::LoadLE32(header.data() + 76) != 0) return base::Fail(ErrAuxKawpowNonce);
    const int64_t epoch = KawPowParentEpoch(proof);
    if (epoch < 0 || epoch > pow::MaxKawPowEpoch) return base::Fail(ErrAuxKawpowEpoch);
    return checkParentPow(types::AlgoKawpow, header, target);
  }

  types::ParentFormat Format() const override { return types::FormatKawpow; }

  ParentData Info(int /*algo*/, const types::AuxPow& proof) const override {
    ParentData d;
    const base::ByteView header = proof.ParentHeader;
    // Info accepts lengths other than 124: below 80 bytes it returns the defaults, from 80 to 83
    // it fills only the two hashes, and from 84 on also the height.
    if (header.size() < 80) return d;
    d.Hash = types::DoubleSHA256(header);
    std::memcpy(d.PrevHash.data(), header.data() + 4, d.PrevHash.size());
    if (header.size() >= 84) d.Height = base::LoadLE32(header.data() + 80);
    return d;
  }
};

}  // namespace

int64_t KawPowParentEpoch(const types::AuxPow& proof) {
  if (proof.ParentHeader.size() != KawPowParentHeaderSize) return -1;
  // The height is an unsigned 32-bit value, so the quotient is never negative and -1 always means
  // a wrong length. Height 7499 gives epoch 0, height 7500 epoch 1.
  return base::LoadLE32(proof.ParentHeader.data() + 80) / KawPowEpochLength;
}

const ParentVerifier& kawpowParent() {
  static const KawpowVerifier v;
  return v;
}

}  // namespace quarlex::consensus
