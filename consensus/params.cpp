/*
 * Builds the parameter record of each network and answers which algorithms are active at a height.
 * A factory starts from the shared values, sets the network's identity, limits and activations,
 * and attaches the genesis block last. The queries all rest on the activation table: single
 * entries are gathered into a mask, the mask is counted, and the count scales the block spacing.
 */
#include "consensus/params.h"

#include <algorithm>

#include "consensus/compact.h"
#include "consensus/genesis.h"

namespace quarlex::consensus {

namespace {

// The values all three networks share.
Params baseParams() {
  Params p;
  p.TargetSpacing = 60;
  p.LWMAWindow = 45;
  p.MaxConsecutive = 6;
  p.MaxFutureTime = 120;
  p.BaseSubsidy = 1'000'000'000;
  p.HalvingInterval = 1'051'200;
  // Twice BaseSubsidy x HalvingInterval, the limit of the sum 1 + 1/2 + 1/4 and so on over
  // successive halvings.
  p.MaxMoney = 2'102'400'000'000'000;
  p.CoinbaseMaturity = 100;
  p.BalanceWindow = 360;
  p.FinalityDepth = 10;
  p.FinalityPerFamily = 2;
  p.FinalityFamilies = 2;
  p.ChainID = 20812;
  p.RegistryDeepDepth = 3;
  p.LaunchTime = 0;
  p.FastStartLWMA = false;
  return p;
}

// Call this after Name and the limits are set: genesisFor depends on both and stops the program on
// a mismatch.
void setGenesis(Params& p) {
  p.Genesis = genesisFor(p);
  p.GenesisHash = p.Genesis.Hash();
}

}  // namespace

bool Params::AlgoEnabled(int algo, int64_t height) const {
  // The id is used as an array index below, so it must be checked first.
  if (!types::ValidAlgo(algo)) return false;
  const int64_t at = AlgoActivation[static_cast<size_t>(algo)];
  return at >= 0 && height >= at;
}

bool Params::AlgoEverEnabled(int algo) const {
  return types::ValidAlgo(algo) && AlgoActivation[static_cast<size_t>(algo)] >= 0;
}

types::AlgoMask Params::EnabledAlgos(int64_t height) const {
  uint16_t bits = 0;
  for (int i = 0; i < types::NumAlgos; ++i) {
    if (AlgoEnabled(i, height)) bits |= static_cast<uint16_t>(1u << i);
  }
  return types::AlgoMask(bits);
}

int Params::NumEnabled(int64_t height) const { return EnabledAlgos(height).Count(); }

int64_t Params::TargetSpacingAlgo(int64_t height) const {
  // With five algorithms, 60 x 5 = 300 seconds each still gives one block per 60 seconds overall.
  // The floor of one keeps the spacing from becoming zero when nothing is enabled.
  return TargetSpacing * std::max(1, NumEnabled(height));
}

consensus::AuxIDs Params::AuxIDs() const { return consensus::AuxIDs{ChainID, GenesisHash}; }

// Change limits through this method; assigning PowLimitBits alone would leave the expanded values
// stale.
void Params::setPowLimits(const std::array<uint32_t, types::NumAlgos>& bits) {
  PowLimitBits = bits;
  for (size_t i = 0; i < bits.size(); ++i) PowLimit[i] = CompactToBig(bits[i]);
}

// Overwrites every entry, including activation heights set earlier.
void Params::setActivation(types::AlgoMask mask) {
  for (int i = 0; i < types::NumAlgos; ++i) {
    AlgoActivation[static_cast<size_t>(i)] = mask.Has(i) ? 0 : -1;
  }
}

Params MainNetParams() {
  Params p = baseParams();
  p.Name = "mainnet";
  p.Magic = {0xF7, 0x51, 0x4C, 0x58};
  p.P2PPort = 7740;
  p.RPCPort = 7741;
  p.AddrVersion = 70;
  p.setPowLimits({0x1e0fffff, 0x1e0fffff, 0x1e00ffff, 0x1e0fffff, 0x1e0fffff, 0x1f07ffff,
                  0x1f07ffff, 0x1f00ffff});
  p.setActivation(types::MaskOf({0, 1, 2, 3, 4}));  // sha256d, scrypt, kawpow, x11, groestl
  p.LaunchTime = 1798909200;                        // 2027-01-02 17:00:00 UTC
  p.FastStartLWMA = true;
  setGenesis(p);
  return p;
}

Params TestNetParams() {
  Params p = baseParams();
  p.Name = "testnet";
  p.Magic = {0xF7, 0x71, 0x6C, 0x33};
  p.P2PPort = 17740;
  p.RPCPort = 17741;
  p.AddrVersion = 127;
  p.setPowLimits({0x1f00ffff, 0x1f00ffff, 0x1f00ffff, 0x1f00ffff, 0x1f00ffff, 0x2007ffff,
                  0x2007ffff, 0x1f00ffff});
  p.setActivation(types::AllAlgos);
  setGenesis(p);
  return p;
}

Params RegTestParams() {
  Params p = baseParams();
  p.Name = "regtest";
  p.Magic = {0xF7, 0x72, 0x6C, 0x78};
  p.P2PPort = 27740;
  p.RPCPort = 27741;
  p.AddrVersion = 127;
  p.setPowLimits({0x207fffff, 0x207fffff, 0x207fffff, 0x207fffff, 0x207fffff, 0x207fffff,
                  0x207fffff, 0x207fffff});
  p.setActivation(types::AllAlgos);
  p.HalvingInterval = 150;
  // Follows the shorter halving interval: 2 x 150 x BaseSubsidy.
  p.MaxMoney = 300 * p.BaseSubsidy;
  setGenesis(p);
  return p;
}

}  // namespace quarlex::consensus
