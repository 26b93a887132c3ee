/*
 * Writes the bytes that a signature of one input commits to and hashes them twice with SHA-256.
 * Both entry points test the index themselves: the one returning a Result reports a bad index as
 * an error, then fixes the hash type and hands over to the other, whose plain return type has no
 * room for an error.
 */
#include "consensus/sighash.h"

#include "consensus/p2pkh.h"
#include "consensus/script.h"
#include "core/types/varint.h"

namespace quarlex::consensus {

types::Hash signatureHash(const types::Tx& tx, int64_t index, base::ByteView subScript,
                          uint32_t hashType) {
  if (index < 0 || static_cast<uint64_t>(index) >= tx.Inputs.size()) {
    types::Hash one{};
    one[0] = 1;
    return one;
  }
  const base::Bytes script = removeCodeSeparators(subScript);
  // The copy of the transaction is never built: its byte form is written
  // directly, the signed input carrying the script and all others none.
  base::Writer w(tx.SerializeSize() + script.size() + 16);
  w.WriteI32(tx.Version);
  types::WriteVarInt(w, static_cast<int64_t>(tx.Inputs.size()));
  // The outpoint and sequence of every input are written, so a change to one input alters the
  // digest of all of them.
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    const types::TxIn& in = tx.Inputs[i];
    w.WriteBytes(in.Prev.TxID);
    w.WriteU32(in.Prev.Index);
    if (i == static_cast<size_t>(index)) {
      types::WriteVarBytes(w, script);
    } else {
      // The zero is the length prefix of an empty script; without it the fields that follow would
      // shift.
      w.WriteU8(0);
    }
    w.WriteU32(in.Sequence);
  }
  types::WriteVarInt(w, static_cast<int64_t>(tx.Outputs.size()));
  for (const types::TxOut& out : tx.Outputs) {
    w.WriteI64(out.Value);
    types::WriteVarBytes(w, out.ScriptPubKey);
  }
  w.WriteU32(tx.LockTime);
  w.WriteU32(hashType);
  return types::DoubleSHA256(w.Data());
}

base::Result<types::Hash> SignatureHash(const types::Tx& tx, int64_t index,
                                        base::ByteView prevScript) {
  if (index < 0 || static_cast<uint64_t>(index) >= tx.Inputs.size()) {
    return base::Fail(ErrInputIndex);
  }
  return signatureHash(tx, index, prevScript, SigHashAll);
}

}  // namespace quarlex::consensus
