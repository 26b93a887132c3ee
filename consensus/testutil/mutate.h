#pragma once
// Random edits of a valid merged-mining proof for the robustness tests of
// the parent verifiers: byte changes, insertions and deletions, made from a
// fixed seed so that every run judges the same variants.

#include <cstdint>
#include <functional>

#include "core/types/auxpow.h"
#include "internal/base/bytes.h"

namespace quarlex::consensus::testutil {

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : state_(seed | 1) {}

  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  // One to three edits of b, each a changed, inserted or deleted byte.
  void Edit(base::Bytes& b) {
    const int edits = 1 + static_cast<int>(Next() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = b.empty() ? 0 : Next() % b.size();
      switch (Next() % 4) {
        case 0:
          if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 1:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(Next()));
          break;
        default:
          if (!b.empty()) b[at] ^= static_cast<uint8_t>(1 + Next() % 255);
          break;
      }
    }
  }

 private:
  uint64_t state_;
};

// Calls judge for `rounds` variants of good, taking turns at editing the
// parent coinbase, the parent header and the serialized proof (variants of
// the last kind that no longer decode are skipped).
inline void ForEachMutatedProof(const types::AuxPow& good, int rounds, uint64_t seed,
                                const std::function<void(const types::AuxPow&)>& judge) {
  Mutator m(seed);
  const base::Bytes serialized = good.Bytes();
  for (int i = 0; i < rounds; ++i) {
    types::AuxPow p = good;
    switch (i % 3) {
      case 0:
        m.Edit(p.ParentCoinbase);
        break;
      case 1:
        m.Edit(p.ParentHeader);
        break;
      default: {
        base::Bytes bytes = serialized;
        m.Edit(bytes);
        base::Reader r(bytes);
        auto decoded = types::DeserializeAuxPow(r);
        if (!decoded) continue;
        p = std::move(*decoded);
        break;
      }
    }
    judge(p);
  }
}

}  // namespace quarlex::consensus::testutil
