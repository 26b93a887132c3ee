#pragma once
// Merged-mining proofs for tests: a consistent link for 80-byte and 124-byte
// parents, built from the commitment and merkle branches, a parent miner, and
// a recording stand-in for the proof-of-work hook.

#include <optional>
#include <vector>

#include "consensus/auxpow.h"
#include "consensus/bigint.h"
#include "consensus/kawpow_parent.h"
#include "consensus/pow_check.h"
#include "consensus/testutil/pow_swap.h"
#include "consensus/script.h"
#include "core/types/algo.h"
#include "core/types/auxpow.h"
#include "core/types/hash.h"
#include "core/types/merkle.h"
#include "core/types/tx.h"
#include "internal/base/bytes.h"
#include "pow/kawpow.h"
#include "pow/pow.h"

namespace quarlex::consensus::testutil {

inline types::Hash TestHash(uint8_t seed) {
  types::Hash h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed * 31 + i);
  return h;
}

// The inputs of one proof. Build() derives the chain root, the commitment,
// the coinbase, its merkle root and the parent header from them, so that a
// proof built from unchanged inputs passes the link.
struct ProofBuilder {
  int Algo = types::AlgoSha256d;
  types::Hash BlockHash{};
  uint32_t ChainID = 20812;
  std::vector<types::Hash> ChainBranch;
  uint32_t MerkleNonce = 7;
  std::optional<uint32_t> Size;        // default 2^len(ChainBranch)
  std::optional<uint32_t> ChainIndex;  // default ExpectedChainIndex
  std::vector<types::Hash> CoinbaseBranch{TestHash(1), TestHash(2)};
  int64_t ParentHeight = 700000;  // BIP34 height of the coinbase; kawpow header height
  base::Bytes ScriptTail;         // after the commitment
  // Replaces the commitment, the chain root and all, when set.
  std::optional<base::Bytes> Commitment;
  int32_t CoinbaseVersion = 1;
  base::Bytes CoinbaseTrailer;  // bytes after the serialized coinbase
  // Leaf of the coinbase in the parent tree; ParentTxLeaf when unset.
  std::optional<types::Hash> Leaf;

  uint32_t Slot() const {
    return ChainIndex ? *ChainIndex : ExpectedChainIndex(MerkleNonce, ChainID, TreeSize());
  }
  uint32_t TreeSize() const { return Size ? *Size : uint32_t{1} << ChainBranch.size(); }
  types::Hash ChainRoot() const { return types::MerkleBranchRoot(BlockHash, ChainBranch, Slot()); }

  base::Bytes Script() const {
    base::Bytes s = BIP34HeightScript(ParentHeight);
    if (Commitment) {
      s.insert(s.end(), Commitment->begin(), Commitment->end());
    } else {
      const auto c = BuildAuxCommitment(ChainRoot(), TreeSize(), MerkleNonce);
      s.insert(s.end(), c.begin(), c.end());
    }
    s.insert(s.end(), ScriptTail.begin(), ScriptTail.end());
    return s;
  }

  base::Bytes Coinbase() const {
    types::Tx tx;
    tx.Version = CoinbaseVersion;
    types::TxIn in;
    in.Prev.Index = 0xFFFFFFFF;
    in.ScriptSig = Script();
    in.Sequence = 0xFFFFFFFF;
    tx.Inputs.push_back(in);
    tx.Outputs.push_back(types::TxOut{5000000000, base::Bytes(25, 0x51)});
    base::Bytes b = tx.Bytes();
    b.insert(b.end(), CoinbaseTrailer.begin(), CoinbaseTrailer.end());
    return b;
  }

  types::AuxPow Build() const {
    types::AuxPow p;
    p.ParentCoinbase = Coinbase();
    p.CoinbaseBranch = CoinbaseBranch;
    p.ChainBranch = ChainBranch;
    p.ChainIndex = Slot();
    p.ParentChainTag = {'t', 'e', 's', 't', 'c', 'o', 'i', 'n'};

    const types::Hash leaf = Leaf ? *Leaf : ParentTxLeaf(Algo, p.ParentCoinbase);
    const types::Hash root = types::MerkleBranchRoot(leaf, CoinbaseBranch, 0);
    const bool kawpow = types::AlgoParentFormat(Algo) == types::FormatKawpow;
    base::Writer w(128);  // one header, up to the KawPoW fields
    w.WriteU32(kawpow ? 0x30000000 : 0x20000000);
    w.WriteBytes(TestHash(9));  // previous parent block
    w.WriteBytes(root);
    w.WriteU32(1800000000);
    w.WriteU32(0x207fffff);
    w.WriteU32(0);  // nonce, or the zero nonce32 of a KawPoW header
    if (kawpow) {
      w.WriteU32(static_cast<uint32_t>(ParentHeight));
      w.WriteU64(0);
      w.WriteBytes(types::Hash{});  // mix, filled in by MineParent
    }
    p.ParentHeader = w.Take();
    return p;
  }
};

// Searches parent nonces until the parent hash (real dispatch) meets the
// target (or, with wantPass false, misses it). 80-byte parents vary their
// nonce; KawPoW parents their 64-bit nonce, with the mix recomputed.
inline void MineParent(types::AuxPow& p, int algo, const BigInt& target, bool wantPass = true) {
  for (uint32_t n = 0;; ++n) {
    base::Result<base::Digest32> final;
    if (p.ParentHeader.size() == KawPowParentHeaderSize) {
      base::StoreLE32(p.ParentHeader.data() + 84, n);
      auto r = pow::KawPowCompute(p.ParentHeader, base::LoadLE32(p.ParentHeader.data() + 80), n);
      if (!r) return;
      std::copy(r->mix.begin(), r->mix.end(), p.ParentHeader.begin() + 92);
      final = r->final;
    } else {
      base::StoreLE32(p.ParentHeader.data() + 76, n);
      final = pow::Hash(algo, p.ParentHeader);
    }
    if (!final || (pow::HashToBig(*final) <= target) == wantPass) return;
  }
}

// Replaces powVerify while alive with a recorder that answers `answer`.
class FakePowVerify {
 public:
  FakePowVerify() { current() = this; }
  ~FakePowVerify() { current() = nullptr; }
  FakePowVerify(const FakePowVerify&) = delete;
  FakePowVerify& operator=(const FakePowVerify&) = delete;

  void Reset() {
    calls = 0;
    algo = -1;
    data.clear();
    target.reset();
  }

  base::Result<bool> answer = true;
  int calls = 0;
  int algo = -1;
  base::Bytes data;
  std::optional<BigInt> target;

 private:
  ScopedPowVerify swap_{&Call};

  static FakePowVerify*& current() {
    static FakePowVerify* c = nullptr;
    return c;
  }
  static base::Result<bool> Call(int algo, base::ByteView data, const BigInt& target) {
    FakePowVerify& f = *current();
    ++f.calls;
    f.algo = algo;
    f.data.assign(data.begin(), data.end());
    f.target = target;
    return f.answer;
  }
};

}  // namespace quarlex::consensus::testutil
