#pragma once
// The explorer's records of the node's JSON-RPC answers and of its live
// state. Keys are noted beside the fields; further keys of the node's answers
// are ignored when decoding.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarlex::explorer {

// "getblock" merged-mining summary ("auxpowdata").
struct RPCAuxPowData {
  std::string ParentChainTag;  // "parentchaintag"
  std::string ParentHash;      // "parenthash"
  std::string ParentPrevHash;  // "parentprevhash"
  int64_t ParentHeight = 0;    // "parentheight"
  uint32_t ChainIndex = 0;     // "chainindex"
  int ChainBranchLen = 0;      // "chainbranchlen"
  int CBBranchLen = 0;         // "coinbasebranchlen"
  bool operator==(const RPCAuxPowData&) const = default;
};

struct RPCBlock {
  std::string Hash;           // "hash"
  int64_t Confirmations = 0;  // "confirmations"
  int64_t Height = 0;         // "height"
  int32_t Version = 0;        // "version"
  std::string Algo;           // "algo"
  bool AuxPow = false;        // "auxpow"
  std::string MerkleRoot;     // "merkleroot"
  int64_t Time = 0;           // "time"
  int64_t MedianTime = 0;     // "mediantime"
  uint32_t Nonce = 0;         // "nonce"
  std::string Bits;           // "bits"
  double Difficulty = 0;      // "difficulty"
  std::string ChainWork;      // "chainwork"
  std::string Prev;           // "previousblockhash"
  std::string Next;           // "nextblockhash"
  bool Final = false;         // "final"
  int64_t Size = 0;           // "size"
  int NTx = 0;                // "nTx"
  std::string Tx;             // "tx", the raw JSON text (empty when absent)
  std::optional<RPCAuxPowData> AuxPowData;  // "auxpowdata"
};

struct RPCVin {
  std::string Coinbase;   // "coinbase"
  std::string TxID;       // "txid"
  uint32_t Vout = 0;      // "vout"
  uint32_t Sequence = 0;  // "sequence"
};

struct RPCScript {
  std::string Hex;      // "hex"
  std::string Type;     // "type"
  std::string Address;  // "address"
};

struct RPCOut {
  double Value = 0;        // "value", coins
  uint32_t N = 0;          // "n"
  RPCScript ScriptPubKey;  // "scriptPubKey"
};

struct RPCTx {
  std::string TxID;           // "txid"
  int64_t Size = 0;           // "size"
  int32_t Version = 0;        // "version"
  uint32_t LockTime = 0;      // "locktime"
  std::vector<RPCVin> Vin;    // "vin"
  std::vector<RPCOut> Vout;   // "vout"
  std::string BlockHash;      // "blockhash"
  int64_t Confirmations = 0;  // "confirmations"
  int64_t Time = 0;           // "time"
};

// One element of "getpeerinfo".
struct PeerView {
  uint64_t ID = 0;       // "id"
  std::string Addr;      // "addr"
  bool Inbound = false;  // "inbound"
  std::string SubVer;    // "subver"
  int64_t Synced = 0;    // "synced_headers"
  double PingTime = 0;   // "pingtime", seconds
  int64_t ConnTime = 0;  // "conntime", Unix seconds
};

// ---- Live state ----

struct AlgoInfo {
  double Difficulty = 0;  // "difficulty"
  std::string Bits;       // "bits"
  double Reward = 0;      // "reward", coins
  int64_t RewardSat = 0;  // "rewardsat"
  std::string Family;     // "family"
  bool Direct = false;    // "direct"
};

struct FinalRef {
  std::string Hash;    // "hash"
  int64_t Height = 0;  // "height"
};

struct RegistryEntry {
  std::string Tag;         // "tag"
  std::string ParentHash;  // "parenthash"
  std::string ParentPrev;  // "parentprev"
  int64_t ParentHeight = 0;  // "parentheight"
  int64_t QlxHeight = 0;     // "qlxheight"
  std::string QlxHash;       // "qlxhash"
};

struct ParentAlert {
  std::string Tag;           // "tag"
  int64_t ParentHeight = 0;  // "parentheight"
  int64_t Depth = 0;         // "depth"
  bool Deep = false;         // "deep"
  RegistryEntry Old;         // "old"
  RegistryEntry New;         // "new"
};

}  // namespace quarlex::explorer

namespace quarlex::explorer {
// Base units of a coin amount as the node writes it: the whole part of
// amount x 100,000,000 + 0.5 for amounts of 0 or more, the negative of the
// magnitude's conversion below 0 (halves round away from zero). Not-a-number,
// infinities and amounts outside the 64-bit range of units have no value.
std::optional<int64_t> SatChecked(double coins);
// SatChecked for values already known to convert (0 otherwise).
int64_t Sat(double coins);
}  // namespace quarlex::explorer
