#include "consensus/aux_contextual.h"

#include "consensus/auxpow.h"

namespace quarlex::consensus {

base::Status CheckAuxContextual(const types::Block& block, const types::AuxPow* proof,
                                const BlockIndex* parent) {
  if (!block.Header.IsAuxPow() || proof == nullptr || parent == nullptr) return base::Ok();
  const int algo = block.Header.Algo();
  if (algo == types::AlgoKawpow || algo == types::AlgoRandomx) {
    return base::Fail(ErrAuxFormatUnsupported);
  }
  return base::Ok();
}

}  // namespace quarlex::consensus
