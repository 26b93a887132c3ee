#pragma once
// Runs quarlexd as a child of the wallet when no node answers: finds the
// program, starts it with the wallet's network settings and its output in a
// log file, reports its state, and stops it (the node's stop call and a
// terminate signal, then a kill after the wait). It only ever touches a node
// it started itself.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "walletui/duration.h"

namespace quarlex::walletui {

class RPCClient;

struct NodeStatus {
  bool managed = false;
  bool running = false;
  int64_t pid = 0;
  std::string binary;
  bool available = false;
  std::string error;
  int64_t uptime = 0;

  // {"managed","running","pid"?,"binary","available","error"?,"uptime"?}
  json::Node ToJSON() const;
};

// The node program: "quarlexd" beside this program (a file, not a
// directory, and executable), else the first executable "quarlexd" on the
// search path, else empty.
std::string FindNodeBinary();
// The same search from a given program directory and search path (tests).
std::string findNodeBinaryIn(const std::string& selfDir, const std::string& searchPath);

class NodeManager {
 public:
  NodeManager();
  ~NodeManager();

  std::string Binary;   // empty: FindNodeBinary at each use
  std::string Network;  // passed as -network
  std::string DataDir;  // passed as -datadir when set
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // "NAME=value" added to the wallet's own
  std::string LogPath;           // the node's output; empty: discarded

  NodeStatus Status();
  base::Status Start();
  // Ends the child if it runs: the node's stop call through rpc (may be
  // null) and a terminate signal, then a kill once `wait` has passed.
  base::Status Stop(RPCClient* rpc, std::chrono::nanoseconds wait);

  struct State;

 private:
  std::string binary() const;
  std::shared_ptr<State> st_;
};

}  // namespace quarlex::walletui
