/*
 * Judges a merge-mined block's proof against the chain below it. Blocks are routed by algorithm:
 * kawpow is decided here by comparing parent epochs with the latest recorded one on the same
 * branch, and randomx is handed to its own check. The branch is followed through links between
 * blocks of the same algorithm, so the answer depends on the parent given.
 */
#include "consensus/aux_contextual.h"

#include "consensus/kawpow_parent.h"
#include "core/types/algo.h"
#include "internal/base/format.h"
#include "pow/kawpow_epoch.h"

namespace quarlex::consensus {

namespace {

// The latest block of algo at or below from that carries a proof whose parent
// height was recorded.
const BlockIndex* lastRecorded(const BlockIndex& from, int algo) {
  const BlockIndex* n = from.LastOfAlgo(algo);
  while (n != nullptr && !(n->HasAuxPow && n->ParentHeight() >= 0)) n = n->prevSameAlgo();
  return n;
}

base::Status checkKawpowContext(const types::AuxPow& proof, const BlockIndex& parent) {
  const int64_t e = KawPowParentEpoch(proof);
  // Tested first, so the absolute range holds even when no earlier block was recorded.
  if (e < 0 || e > pow::MaxKawPowEpoch) return base::Fail(ErrAuxKawpowEpoch);
  const BlockIndex* last = lastRecorded(parent, types::AlgoKawpow);
  if (last == nullptr) return base::Ok();
  const int64_t l = last->ParentHeight() / KawPowEpochLength;
  // Both ends are included: after epoch 20, epochs 18 to 22 pass.
  if (e - l >= -MaxKawPowEpochStep && e - l <= MaxKawPowEpochStep) return base::Ok();
  return base::Fail(base::Errorf("%w: epoch %d, last recorded %d", ErrAuxKawpowEpoch, e, l));
}

}  // namespace

base::Status CheckAuxContextual(const types::Block& block, const types::AuxPow* proof,
                                const BlockIndex* parent) {
  if (!block.Header.IsAuxPow() || proof == nullptr || parent == nullptr) return base::Ok();
  switch (block.Header.Algo()) {
    case types::AlgoRandomx:
      return checkRandomXContext(block, *proof, *parent);
    case types::AlgoKawpow:
      return checkKawpowContext(*proof, *parent);
    default:
      return base::Ok();
  }
}

}  // namespace quarlex::consensus
