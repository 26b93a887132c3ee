/*
 * Decides whether a header carries enough work, without looking at the chain. CheckHeaderPow
 * filters by algorithm and network, hands flagged headers to the merged-mining check, and sends
 * the rest through memoPowVerify. That function asks the proof memo first and hashes on a miss; a
 * per-thread flag, raised by PowPrecheckScope, decides whether a pass is stored.
 */
#include "consensus/pow_check.h"

#include "consensus/auxpow.h"
#include <algorithm>

#include "consensus/compact.h"
#include "consensus/fixed_uint.h"
#include "consensus/pow_memo.h"
#include "internal/base/bytes.h"
#include "internal/base/sha256.h"
#include "internal/base/format.h"
#include "pow/pow.h"

namespace quarlex::consensus {

base::Result<bool> defaultPowVerify(int algo, base::ByteView header, const BigInt& target) {
  return pow::Verify(algo, header, &target);
}

namespace {

// Thread-local, so a scope on one thread does not make other threads store their passes.
thread_local bool recordPasses = false;

// SHA-256 of the algorithm id, the target (32 bytes little-endian) and the
// hashed bytes; bit 6 of the first byte is flipped so that these keys never
// meet the memo's proof keys.
types::Hash verdictKey(int algo, base::ByteView bytes, const BigInt& target) {
  base::Writer w;
  w.WriteU32(static_cast<uint32_t>(algo));
  U256 t;
  // memoPowVerify tries the same conversion first and does not come here when it fails.
  if (!FromBig(target, t)) return types::Hash{};
  for (size_t i = 0; i < 4; ++i) w.WriteU64(t.Limb(i));
  w.WriteBytes(bytes);
  const base::Digest32 d = base::Sha256(w.Data());
  types::Hash k;
  std::copy(d.begin(), d.end(), k.begin());
  k[0] ^= 0x40;
  return k;
}

}  // namespace

// Restoring the saved value, not false, lets scopes nest: when an inner one ends, the outer one
// keeps recording.
PowPrecheckScope::PowPrecheckScope() : saved_(recordPasses) { recordPasses = true; }
PowPrecheckScope::~PowPrecheckScope() { recordPasses = saved_; }

base::Result<bool> memoPowVerify(int algo, base::ByteView header, const BigInt& target) {
  U256 fits;
  if (algo == types::AlgoSha256d || !FromBig(target, fits)) {
    return powVerify(algo, header, target);
  }
  const types::Hash key = verdictKey(algo, header, target);
  // Only passes are stored, so a miss says nothing about the header and the hash must be computed.
  if (powMemo().get(key)) return true;
  auto meets = powVerify(algo, header, target);
  if (meets && *meets && recordPasses) powMemo().put(key, types::Hash{});
  return meets;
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
  // Refused before the target is expanded or anything is hashed.
  if (!types::AlgoDirect(algo)) {
    return base::Fail(base::Errorf("%w (%s)", ErrMergeMinedOnly, types::AlgoName(algo)));
  }
  auto target = targetForAlgo(header.Bits, algo, params);
  if (!target) return base::Fail(target.error());
  const auto bytes = header.Bytes();
  auto meets = memoPowVerify(algo, bytes, *target);
  if (!meets) return base::Fail(meets.error());
  if (!*meets) return base::Fail(ErrHashAboveTarget);
  return base::Ok();
}

}  // namespace quarlex::consensus
