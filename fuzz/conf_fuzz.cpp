// The daemon's configuration file: the input is written as a quarlex.conf
// and read for each network, alone (ParseConf) and with the command line
// (parseArgs). Every entry read has a key and a trimmed value without comment
// or line end, and the file never makes the reader fail other than with an
// error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_util.h"
#include "cmd/quarlexd/args.h"
#include "internal/platform/platform.h"

namespace {

using quarlex::fuzztest::Check;
using namespace quarlex;

const std::string& Path() {
  static const std::string path = [] {
    std::string tmpl = quarlex::fuzztest::ScratchDir("conf");
    return tmpl + "/quarlex.conf";
  }();
  return path;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    FILE* f = std::fopen(Path().c_str(), "wb");
    Check(f != nullptr, "write input");
    Check(std::fwrite(data, 1, size, f) == size || size == 0, "write input");
    std::fclose(f);
  }
  for (const char* net : {"mainnet", "testnet", "regtest"}) {
    auto pairs = quarlexd::ParseConf(Path(), net);
    if (!pairs) continue;
    for (const auto& p : *pairs) {
      const std::string& key = p.first;
      const std::string& value = p.second;
      Check(value.empty() || (!Blank(value.front()) && !Blank(value.back())), "value not trimmed");
      for (const std::string* s : {&key, &value}) {
        Check(s->find('#') == std::string::npos, "comment kept");
        Check(s->find('\n') == std::string::npos, "line end kept");
      }
    }
    const std::vector<std::string> args = {"-conf=" + Path(), std::string("-network=") + net};
    auto o = quarlexd::parseArgs(args, [](std::string_view) {});
    if (o) Check(!o->conf.empty(), "configuration path lost");
  }
  return 0;
}
