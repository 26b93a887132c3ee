// Mining through a running quarlexd: every algorithm that has a direct or a
// synthetic form, merged-mining work from the cache, proofs in both layouts.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "consensus/address.h"
#include "consensus/compact.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "core/types/algo.h"
#include "core/types/varint.h"
#include "internal/base/hex.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"
#include "node/chain/testutil/miner.h"
#include "node/mining/fake_parent.h"

namespace quarlex {
namespace {

using namespace std::chrono_literals;
const std::string bin = QUARLEXD_PATH;
const std::string cliBin = QUARLEX_CLI_PATH;

// One running regtest node with fixed credentials.
class MiningE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testproc::TempDir();
    port = testproc::FreePort();
    auto p = testproc::StartDaemon(bin, *dir / "data",
                                   {"-listen=false", "-nowallet", "-rpcport=" + std::to_string(port),
                                    "-rpcuser=u", "-rpcpassword=p"});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    proc = p->release();
    ASSERT_TRUE(testproc::WaitForText(*dir / "data/debug.log", "rpc: listening", 30s));
  }
  static void TearDownTestSuite() {
    if (proc != nullptr) {
      proc->Signal(SIGTERM);
      EXPECT_EQ(proc->Wait(60s), 0);
      delete proc;
    }
    delete dir;
  }

  // quarlex-cli's output without its final line end (strings print bare,
  // other results as indented JSON), or "error <code>: <message>".
  static std::string Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"-regtest", "-rpcport", std::to_string(port), "-rpcuser", "u", "-rpcpassword", "p"});
    auto r = testproc::Run(cliBin, args);
    if (r.status == 1 && r.err.rfind("error code: ", 0) == 0) {
      const size_t nl = r.err.find('\n');
      std::string msg = r.err.substr(r.err.find('\n', nl + 1) + 1);
      if (!msg.empty() && msg.back() == '\n') msg.pop_back();
      return "error " + r.err.substr(12, nl - 12) + ": " + msg;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static size_t Count(const std::string& array) {
    auto doc = json::Parse(array);
    return doc && doc->Root().IsArray() ? doc->Root().Items().size() : 0;
  }
  static std::string Q(std::string_view s) {
    std::string out;
    json::AppendQuoted(out, s);
    return out;
  }
  static std::string Field(const std::string& obj, std::string_view key) {
    auto doc = json::Parse(obj);
    if (!doc || !doc->Root().IsObject()) return "<" + obj + ">";
    const json::Value* v = doc->Root().Find(key);
    return v ? (v->IsString() ? v->Text() : std::string(v->Raw())) : "<absent>";
  }
  static std::string Address() {
    static const consensus::Params p = consensus::RegTestParams();
    return consensus::EncodeAddress(*consensus::ExtractP2PKH(chain::testutil::MakeKey(4).Script), p);
  }
  static int64_t Height() { return std::stoll(Cli({"getblockcount"})); }

  static testproc::TempDir* dir;
  static testproc::Process* proc;
  static int port;
};
testproc::TempDir* MiningE2E::dir = nullptr;
testproc::Process* MiningE2E::proc = nullptr;
int MiningE2E::port = 0;

TEST_F(MiningE2E, GenerateEveryAlgorithmWithAForm) {
  struct row {
    std::string algo;
    std::string aux;  // "" for the default
  };
  const row rows[] = {{"sha256d", ""}, {"scrypt", ""}, {"x11", ""}, {"groestl", ""},
                      {"kawpow", ""},  {"randomx", ""}, {"sha256d", "true"}};
  for (const auto& r : rows) {
    const int64_t before = Height();
    std::vector<std::string> args = {"generatetoaddress", "1", Address(), r.algo};
    if (!r.aux.empty()) args.push_back(r.aux);
    const std::string got = Cli(args);
    ASSERT_EQ(Count(got), 1u) << r.algo << ": " << got;
    EXPECT_EQ(Height(), before + 1) << r.algo;
  }
  const std::string refused =
      "error -1: no synthetic parent for this algo (equihash: merge-mine from a real Zcash-family parent)";
  EXPECT_EQ(Cli({"generatetoaddress", "1", Address(), "equihash200"}), refused);
  EXPECT_EQ(Cli({"generatetoaddress", "1", Address(), "equihash144"}), refused);
  const std::string info = Cli({"getmininginfo"});
  EXPECT_NE(Field(info, "algos").find("\"randomx\""), std::string::npos);
}

