#pragma once
// The rows of testdata/lwma_cases.txt (made by testdata/lwma_cases.py, an
// independent model of the difficulty rule): each row is a parameter set, a
// chain of scrypt blocks above genesis, and the bits the rule must give next.
//
//   <name> <window> <spacing> <algos enabled> <fast start> <scrypt limit hex>
//   <want hex> : <time>/<bits hex> ...

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "consensus/params.h"
#include "consensus/testutil/chain_builder.h"

namespace quarlex::consensus::testutil {

struct LWMACase {
  std::string name;
  Params params;
  std::vector<BlockPlan> blocks;
  uint32_t want = 0;
};

// Every row of the table at path. `error` is set (and the rows read so far
// returned) when the file cannot be opened or a row is malformed.
inline std::vector<LWMACase> ReadLWMACases(const std::string& path, std::string* error) {
  std::vector<LWMACase> out;
  std::ifstream in(path);
  if (!in.is_open()) {
    *error = "cannot open " + path;
    return out;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string name, colon, limitHex, wantHex;
    int window, spacing, enabled, fast;
    ls >> name >> window >> spacing >> enabled >> fast >> limitHex >> wantHex >> colon;
    if (colon != ":") {
      *error = "malformed row: " + line;
      return out;
    }
    LWMACase c;
    c.name = name;
    c.params = RegTestParams();
    c.params.LWMAWindow = window;
    c.params.TargetSpacing = spacing;
    c.params.FastStartLWMA = fast != 0;
    c.params.setActivation(types::AlgoMask(static_cast<uint16_t>((1u << enabled) - 1)));
    auto limits = c.params.PowLimitBits;
    limits[1] = static_cast<uint32_t>(std::stoul(limitHex, nullptr, 16));
    c.params.setPowLimits(limits);
    std::string item;
    while (ls >> item) {
      const size_t slash = item.find('/');
      BlockPlan plan;
      plan.algo = 1;
      plan.time = static_cast<uint32_t>(std::stoul(item.substr(0, slash)));
      plan.bits = static_cast<uint32_t>(std::stoul(item.substr(slash + 1), nullptr, 16));
      c.blocks.push_back(plan);
    }
    c.want = static_cast<uint32_t>(std::stoul(wantHex, nullptr, 16));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quarlex::consensus::testutil
