#include "consensus/pow_check.h"

#include "consensus/auxpow.h"
#include "consensus/compact.h"
#include "internal/base/format.h"
#include "pow/pow.h"

namespace quarlex::consensus {

base::Result<bool> defaultPowVerify(int algo, base::ByteView header, const BigInt& target) {
  return pow::Verify(algo, header, &target);
}

base::Status CheckHeaderPow(const types::Header& header, const types::AuxPow* proof,
                            const Params& params) {
  const int algo = header.Algo();
  if (!types::ValidAlgo(algo)) return base::Fail(ErrUnknownAlgo);
  if (!params.AlgoEverEnabled(algo)) {
    return base::Fail(base::Errorf("%w: %s", ErrAlgoNotEnabled, types::AlgoName(algo)));
  }
  if (header.IsAuxPow()) return CheckAuxPowHeader(header, proof, params);
  if (proof != nullptr) return base::Fail(ErrAuxDataNoFlag);
  if (!types::AlgoDirect(algo)) {
    return base::Fail(base::Errorf("%w (%s)", ErrMergeMinedOnly, types::AlgoName(algo)));
  }
  auto target = targetForAlgo(header.Bits, algo, params);
  if (!target) return base::Fail(target.error());
  const auto bytes = header.Bytes();
  auto meets = powVerify(algo, bytes, *target);
  if (!meets) return base::Fail(meets.error());
  if (!*meets) return base::Fail(ErrHashAboveTarget);
  return base::Ok();
}

}  // namespace quarlex::consensus
