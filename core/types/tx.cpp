/*
 * Writes transactions to bytes, reads them back, and derives the size and the id from the same
 * form. Serialize sets the field order, which SerializeSize and DeserializeTx must follow. Bytes
 * joins the first two, and TxID hashes what Bytes returns.
 */
#include "core/types/tx.h"

#include "core/types/varint.h"

namespace quarlex::types {

void Tx::Serialize(base::Writer& w) const {
  w.WriteI32(Version);
  WriteVarInt(w, static_cast<int64_t>(Inputs.size()));
  for (const TxIn& in : Inputs) {
    w.WriteBytes(in.Prev.TxID);
    w.WriteU32(in.Prev.Index);
    WriteVarBytes(w, in.ScriptSig);
    w.WriteU32(in.Sequence);
  }
  WriteVarInt(w, static_cast<int64_t>(Outputs.size()));
  for (const TxOut& out : Outputs) {
    w.WriteI64(out.Value);
    WriteVarBytes(w, out.ScriptPubKey);
  }
  w.WriteU32(LockTime);
}

// One input with a 77-byte script and one output with a 67-byte script give 10 + 118 + 76 = 204
// bytes. The 10 is version, two one-byte counts and lock time.
size_t Tx::SerializeSize() const {
  size_t n = 4 + VarIntSize(Inputs.size()) + VarIntSize(Outputs.size()) + 4;
  for (const TxIn& in : Inputs) {
    n += 32 + 4 + VarIntSize(in.ScriptSig.size()) + in.ScriptSig.size() + 4;
  }
  for (const TxOut& out : Outputs) {
    n += 8 + VarIntSize(out.ScriptPubKey.size()) + out.ScriptPubKey.size();
  }
  return n;
}

base::Bytes Tx::Bytes() const {
  base::Writer w(SerializeSize());
  Serialize(w);
  return w.Take();
}

// The hash covers the input scripts too, so changing a script changes the id.
types::Hash Tx::TxID() const { return DoubleSHA256(Bytes()); }

namespace {

// Fields are read in the order Serialize writes them, and the first failure is passed on with its
// own message.
base::Result<TxIn> ReadTxIn(base::Reader& r) {
  TxIn in;
  if (auto s = r.ReadInto(in.Prev.TxID); !s) return base::Fail(s.error());
  auto index = r.ReadU32();
  if (!index) return base::Fail(index.error());
  in.Prev.Index = *index;
  auto script = ReadVarBytes(r);
  if (!script) return base::Fail(script.error());
  in.ScriptSig = std::move(*script);
  auto seq = r.ReadU32();
  if (!seq) return base::Fail(seq.error());
  in.Sequence = *seq;
  return in;
}

base::Result<TxOut> ReadTxOut(base::Reader& r) {
  TxOut out;
  auto value = r.ReadI64();
  if (!value) return base::Fail(value.error());
  out.Value = *value;
  auto script = ReadVarBytes(r);
  if (!script) return base::Fail(script.error());
  out.ScriptPubKey = std::move(*script);
  return out;
}

}  // namespace

// Decoding stops at the first error and drops the partly filled transaction. The reader is not
// moved back, so after a failure it stands where reading ended.
base::Result<Tx> DeserializeTx(base::Reader& r) {
  Tx tx;
  auto version = r.ReadI32();
  if (!version) return base::Fail(version.error());
  tx.Version = *version;

  // An excessive count fails here, before room is reserved or an input is read.
  auto nin = ReadCount(r, MaxTxInputs, "tx: bad input count");
  if (!nin) return base::Fail(nin.error());
  tx.Inputs.reserve(CapHint(*nin));
  for (uint64_t i = 0; i < *nin; ++i) {
    auto in = ReadTxIn(r);
    if (!in) return base::Fail(in.error());
    tx.Inputs.push_back(std::move(*in));
  }

  auto nout = ReadCount(r, MaxTxOutputs, "tx: bad output count");
  if (!nout) return base::Fail(nout.error());
  tx.Outputs.reserve(CapHint(*nout));
  for (uint64_t i = 0; i < *nout; ++i) {
    auto out = ReadTxOut(r);
    if (!out) return base::Fail(out.error());
    // Moving hands over the script's buffer instead of copying it.
    tx.Outputs.push_back(std::move(*out));
  }

  auto lock = r.ReadU32();
  if (!lock) return base::Fail(lock.error());
  tx.LockTime = *lock;
  return tx;
}

}  // namespace quarlex::types
