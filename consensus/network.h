#pragma once
// The network parameters by name, as the programs' options give it.

#include <string_view>

#include "consensus/params.h"
#include "internal/base/error.h"

namespace quarlex::consensus {

// The parameters of a network name: "", "main" and "mainnet" name the main
// network, "test" and "testnet" the test network, "regtest" the regression-
// test network (case matters). Anything else fails with
// "unknown network <quoted name>". The records live for the whole program.
base::Result<const Params*> ParamsFor(std::string_view name);

}  // namespace quarlex::consensus
