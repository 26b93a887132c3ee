// quarlex-cli: sends one JSON-RPC call to a running quarlexd and prints the answer.
#include <cstdio>
#include <iostream>

#include "cmd/quarlex-cli/cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  quarlex::cli::Outcome o = quarlex::cli::Run(args, std::cin);
  if (!o.out.empty()) std::fwrite(o.out.data(), 1, o.out.size(), stdout);
  if (!o.err.empty()) std::fwrite(o.err.data(), 1, o.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return o.status;
}
