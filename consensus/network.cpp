/*
 * Maps a network name to a shared parameter record, built when first requested; callers borrow the
 * pointer, and aliases of one network get the same one.
 */
#include "consensus/network.h"

#include "internal/base/format.h"

namespace quarlex::consensus {

base::Result<const Params*> ParamsFor(std::string_view name) {
  if (name.empty() || name == "main" || name == "mainnet") {
    static const Params main = MainNetParams();
    return &main;
  }
  if (name == "test" || name == "testnet") {
    static const Params test = TestNetParams();
    return &test;
  }
  if (name == "regtest") {
    static const Params reg = RegTestParams();
    return &reg;
  }
  return base::Fail(base::Errorf("unknown network %q", name));
}

}  // namespace quarlex::consensus
