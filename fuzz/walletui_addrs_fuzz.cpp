// The desktop wallet's local address list: the input is the file, loaded as
// the wallet loads it. The table written back in the wallet's own file form
// loads again, and once written it stays the same through every further
// write and load.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "fuzz/fuzz_util.h"
#include "walletui/amount.h"

namespace {

using quarlex::fuzztest::Check;
using namespace quarlex;

const std::string& Path() {
  static const std::string path = [] {
    std::string tmpl = quarlex::fuzztest::ScratchDir("addrs");
    return tmpl + "/addresses.json";
  }();
  return path;
}

void Write(std::string_view b) {
  FILE* f = std::fopen(Path().c_str(), "wb");
  Check(f != nullptr, "write input");
  if (!b.empty()) Check(std::fwrite(b.data(), 1, b.size(), f) == b.size(), "write input");
  std::fclose(f);
}

std::map<std::string, int64_t> Load() { return walletui::addrBook::loadAddrBook(Path())->all(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Write(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto first = Load();
  Write(walletui::addrBook::fileBytes(first));
  const auto second = Load();
  // Writing mends invalid UTF-8 in the addresses, which may merge two.
  Check(second.size() <= first.size(), "writing added addresses");
  Write(walletui::addrBook::fileBytes(second));
  Check(Load() == second, "address list changed on rewriting");
  return 0;
}
