#pragma once
// The explorer's views: one record per thing shown (a block, a transaction,
// an address, a search result, the algorithm rows, the parent chains, the
// network), built from the index, the node and the explorer's own chain
// constants. The same record feeds the HTML page and the JSON API.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "explorer/index.h"
#include "explorer/live.h"
#include "explorer/records.h"
#include "explorer/rpc.h"
#include "explorer/syncer.h"
#include "internal/json/json.h"

namespace quarlex::explorer {

// Chain constants of the explorer: the main network's, on every network.
inline constexpr int64_t kHalvingInterval = 1'051'200;
inline constexpr int64_t kBaseSubsidy = 1'000'000'000;
inline constexpr int64_t kMaxSupply = 2'102'400'000'000'000;
inline constexpr int kSpacing = 60;
inline constexpr int kShareWindow = 360;
inline constexpr int kHistPage = 50;
inline constexpr int kLastBlockDepth = 5000;
inline constexpr size_t kMaxTags = 50;

int64_t BaseSubsidy(int64_t height);
// A reward against the base subsidy of the block after the indexed tip
// (0 when that base is 0).
double NextRewardMultiplier(int64_t rewardSat, int64_t indexedHeight);

struct IOView {
  std::string Address;
  int64_t Value = 0;
  std::string ValueQLX;
  std::string TxID;
  uint32_t N = 0;
  std::string Type;
  bool Known = false;
};

struct TxView {
  std::string TxID;
  bool Coinbase = false;
  int64_t Size = 0;
  std::string BlockHash;
  int64_t BlockHeight = -1;
  int64_t Confirmations = 0;
  int64_t Time = 0;
  int64_t Fee = 0;
  std::string FeeQLX;
  int64_t Total = 0;
  std::string TotalQLX;
  std::vector<IOView> Ins;
  std::vector<IOView> Outs;
  bool Mempool = false;
};

struct BlockView {
  int64_t Height = 0;
  std::string Hash, Prev, Next;
  int64_t Time = 0, MedianTime = 0;
  std::string Algo, Family;
  bool AuxPow = false;
  std::optional<RPCAuxPowData> Parent;
  bool ParentAlert = false;
  double Difficulty = 0;
  std::string Bits;
  uint32_t Nonce = 0;
  int32_t Version = 0;
  std::string MerkleRoot, ChainWork;
  int64_t Size = 0;
  int NTx = 0;
  int64_t Confirmations = 0;
  bool Final = false;
  int64_t Reward = 0;
  std::string RewardQLX;
  int64_t Subsidy = 0, Fees = 0, BaseSubsidy = 0;
  double Multiplier = 0;
  std::string Miner;
  std::vector<TxView> Txs;
};

struct HistView {
  std::string TxID;
  int64_t Height = 0, Time = 0, Delta = 0;
  std::string DeltaQLX;
};

struct AddressView {
  std::string Address, Network;
  int64_t Balance = 0;
  std::string BalanceQLX;
  int64_t Received = 0;
  std::string ReceivedQLX;
  int64_t Sent = 0;
  std::string SentQLX;
  int UTXOs = 0, TxCount = 0, Page = 1, Pages = 1;
  std::vector<HistView> History;
};

struct SearchResult {
  std::string Type, ID, URL;
};

struct AlgoRow {
  std::string Name, Family;
  bool Direct = false;
  double Difficulty = 0, Hashrate = 0;
  int64_t RewardSat = 0;
  std::string RewardQLX;
  double Multiplier = 0;
  int Blocks = 0, Window = 0;
  double SharePct = 0;
  int64_t LastHeight = 0, LastTime = 0;
  bool HasLast = false;
  double TargetShare = 0;
  int NumAlgos = 0;
};

struct HomeView {
  std::shared_ptr<const explorer::Live> Live;
  SyncStatus Sync;
  std::vector<AlgoRow> Algos;
  std::vector<BlockMeta> Blocks, Ribbon;
  int64_t Supply = 0;
  double SupplyPct = 0;
  int64_t MaxSupply = kMaxSupply;
  int64_t FinalHeight = 0, FinalBehind = 0;
  bool HasFinal = false;
  std::map<std::string, bool> AlertTags;
  int Window = kShareWindow;
  bool Errors = false;
};

struct TagView {
  std::string Tag;
  int64_t Count = 0;
  int Alerts = 0;
  bool Deep = false;
  std::string Algo;
  std::vector<RegistryEntry> Entries;
};

struct ParentsView {
  std::shared_ptr<const explorer::Live> Live;
  std::vector<TagView> Tags;
  std::vector<ParentAlert> Alerts;
  int Deep = 0;
  int64_t Entries = 0;
};

struct MempoolTx {
  std::string TxID;
  int64_t Size = 0;
  double Fee = 0;
  std::string FeeQLX;
  int64_t Time = 0;
};

struct RichRow {
  int Rank = 0;
  std::string Address;
  int64_t Balance = 0;
  std::string BalanceQLX;
  double Pct = 0;
};

struct NetworkView {
  std::shared_ptr<const explorer::Live> Live;
  SyncStatus Sync;
  std::vector<PeerView> Peers;
  std::vector<MempoolTx> Mempool;
  int MPTotal = 0;
  std::vector<RichRow> Rich;
};

struct APIEndpoint {
  std::string Path, Desc;
};
const std::vector<APIEndpoint>& apiEndpoints();

// Node answers shared between requests for a few seconds, one fetch at a
// time, so that one client cannot make every page view cost the node a round
// of calls.
class SharedAnswers {
 public:
  explicit SharedAnswers(std::chrono::milliseconds ttl) : ttl_(ttl) {}
  // Registry entries per tag (oldest first, as the node gives them); none
  // for a failed call.
  std::map<std::string, std::optional<std::vector<RegistryEntry>>> Registry(
      const Context& ctx, Caller& rpc, const std::vector<std::string>& tags, int n);
  struct Pool {
    std::vector<PeerView> peers;
    std::vector<MempoolTx> mempool;  // newest first, all of them
  };
  Pool Network(const Context& ctx, Caller& rpc);

