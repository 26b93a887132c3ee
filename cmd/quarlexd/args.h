#pragma once
// The command line and configuration file of quarlexd.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/options/options.h"

namespace quarlex::quarlexd {

// The longest configuration line, its line end included.
inline constexpr size_t MaxConfLine = 65536;

struct Options {
  std::string network;
  bool testnet = false;
  bool regtest = false;
  std::string datadir;
  std::string conf;
  int port = 0;
  bool listen = true;
  std::string bind;
  int rpcport = 0;
  std::string rpcbind;
  std::string rpcuser;
  std::string rpcpassword;
  bool norpc = false;
  bool rpcallowremote = false;
  bool nowallet = false;
  std::string gbtalgo;
  int64_t prune = 0;
  bool txindex = true;
  bool dnsseed = true;
  bool banloopback = false;
  bool version = false;
  std::vector<std::string> connect;
  std::vector<std::string> addnode;
  std::vector<std::string> seednode;

  // "regtest" when -regtest is set, else "testnet" when -testnet is, else
  // -network.
  std::string Network() const;
};

// The option set of quarlexd under a program name, writing into opts.
std::unique_ptr<options::FlagSet> newFlags(const std::string& program, Options& opts);

// The network section a network name reads: "main" for "", "main" and
// "mainnet"; "test" for "test" and "testnet"; any other name unchanged.
std::string confSection(const std::string& network);

using ConfPair = std::pair<std::string, std::string>;

// The entries of a configuration file that apply to a network: those for
// every network first, then the network's own, each in file order. A missing
// file is an empty list.
base::Result<std::vector<ConfPair>> ParseConf(const std::string& path, const std::string& network);
// ParseConf as arguments "-key=value".
base::Result<std::vector<std::string>> ConfArgs(const std::string& path,
                                                const std::string& network);

// Reads the command line (the arguments after the program name) and the
// configuration file; the command line wins. The network that runs is
// settled from the command line and, when it names none, from the file's
// entries outside any section, before the file's network section is chosen.
// out receives the option parser's messages (standard error when empty).
base::Result<Options> parseArgs(std::span<const std::string> args,
                                options::FlagSet::Output out = {});

bool fileExists(const std::string& path);

}  // namespace quarlex::quarlexd
