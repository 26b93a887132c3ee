/*
 * Converts a merged-mining proof to and from bytes. Both directions go through the fields in the
 * same order, so a change on one side needs the same change on the other. Reading stops at the
 * first error and returns it, without a partly filled proof.
 */
#include "core/types/auxpow.h"

#include "core/types/varint.h"

namespace quarlex::types {

namespace {

void WriteBranch(base::Writer& w, const std::vector<Hash>& branch) {
  WriteVarInt(w, static_cast<int64_t>(branch.size()));
  for (const Hash& h : branch) w.WriteBytes(h);
}

base::Result<std::vector<Hash>> ReadBranch(base::Reader& r, uint64_t limit, const char* text) {
  auto n = ReadCount(r, limit, text);
  if (!n) return base::Fail(n.error());
  // The vector is sized from the count before any hash is read, so the limit passed to ReadCount
  // is what bounds this allocation: 64 hashes of 32 bytes are 2048 bytes.
  std::vector<Hash> branch(static_cast<size_t>(*n));
  for (Hash& h : branch) {
    if (auto s = r.ReadInto(h); !s) return base::Fail(s.error());
  }
  return branch;
}

}  // namespace

void AuxPow::Serialize(base::Writer& w) const {
  WriteVarBytes(w, ParentCoinbase);
  WriteBranch(w, CoinbaseBranch);
  w.WriteU32(CoinbaseIndex);
  WriteBranch(w, ChainBranch);
  w.WriteU32(ChainIndex);
  WriteVarBytes(w, ParentHeader);
  // The tag has a fixed length and no prefix. An empty proof takes 1 + 1 + 4 + 1 + 4 + 1 + 8 = 20
  // bytes, which is EmptyAuxPowSize.
  w.WriteBytes(ParentChainTag);
}

base::Bytes AuxPow::Bytes() const {
  base::Writer w;
  Serialize(w);
  return w.Take();
}

base::Result<AuxPow> DeserializeAuxPow(base::Reader& r) {
  AuxPow a;
  auto coinbase = ReadVarBytes(r);
  if (!coinbase) return base::Fail(coinbase.error());
  a.ParentCoinbase = std::move(*coinbase);

  auto cb = ReadBranch(r, MaxCoinbaseBranch, "auxpow: bad coinbase branch");
  if (!cb) return base::Fail(cb.error());
  a.CoinbaseBranch = std::move(*cb);
  auto cbIndex = r.ReadU32();
  if (!cbIndex) return base::Fail(cbIndex.error());
  a.CoinbaseIndex = *cbIndex;

  auto chain = ReadBranch(r, MaxChainBranch, "auxpow: bad chain branch");
  if (!chain) return base::Fail(chain.error());
  a.ChainBranch = std::move(*chain);
  auto chainIndex = r.ReadU32();
  if (!chainIndex) return base::Fail(chainIndex.error());
  a.ChainIndex = *chainIndex;

  auto parent = ReadVarBytes(r);
  if (!parent) return base::Fail(parent.error());
  a.ParentHeader = std::move(*parent);

  if (auto s = r.ReadInto(a.ParentChainTag); !s) return base::Fail(s.error());
  return a;
}

}  // namespace quarlex::types
