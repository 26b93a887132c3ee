/*
 * Grows a tree of block index nodes in memory: a plan becomes a header, and linking that header
 * under a parent gives the node its running totals. Nodes come from the builder's arena, and
 * nothing here validates a header.
 */
#include "consensus/testutil/chain_builder.h"

#include "consensus/difficulty.h"
#include "consensus/reward.h"
#include "consensus/weight.h"

namespace quarlex::consensus::testutil {

ChainBuilder::ChainBuilder(const Params& params) : params_(params) {
  genesis_ = Link(nullptr, params.Genesis.Header);
  last_ = genesis_;
}

types::Header ChainBuilder::MakeHeader(const BlockIndex* parent, const BlockPlan& plan) {
  types::Header h;
  h.Version = 0x20000000;
  h.SetAlgo(plan.algo);
  // The flag is added after the version is assigned and the algorithm set, since the plain
  // assignment would wipe it.
  if (plan.auxpow) h.Version |= types::AuxPowFlag;
  if (parent != nullptr) h.PrevBlock = parent->Hash;
  const int64_t base = parent == nullptr ? 0 : parent->Header.Time;
  h.Time = plan.time ? *plan.time : static_cast<uint32_t>(base + plan.dt);
  h.Bits = plan.bits ? *plan.bits : NextBits(parent, plan.algo, params_);
  // A distinct nonce per header keeps sibling hashes apart.
  h.Nonce = ++nonce_;
  return h;
}

BlockIndex* ChainBuilder::Link(BlockIndex* parent, const types::Header& header) {
  BlockIndex* n = NewBlockIndex(arena_, header, parent);
  const WeightInt own = BlockWeight(parent, header, params_);
  n->Weight = parent == nullptr ? own : parent->Weight + own;
  n->Supply = parent == nullptr ? 0 : parent->Supply + BlockReward(parent, n->Algo, params_);
  n->seq = nextSeq_++;
  if (parent != nullptr) parent->children.push_back(n);
  // The tip follows the latest link, even on a side branch, so a later Add without a parent
  // continues there.
  last_ = n;
  return n;
}

BlockIndex* ChainBuilder::Add(const BlockPlan& plan, BlockIndex* parent) {
  if (parent == nullptr) parent = last_;
  return Link(parent, MakeHeader(parent, plan));
}

BlockIndex* ChainBuilder::Extend(std::span<const int> pattern, int count, int64_t dt,
                                 BlockIndex* parent) {
  if (parent == nullptr) parent = last_;
  for (int i = 0; i < count; ++i) {
    BlockPlan plan;
    // Pattern {0, 1} with count 3 gives 0, 1, 0. The pattern must not be empty when count is
    // positive, because its size is the divisor.
    plan.algo = pattern[static_cast<size_t>(i) % pattern.size()];
    plan.dt = dt;
    parent = Add(plan, parent);
  }
  return parent;
}

}  // namespace quarlex::consensus::testutil
