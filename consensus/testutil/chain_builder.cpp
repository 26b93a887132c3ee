#include "consensus/testutil/chain_builder.h"

#include "consensus/difficulty.h"
#include "consensus/reward.h"
#include "consensus/weight.h"

namespace quarlex::consensus::testutil {

ChainBuilder::ChainBuilder(const Params& params) : params_(params) {
  genesis_ = Link(nullptr, params.Genesis.Header);
  last_ = genesis_;
}

types::Header ChainBuilder::MakeHeader(const BlockIndex* parent, const BlockSpec& spec) {
  types::Header h;
  h.Version = 0x20000000;
  h.SetAlgo(spec.algo);
  if (spec.auxpow) h.Version |= types::AuxPowFlag;
  if (parent != nullptr) h.PrevBlock = parent->Hash;
  const int64_t base = parent == nullptr ? 0 : parent->Header.Time;
  h.Time = spec.time ? *spec.time : static_cast<uint32_t>(base + spec.dt);
  h.Bits = spec.bits ? *spec.bits : NextBits(parent, spec.algo, params_);
  // A distinct nonce per header keeps sibling hashes apart.
  h.Nonce = ++nonce_;
  return h;
}

BlockIndex* ChainBuilder::Link(BlockIndex* parent, const types::Header& header) {
  BlockIndex* n = NewBlockIndex(arena_, header, parent);
  n->OwnWeight = BlockWeight(parent, header, params_);
  n->Weight = parent == nullptr ? n->OwnWeight : parent->Weight + n->OwnWeight;
  n->Supply = parent == nullptr ? 0 : parent->Supply + BlockReward(parent, n->Algo, params_);
  n->seq = nextSeq_++;
  if (parent != nullptr) parent->children.push_back(n);
  last_ = n;
  return n;
}

BlockIndex* ChainBuilder::Add(const BlockSpec& spec, BlockIndex* parent) {
  if (parent == nullptr) parent = last_;
  return Link(parent, MakeHeader(parent, spec));
}

BlockIndex* ChainBuilder::Extend(std::span<const int> pattern, int count, int64_t dt,
                                 BlockIndex* parent) {
  if (parent == nullptr) parent = last_;
  for (int i = 0; i < count; ++i) {
    BlockSpec spec;
    spec.algo = pattern[static_cast<size_t>(i) % pattern.size()];
    spec.dt = dt;
    parent = Add(spec, parent);
  }
  return parent;
}

}  // namespace quarlex::consensus::testutil
