#pragma once
// A short-lived cache of one snapshot of the node's live state, shared by the
// pages and the JSON API, so that a burst of page views costs the node at most
// one set of seven calls every few seconds. A snapshot is never changed once
// stored: readers use it without locks.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "explorer/records.h"
#include "explorer/rpc.h"

namespace quarlex::explorer {

struct Live {
  std::string Chain;        // "chain"
  int64_t Blocks = 0;       // "blocks"
  int64_t Headers = 0;      // "headers"
  std::string BestHash;     // "bestblockhash"
  bool IBD = false;         // "initialblockdownload"
  int64_t MedianTime = 0;   // "mediantime"
  std::map<std::string, AlgoInfo> Algos;  // "algos"
  std::optional<FinalRef> LastFinal;      // "lastfinal"
  int64_t FinalDepth = 0;   // "finalitydepth"
  int64_t FinalPerFam = 0;  // "finalityperfamily"
  int64_t FinalFams = 0;    // "finalityfamilies"
  std::vector<ParentAlert> Alerts;         // "alerts"
  std::map<std::string, int64_t> Registry;  // "registry"
  int Connections = 0;      // "connections"
  int ConnIn = 0;           // "connections_in"
  int ConnOut = 0;          // "connections_out"
  std::string SubVersion;   // "subversion"
  int64_t MempoolSize = 0;  // "mempoolsize"
  int64_t MempoolBytes = 0;  // "mempoolbytes"
  std::chrono::system_clock::time_point FetchedAt;  // "fetchedat"
  std::chrono::steady_clock::time_point FetchedMono;  // the same on the monotonic clock
  std::vector<std::string> Errors;  // "errors", left out when empty

  // The algorithm names among Algos in table order; without any, the five
  // names of the first algorithms.
  std::vector<std::string> EnabledAlgos() const;
  int DeepAlerts() const;
  // Every tag with an alert: true when one of its alerts is deep.
  std::map<std::string, bool> AlertTags() const;
  // Registry tags by entry count, highest first; ties in byte order.
  std::vector<std::string> SortedTags() const;
};

class LiveCache {
 public:
  // ttl and timeout of 0 or less mean 5 s and 8 s.
  LiveCache(Caller& rpc, std::chrono::milliseconds ttl, std::chrono::milliseconds timeout);

  // The current snapshot, fetched when older than the TTL. Never fails: the
  // failed calls are listed in the snapshot's Errors.
  std::shared_ptr<const Live> Get(const Context& ctx);

 private:
  std::shared_ptr<const Live> fresh();  // the current one when fresh
  std::shared_ptr<Live> fetch(const Context& ctx, const std::shared_ptr<const Live>& prev);

  Caller& rpc_;
  std::chrono::milliseconds ttl_, timeout_;
  std::mutex mu_;       // the current snapshot only
  std::mutex fetchMu_;  // one fetch at a time
  std::shared_ptr<const Live> cur_;
};

}  // namespace quarlex::explorer