 private:
  std::chrono::milliseconds ttl_;
  std::mutex mu_;  // held across a fetch: one at a time
  struct RegEntry {
    std::chrono::steady_clock::time_point at;
    std::map<std::string, std::optional<std::vector<RegistryEntry>>> byTag;
  };
  std::map<int, RegEntry> reg_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, Pool>> pool_;
};

// What the views read.
struct ViewEnv {
  Caller* rpc = nullptr;
  Index* ix = nullptr;
  LiveCache* live = nullptr;
  const Syncer* syncer = nullptr;
  SharedAnswers* shared = nullptr;
};

base::Result<std::string> resolveBlock(const ViewEnv& env, const Context& ctx, std::string_view id);
base::Result<BlockView> blockView(const ViewEnv& env, const Context& ctx, std::string_view id);
TxView txViewFromRec(const TxRec& rec);
base::Result<TxView> txView(const ViewEnv& env, const Context& ctx, std::string_view id);
// `page` is the raw "page" query value.
base::Result<AddressView> addressView(const ViewEnv& env, std::string_view addr,
                                      std::string_view page);
base::Result<SearchResult> search(const ViewEnv& env, const Context& ctx, std::string_view q);
std::vector<AlgoRow> algoRows(const ViewEnv& env, const Live& live);
SyncStatus syncStatus(const ViewEnv& env);
HomeView homeView(const ViewEnv& env, const Context& ctx);
ParentsView parents(const ViewEnv& env, const Context& ctx, int n);
NetworkView network(const ViewEnv& env, const Context& ctx);

// JSON forms (records in field order).
json::Node toJSON(const IOView& v, bool input);
json::Node toJSON(const TxView& v);
json::Node toJSON(const BlockView& v);
json::Node toJSON(const AddressView& v);
json::Node toJSON(const SearchResult& v);
json::Node toJSON(const AlgoRow& v);
json::Node toJSON(const SyncStatus& v);
json::Node toJSON(const FinalRef& v);
json::Node toJSON(const RegistryEntry& v);
json::Node toJSON(const ParentAlert& v);
json::Node toJSON(const PeerView& v);
json::Node toJSON(const RPCAuxPowData& v);
// RFC 3339 in UTC with the fraction of a second ("0001-01-01T00:00:00Z" for
// the zero time).
std::string rfc3339Nano(std::chrono::system_clock::time_point t);

}  // namespace quarlex::explorer
