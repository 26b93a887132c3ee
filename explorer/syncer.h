#pragma once
// Keeps the index equal to the node's main chain. Each pass asks the node for
// its height, checks that both sides share the genesis block, rolls the index
// back while its tip is not on the node's chain, then fetches and appends up
// to a batch of missing blocks. The sync task is the index's only writer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "explorer/index.h"
#include "explorer/records.h"
#include "explorer/rpc.h"

namespace quarlex::explorer {

using LogFn = std::function<void(std::string_view line)>;

struct SyncStatus {
  int64_t NodeHeight = 0;   // "nodeheight"
  int64_t IndexHeight = 0;  // "indexheight"
  bool Synced = false;      // "synced"
  std::chrono::system_clock::time_point LastSync{};  // "lastsync"; the zero time before the first
  std::string LastError;    // "lasterror", left out when empty
  int Reorgs = 0;           // "reorgs"
  std::string LastReorg;    // "lastreorg", left out when empty
};

struct FetchedBlock {
  RPCBlock Block;
  std::vector<RPCTx> Txs;
};

// getblock [hash, 2] with its transactions; the answer must be the block asked for.
base::Result<FetchedBlock> FetchBlock(const Context& ctx, Caller& rpc, std::string_view hash);

class Syncer {
 public:
  // interval of 0 or less means 2 s; batch of 0 or less means 200.
  Syncer(Caller& rpc, Index& index, LogFn log, std::chrono::milliseconds interval, int batch);

  // The task body: passes until the context is canceled.
  void Run(const Context& ctx);
  // One pass: more is true when blocks are known to be missing.
  base::Result<bool> Step(const Context& ctx);
  SyncStatus Status() const;

 private:
  base::Status rewind(const Context& ctx, int64_t nodeTip);
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  Caller& rpc_;
  Index& ix_;
  LogFn log_;
  std::chrono::milliseconds interval_;
  int batch_;
  // A link miss with no block appended since the previous one.
  bool missPending_ = false;
  // Blocks asked for per round trip, from the size of the latest blocks and
  // at most the cap (lowered when an answer was too large).
  int window_ = 16;
  int windowCap_ = 100;
  int goodWindows_ = 0;

  mutable std::mutex mu_;
  std::string lastErr_;
  std::chrono::system_clock::time_point lastSync_{};
  int64_t nodeTip_ = 0;
  int reorgs_ = 0;
  std::string lastReorg_;
};

}  // namespace quarlex::explorer
