// The peer server's two files: the address book "peers.dat" and the ban list
// "banlist.json". The first input byte chooses the file that the rest
// becomes (the other one is left out); a peer server is made over the data
// directory (never started) and shows what it loaded. Bans name canonical
// addresses and lie in the future; the book keeps at most its cap. A second
// server over the files that the first one left loads the same.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_util.h"
#include "consensus/params.h"
#include "node/chain/chain.h"
#include "node/chain/logger.h"
#include "node/p2p/server.h"
#include "node/p2p/wire.h"

namespace {

using quarlex::fuzztest::Check;
using namespace quarlex;

struct Quiet : chain::Logger {
  void Print(std::string_view) override {}
};

const std::string& Dir() {
  static const std::string dir = [] {
    std::string tmpl = quarlex::fuzztest::ScratchDir("p2p");
    return tmpl;
  }();
  return dir;
}

constexpr int64_t kNow = 1'800'000'000;

// The chain a peer server follows; opened once, in a directory of its own.
chain::Chain* Chain(const consensus::Params& params) {
  static std::unique_ptr<chain::Chain> ch = [&] {
    chain::Options opt;
    opt.NoSync = true;
    auto c = chain::Chain::OpenWithOptions(Dir() + "-chain", params, std::make_shared<Quiet>(), opt);
    Check(c.has_value(), "open chain");
    return std::move(*c);
  }();
  return ch.get();
}

std::unique_ptr<p2p::Server> Open() {
  static const consensus::Params regtest = consensus::RegTestParams();
  p2p::Config c;
  c.Params = &regtest;
  c.DataDir = Dir();
  c.NoDNSSeed = true;
  c.Log = std::make_shared<Quiet>();
  c.Now = [] { return kNow; };
  return p2p::Server::New(Chain(regtest), nullptr, std::move(c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string peers = Dir() + "/peers.dat", bans = Dir() + "/banlist.json";
  std::filesystem::remove(peers);
  std::filesystem::remove(bans);
  {
    FILE* f = std::fopen((data[0] & 1) ? bans.c_str() : peers.c_str(), "wb");
    Check(f != nullptr, "write input");
    if (size > 1) Check(std::fwrite(data + 1, 1, size - 1, f) == size - 1, "write input");
    std::fclose(f);
  }
  size_t addrs = 0;
  std::vector<p2p::BanEntry> list;
  {
    auto s = Open();
    addrs = s->AddrCount();
    Check(addrs <= 2000, "address book over its cap");
    list = s->Bans();
    for (const auto& b : list) {
      auto canon = p2p::CanonicalIP(b.Address);
      Check(canon.has_value() && *canon == b.Address, "ban of a non-canonical address");
      Check(b.BannedUntil > kNow, "expired ban kept");
    }
    s->Stop();
  }
  auto again = Open();
  Check(again->AddrCount() == addrs, "address book changed on reloading");
  auto list2 = again->Bans();
  Check(list2.size() == list.size(), "ban list changed on reloading");
  for (size_t i = 0; i < list.size(); ++i) {
    Check(list2[i].Address == list[i].Address && list2[i].BannedUntil == list[i].BannedUntil,
          "ban changed on reloading");
  }
  again->Stop();
  return 0;
}
