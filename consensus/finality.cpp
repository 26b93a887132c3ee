/*
 * Finds the highest block that counts as final below a tip. finalHeight ranks recent block heights
 * within each algorithm family, then ranks the families, and caps the outcome by a fixed depth;
 * LastFinal turns that height into a block.
 */
#include "consensus/finality.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace quarlex::consensus {

int64_t finalHeight(const BlockIndex* tip, const Params& params) {
  if (tip == nullptr) return -1;
  const int k = std::max(0, params.FinalityPerFamily);
  const int f = std::max(0, params.FinalityFamilies);
  const int64_t d = params.FinalityDepth;
  constexpr int kFamilies = 3;  // asic, gpu, cpu

  std::array<std::vector<int64_t>, kFamilies> heights;
  const types::AlgoMask enabled = params.EnabledAlgos(tip->Height);
  for (int i = 0; i < types::NumAlgos; ++i) {
    if (!enabled.Has(i)) continue;
    const int fam = types::AlgoFamily(i);
    if (fam < 0 || fam >= kFamilies) continue;
    int taken = 0;
    // The k newest of each algorithm suffice, since the family's k-th highest block cannot lie
    // deeper in one algorithm.
    for (const BlockIndex* b = tip->LastOfAlgo(i); b != nullptr && taken < k;
         b = b->prevSameAlgo(), ++taken) {
      heights[static_cast<size_t>(fam)].push_back(b->Height);
    }
  }

  std::vector<int64_t> values;
  for (auto& list : heights) {
    if (k == 0) {
      // Neutral value: b - 1 becomes the tip height, leaving the depth to decide.
      values.push_back(tip->Height + 1);
    } else if (list.size() >= static_cast<size_t>(k)) {
      std::sort(list.begin(), list.end(), std::greater<>());
      values.push_back(list[static_cast<size_t>(k) - 1]);
    }
  }

  int64_t b;
  if (f == 0) {
    b = tip->Height + 1;
  } else {
    if (values.size() < static_cast<size_t>(f)) return -1;
    std::sort(values.begin(), values.end(), std::greater<>());
    b = values[static_cast<size_t>(f) - 1];
  }
  // Below height b, at least f families have k blocks on top.
  return std::min(tip->Height - d, b - 1);
}

const BlockIndex* LastFinal(const BlockIndex* tip, const Params& params) {
  const int64_t h = finalHeight(tip, params);
  // Also covers a null tip and a chain shorter than the depth.
  if (h < 0) return nullptr;
  return tip->Ancestor(h);
}

}  // namespace quarlex::consensus
