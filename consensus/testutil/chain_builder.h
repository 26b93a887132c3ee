#pragma once
// Synthetic header chains for tests: nodes linked the way the header tree
// links them (weight, supply, sequence, children), with each header carrying
// the bits NextBits demands unless a test overrides them. No proof of work.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "consensus/block_index.h"
#include "consensus/params.h"

namespace quarlex::consensus::testutil {

struct BlockPlan {
  int algo = 0;
  // Time of the new header: the parent's time plus dt, unless time is set.
  int64_t dt = 60;
  std::optional<uint32_t> time;
  // Bits of the new header; NextBits of the parent when unset.
  std::optional<uint32_t> bits;
  bool auxpow = false;
};

// A plan of algorithm algo with the defaults above.
inline BlockPlan OfAlgo(int algo) {
  BlockPlan s;
  s.algo = algo;
  return s;
}

class ChainBuilder {
 public:
  // Starts from the network's genesis header. The record must outlive the builder.
  explicit ChainBuilder(const Params& params);
  ChainBuilder(const ChainBuilder&) = delete;
  ChainBuilder& operator=(const ChainBuilder&) = delete;

  const Params& params() const { return params_; }
  BlockIndex* Genesis() const { return genesis_; }
  // The most recently added node.
  BlockIndex* Last() const { return last_; }

  // A header as the builder would make it on top of parent (not linked).
  types::Header MakeHeader(const BlockIndex* parent, const BlockPlan& plan);
  // Links an arbitrary header on top of parent.
  BlockIndex* Link(BlockIndex* parent, const types::Header& header);
  // One block on top of parent (Last() when nullptr).
  BlockIndex* Add(const BlockPlan& plan, BlockIndex* parent = nullptr);
  // count blocks on top of parent (Last() when nullptr), their algorithms
  // cycling through pattern, each dt seconds after the one before.
  BlockIndex* Extend(std::span<const int> pattern, int count, int64_t dt,
                     BlockIndex* parent = nullptr);

 private:
  const Params& params_;
  BlockIndexArena arena_;
  BlockIndex* genesis_ = nullptr;
  BlockIndex* last_ = nullptr;
  uint64_t nextSeq_ = 0;
  uint32_t nonce_ = 0;
};

}  // namespace quarlex::consensus::testutil
