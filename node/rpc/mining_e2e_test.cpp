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
#include "internal/base/hex.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"
#include "node/chain/testutil/miner.h"
#include "node/mining/fake_parent.h"
#include "node/rpc/cli_test_util.h"
#include "node/rpc/namecoin_test_util.h"

namespace quarlex {
namespace {

using namespace std::chrono_literals;
// Both paths are macros that the build has to define, so the tests start the programs as separate
// processes instead of linking their code.
const std::string bin = QUARLEXD_PATH;
const std::string cliBin = QUARLEX_CLI_PATH;
using rpc::testing::FieldText;
using rpc::testing::NamecoinBytes;

// One running regtest node with fixed credentials.
class MiningE2E : public ::testing::Test {
 protected:
  // The daemon is started once for the whole suite, so the tests share one chain and must not
  // assume a starting height or an empty registry.
  static void SetUpTestSuite() {
    dir = new testproc::TempDir();
    port = testproc::FreePort();
    auto p = testproc::StartDaemon(bin, *dir / "data",
                                   {"-listen=false", "-nowallet", "-rpcport=" + std::to_string(port),
                                    "-rpcuser=u", "-rpcpassword=p"});
    // A failed assertion leaves this function at once with proc still null, which is why the
    // teardown checks it before sending a signal.
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    proc = p->release();
    // The process exists before its RPC port answers. Without this wait the first Cli call could
    // run too early and fail.
    ASSERT_TRUE(testproc::WaitForText(*dir / "data/debug.log", "rpc: listening", 30s));
  }
  static void TearDownTestSuite() {
    if (proc != nullptr) {
      // The node must end by itself with status 0 within 60 seconds, so a hang or crash on
      // shutdown fails the suite too. The directory is deleted last because the node uses it until
      // it has exited.
      proc->Signal(SIGTERM);
      EXPECT_EQ(proc->Wait(60s), 0);
      delete proc;
    }
    delete dir;
  }

