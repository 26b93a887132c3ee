#pragma once
// Network parameters: one immutable record per network ("mainnet",
// "testnet", "regtest"), shared by reference by every component.

#include <array>
#include <cstdint>
#include <string>

#include "consensus/bigint.h"
#include "core/types/algo.h"
#include "core/types/block.h"
#include "core/types/hash.h"

namespace quarlex::consensus {

// The identifiers the merged-mining link checks receive.
struct AuxIDs {
  uint32_t ChainID = 0;
  types::Hash MoneroChainID{};  // the genesis hash
};

struct Params {
  std::string Name;
  std::array<uint8_t, 4> Magic{};  // wire order
  int P2PPort = 0;
  int RPCPort = 0;
  uint8_t AddrVersion = 0;
  std::array<BigInt, types::NumAlgos> PowLimit;  // CompactToBig of PowLimitBits
  std::array<uint32_t, types::NumAlgos> PowLimitBits{};
  std::array<int64_t, types::NumAlgos> AlgoActivation{};  // -1: never on this network
  int64_t TargetSpacing = 0;                              // seconds, whole chain
  int LWMAWindow = 0;
  int MaxConsecutive = 0;
  int64_t MaxFutureTime = 0;
  int64_t BaseSubsidy = 0;
  int64_t HalvingInterval = 0;
  int64_t MaxMoney = 0;
  int CoinbaseMaturity = 0;
  int BalanceWindow = 0;
  int FinalityDepth = 0;
  int FinalityPerFamily = 0;
  int FinalityFamilies = 0;
  uint32_t ChainID = 0;
  int RegistryDeepDepth = 0;
  int64_t LaunchTime = 0;  // 0: none
  bool FastStartLWMA = false;
  types::Block Genesis;
  types::Hash GenesisHash{};

  // The id is valid, has an activation height and height reaches it.
  bool AlgoEnabled(int algo, int64_t height) const;
  // The id is valid and has an activation height.
  bool AlgoEverEnabled(int algo) const;
  types::AlgoMask EnabledAlgos(int64_t height) const;
  int NumEnabled(int64_t height) const;
  // TargetSpacing x max(1, NumEnabled(height)): the spacing one algorithm aims for.
  int64_t TargetSpacingAlgo(int64_t height) const;
  consensus::AuxIDs AuxIDs() const;

  // Stores the compact limits and their expansions.
  void setPowLimits(const std::array<uint32_t, types::NumAlgos>& bits);
  // Activation height 0 for the members of mask, -1 for the others.
  void setActivation(types::AlgoMask mask);
};

// Fresh records (own limits, own genesis copy). They stop the program when
// the genesis block does not match its stored nonce and hash.
Params MainNetParams();
Params TestNetParams();
Params RegTestParams();

}  // namespace quarlex::consensus
