#include "consensus/auxpow.h"

#include "consensus/compact.h"
#include "consensus/pow_check.h"

namespace quarlex::consensus {

namespace {

// Steps shared by the full and the link-only check: the proof's presence,
// the header nonce and the bits (validated, the target returned).
base::Result<BigInt> checkAuxHeader(const types::Header& header, const types::AuxPow* proof,
                                    const Params& params) {
  if (!header.IsAuxPow() || proof == nullptr) return base::Fail(ErrAuxMissing);
  if (header.Nonce != 0) return base::Fail(ErrAuxNonce);
  return targetForAlgo(header.Bits, header.Algo(), params);
}

}  // namespace

const ParentVerifier* ParentVerifierFor(types::ParentFormat format) {
  // No parent format has a verifier yet.
  (void)format;
  return nullptr;
}

base::Result<const ParentVerifier*> checkAuxLink(int algo, const types::AuxPow& proof,
                                                 const types::Hash& blockHash, const AuxIDs& ids) {
  if (!types::ValidAlgo(algo)) return base::Fail(ErrUnknownAlgo);
  const ParentVerifier* v = ParentVerifierFor(types::AlgoParentFormat(algo));
  if (v == nullptr) return base::Fail(ErrAuxFormatUnsupported);
  if (proof.CoinbaseIndex != 0) return base::Fail(ErrAuxCoinbaseIndex);
  if (proof.ChainBranch.size() > MaxAuxChainBranch) return base::Fail(ErrAuxChainBranch);
  if (auto st = v->CheckLink(algo, proof, blockHash, ids); !st) return base::Fail(st.error());
  return v;
}

base::Status checkAuxPow(int algo, const BigInt& target, const types::AuxPow& proof,
                         const types::Hash& blockHash, const AuxIDs& ids) {
  auto v = checkAuxLink(algo, proof, blockHash, ids);
  if (!v) return base::Fail(v.error());
  return (*v)->CheckPow(algo, proof, target);
}

base::Status CheckAuxPowHeader(const types::Header& header, const types::AuxPow* proof,
                               const Params& params) {
  auto target = checkAuxHeader(header, proof, params);
  if (!target) return base::Fail(target.error());
  return checkAuxPow(header.Algo(), *target, *proof, header.Hash(), params.AuxIDs());
}

base::Status CheckAuxPowLink(const types::Header& header, const types::AuxPow* proof,
                             const Params& params) {
  auto target = checkAuxHeader(header, proof, params);
  if (!target) return base::Fail(target.error());
  auto v = checkAuxLink(header.Algo(), *proof, header.Hash(), params.AuxIDs());
  if (!v) return base::Fail(v.error());
  return base::Ok();
}

}  // namespace quarlex::consensus
