#pragma once
// The command line of quarlex-explorer.

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quarlex::explorercmd {

struct Options {
  std::string rpc, rpcuser, rpcpassword, rpccookie;
  std::chrono::milliseconds rpctimeout{10000};
  std::string listen, datadir;
  std::chrono::milliseconds poll{2000};
  double apirate = 5;
  int apiburst = 20;
  bool trustproxy = false;
  bool version = false;
};

// The default index directory: the user's configuration directory with
// "Quarlex/explorer", else the home directory with ".quarlex/explorer", else
// "explorer-data" in the working directory.
std::string defaultDataDir();

// "1m30s", "500ms", "2h": one or more decimal numbers, each with its unit.
base::Result<std::chrono::milliseconds> parseDuration(std::string_view text);

// Parses the arguments after the program name. Help and errors are printed
// by the parser; options::ErrHelp means "-h" was given. A stray argument is
// an error.
base::Result<Options> parseArgs(const std::vector<std::string>& args);

}  // namespace quarlex::explorercmd