  // quarlex-cli's output without its final line end (strings print bare,
  // other results as indented JSON), or "error <code>: <message>".
  static std::string Cli(std::vector<std::string> args) {
    // The connection options go in front of the caller's arguments, so that the method name and
    // its parameters stay together at the end.
    args.insert(args.begin(), {"-regtest", "-rpcport", std::to_string(port), "-rpcuser", "u", "-rpcpassword", "p"});
    return rpc::testing::CliText(testproc::Run(cliBin, args));
  }
  static size_t Count(const std::string& array) {
    auto doc = json::Parse(array);
    // Text that is not a JSON array counts as 0, so an error answer can't pass for a list of
    // hashes.
    return doc && doc->Root().IsArray() ? doc->Root().Items().size() : 0;
  }
  static std::string Q(std::string_view s) {
    std::string out;
    json::AppendQuoted(out, s);
    return out;
  }
  static std::string Address() {
    // The key number is fixed, so each call gives the same address. The comparison of two
    // createauxblock answers below relies on that.
    static const consensus::Params p = consensus::RegTestParams();
    return consensus::EncodeAddress(*consensus::ExtractP2PKH(chain::testutil::MakeKey(4).Script), p);
  }
  // An error answer isn't a number, so std::stoll throws and the test fails instead of going on
  // with a wrong height.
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
  // The first six rows leave the aux argument out and let the server choose the form. The last one
  // forces sha256d, which would be solved directly by default, through a synthetic parent.
  const row rows[] = {{"sha256d", ""}, {"scrypt", ""}, {"x11", ""}, {"groestl", ""},
                      {"kawpow", ""},  {"randomx", ""}, {"sha256d", "true"}};
  for (const auto& r : rows) {
    // The height is read anew for each row and compared as a difference, since earlier rows and
    // other tests have already added blocks.
    const int64_t before = Height();
    std::vector<std::string> args = {"generatetoaddress", "1", Address(), r.algo};
    if (!r.aux.empty()) args.push_back(r.aux);
    const std::string got = Cli(args);
    ASSERT_EQ(Count(got), 1u) << r.algo << ": " << got;
    EXPECT_EQ(Height(), before + 1) << r.algo;
  }
  // Equihash can't be solved directly and has no synthetic parent, so MineBlock fails;
  // generatetoaddress passes the message on under its general code -1.
  const std::string refused =
      "error -1: no synthetic parent for this algo (equihash: merge-mine from a real Zcash-family parent)";
  EXPECT_EQ(Cli({"generatetoaddress", "1", Address(), "equihash200"}), refused);
  EXPECT_EQ(Cli({"generatetoaddress", "1", Address(), "equihash144"}), refused);
  const std::string info = Cli({"getmininginfo"});
  EXPECT_NE(FieldText(info, "algos").find("\"randomx\""), std::string::npos);
}

TEST_F(MiningE2E, MergedMiningWorkAndProofs) {
  const std::string w1 = Cli({"createauxblock", Address()});
  const std::string w1again = Cli({"createauxblock", Address(), "sha256d"});
  // Two answers without a hash would both read "<absent>" and compare equal below, so the field's
  // presence is checked first.
  ASSERT_NE(FieldText(w1, "hash"), "<absent>") << w1;
  // The second call names the algorithm that the first left to the default. Equal hashes show that
  // both calls were given the same work.
  EXPECT_EQ(FieldText(w1, "hash"), FieldText(w1again, "hash"));

  // A proof made by the test for the work: target and height from the work object.
  auto proofFor = [](const std::string& work, int algo, std::string_view tag) {
    auto hash = types::HashFromString(FieldText(work, "hash"));
    // The target in the work object is big-endian hex, so it is read with BigFromBE.
    auto target = consensus::BigFromBE(*base::HexDecode(FieldText(work, "target")));
    auto p = mining::FakeParentAuxPow(algo, target, tag, std::stoll(FieldText(work, "height")), 1'000'000, *hash);
    EXPECT_TRUE(p.has_value());
    return *p;
  };
  // In the chain's own layout the parent tag travels inside the proof, so submitauxblock gets no
  // tag argument here.
  const types::AuxPow own = proofFor(w1, types::AlgoSha256d, "OWNL");
  const std::vector<std::string> submit1 = {"submitauxblock", FieldText(w1, "hash"), base::HexEncode(own.Bytes())};
  EXPECT_EQ(Cli(submit1), "true");
  // The same bytes a second time meet a block that the chain already has, which gives the answer
  // "duplicate" and not an error.
  EXPECT_EQ(Cli(submit1), "duplicate");

  const std::string w2 = Cli({"createauxblock", Address(), "x11"});
  // The proof is made with an empty tag because the Namecoin layout takes its tag from the
  // separate argument "NMCL" of the call.
  const types::AuxPow nmc = proofFor(w2, types::AlgoX11, "");
  EXPECT_EQ(Cli({"submitauxblock", FieldText(w2, "hash"), base::HexEncode(NamecoinBytes(nmc)), "NMCL"}), "true");
  // With a hash and a proof getauxblock acts as a submission, so it must see the block that
  // submitauxblock has just added.
  EXPECT_EQ(Cli({"getauxblock", FieldText(w2, "hash"), base::HexEncode(NamecoinBytes(nmc)), "NMCL"}), "duplicate");
  EXPECT_TRUE(testproc::WaitForText(*dir / "data/debug.log",
                                    "rpc: aux block " + FieldText(w2, "hash") + " accepted (algo x11, parent \"NMCL\")", 5s));

  // A real Zcash-family header in the Namecoin layout is answered with a reason.
  std::ifstream in("../../consensus/testdata/zcash_genesis_header.hex");
  // The path is relative, so the test has to run from the directory that it was written for.
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  // The line end at the close of the file isn't hex and has to go before HexDecode, whose result
  // is used without a check.
  std::string hex = ss.str();
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  const std::string w3 = Cli({"createauxblock", Address(), "equihash200"});
  // The proof for w1 only lends its shape. Its header is replaced by the real one, which commits
  // to nothing from w3, so the submission can't succeed.
  types::AuxPow zec = proofFor(w1, types::AlgoSha256d, "");
  zec.ParentHeader = *base::HexDecode(hex);
  const std::string answer = Cli({"submitauxblock", FieldText(w3, "hash"), base::HexEncode(NamecoinBytes(zec)), "ZEC"});
  EXPECT_NE(answer, "true");
  EXPECT_FALSE(answer.empty());
  // Cli prints RPC errors with "error" in front. Searching only at position 0 lets a reason
  // contain that word further on.
  EXPECT_NE(answer.rfind("error", 0), 0u) << answer;  // a reason, not an error
  // The proofs' blocks show their parent data; the registry counts their tags.
  const std::string b1 = Cli({"getblock", FieldText(w1, "hash")});
  // The inner FieldText takes the auxpowdata object out as text, and the outer one reads the tag
  // from it.
  EXPECT_EQ(FieldText(FieldText(b1, "auxpowdata"), "parentchaintag"), "OWNL") << b1;
  const std::string b2 = Cli({"getblock", FieldText(w2, "hash")});
  EXPECT_EQ(FieldText(FieldText(b2, "auxpowdata"), "parentchaintag"), "NMCL") << b2;
  const std::string summary = Cli({"getparentregistrysummary"});
  EXPECT_NE(summary.find("OWNL"), std::string::npos) << summary;
  EXPECT_NE(summary.find("NMCL"), std::string::npos) << summary;
  // Without a wallet there is no payout for getauxblock.
  EXPECT_EQ(Cli({"getauxblock"}), "error -32601: Method not found (wallet disabled)");
}

}  // namespace
}  // namespace quarlex