// The Namecoin layout of a proof.
base::Bytes namecoinBytes(const types::AuxPow& p) {
  base::Writer w;
  w.WriteBytes(p.ParentCoinbase);
  w.WriteBytes(std::array<uint8_t, 32>{});
  types::WriteVarInt(w, static_cast<int64_t>(p.CoinbaseBranch.size()));
  for (const auto& h : p.CoinbaseBranch) w.WriteBytes(h);
  w.WriteU32(p.CoinbaseIndex);
  types::WriteVarInt(w, static_cast<int64_t>(p.ChainBranch.size()));
  for (const auto& h : p.ChainBranch) w.WriteBytes(h);
  w.WriteU32(p.ChainIndex);
  w.WriteBytes(p.ParentHeader);
  return w.Take();
}

TEST_F(MiningE2E, MergedMiningWorkAndProofs) {
  const std::string w1 = Cli({"createauxblock", Address()});
  const std::string w1again = Cli({"createauxblock", Address(), "sha256d"});
  ASSERT_NE(Field(w1, "hash"), "<absent>") << w1;
  EXPECT_EQ(Field(w1, "hash"), Field(w1again, "hash"));

  // A proof made by the test for the work: target and height from the work object.
  auto proofFor = [](const std::string& work, int algo, std::string_view tag) {
    auto hash = types::HashFromString(Field(work, "hash"));
    auto target = consensus::BigFromBE(*base::HexDecode(Field(work, "target")));
    auto p = mining::FakeParentAuxPow(algo, target, tag, std::stoll(Field(work, "height")), 1'000'000, *hash);
    EXPECT_TRUE(p.has_value());
    return *p;
  };
  const types::AuxPow own = proofFor(w1, types::AlgoSha256d, "OWNL");
  const std::vector<std::string> submit1 = {"submitauxblock", Field(w1, "hash"), base::HexEncode(own.Bytes())};
  EXPECT_EQ(Cli(submit1), "true");
  EXPECT_EQ(Cli(submit1), "duplicate");

  const std::string w2 = Cli({"createauxblock", Address(), "x11"});
  const types::AuxPow nmc = proofFor(w2, types::AlgoX11, "");
  EXPECT_EQ(Cli({"submitauxblock", Field(w2, "hash"), base::HexEncode(namecoinBytes(nmc)), "NMCL"}), "true");
  EXPECT_EQ(Cli({"getauxblock", Field(w2, "hash"), base::HexEncode(namecoinBytes(nmc)), "NMCL"}), "duplicate");
  EXPECT_TRUE(testproc::WaitForText(*dir / "data/debug.log",
                                    "rpc: aux block " + Field(w2, "hash") + " accepted (algo x11, parent \"NMCL\")", 5s));

  // A real Zcash-family header in the Namecoin layout is answered with a reason.
  std::ifstream in("../../consensus/testdata/zcash_genesis_header.hex");
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string hex = ss.str();
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  const std::string w3 = Cli({"createauxblock", Address(), "equihash200"});
  types::AuxPow zec = proofFor(w1, types::AlgoSha256d, "");
  zec.ParentHeader = *base::HexDecode(hex);
  const std::string answer = Cli({"submitauxblock", Field(w3, "hash"), base::HexEncode(namecoinBytes(zec)), "ZEC"});
  EXPECT_NE(answer, "true");
  EXPECT_FALSE(answer.empty());
  EXPECT_NE(answer.rfind("error", 0), 0u) << answer;  // a reason, not an error
  // The proofs' blocks show their parent data; the registry counts their tags.
  const std::string b1 = Cli({"getblock", Field(w1, "hash")});
  EXPECT_EQ(Field(Field(b1, "auxpowdata"), "parentchaintag"), "OWNL") << b1;
  const std::string b2 = Cli({"getblock", Field(w2, "hash")});
  EXPECT_EQ(Field(Field(b2, "auxpowdata"), "parentchaintag"), "NMCL") << b2;
  const std::string summary = Cli({"getparentregistrysummary"});
  EXPECT_NE(summary.find("OWNL"), std::string::npos) << summary;
  EXPECT_NE(summary.find("NMCL"), std::string::npos) << summary;
  // Without a wallet there is no payout for getauxblock.
  EXPECT_EQ(Cli({"getauxblock"}), "error -32601: Method not found (wallet disabled)");
}

}  // namespace
}  // namespace quarlex
