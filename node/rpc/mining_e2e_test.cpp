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
#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"
#include "node/chain/testutil/miner.h"
#include "node/mining/fake_parent.h"

namespace quarlex {
namespace {

using namespace std::chrono_literals;
const std::string bin = QUARLEXD_PATH;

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

  // The result's JSON text, or "error <code>: <message>".
  static std::string Rpc(std::string_view method, std::string_view params = "[]") {
    http::Client c("127.0.0.1", static_cast<uint16_t>(port), http::ClientOptions{120s});
    const std::string body = "{\"method\":\"" + std::string(method) + "\",\"params\":" + std::string(params) + ",\"id\":1}";
    auto r = c.Post("/", {{"Authorization", http::BasicAuthValue("u", "p")}}, body);
    if (!r) return "transport: " + r.error().Message();
    auto doc = json::Parse(r->body);
    if (!doc) return "bad reply: " + r->body;
    const json::Value* err = doc->Root().Find("error");
    if (err != nullptr && !err->IsNull()) {
      return "error " + err->Find("code")->Text() + ": " + err->Find("message")->Text();
    }
    return std::string(doc->Root().Find("result")->Raw());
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
  static int64_t Height() { return std::stoll(Field(Rpc("getmininginfo"), "blocks")); }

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
    std::string params = "[1, " + Q(Address()) + ", " + Q(r.algo);
    if (!r.aux.empty()) params += ", " + r.aux;
    const std::string got = Rpc("generatetoaddress", params + "]");
    ASSERT_EQ(got.size(), 68u) << r.algo << ": " << got;
    EXPECT_EQ(Height(), before + 1) << r.algo;
  }
  const std::string refused =
      "error -1: no synthetic parent for this algo (equihash: merge-mine from a real Zcash-family parent)";
  EXPECT_EQ(Rpc("generatetoaddress", "[1, " + Q(Address()) + ", \"equihash200\"]"), refused);
  EXPECT_EQ(Rpc("generatetoaddress", "[1, " + Q(Address()) + ", \"equihash144\"]"), refused);
  const std::string info = Rpc("getmininginfo");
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
  const std::string w1 = Rpc("createauxblock", "[" + Q(Address()) + "]");
  const std::string w1again = Rpc("createauxblock", "[" + Q(Address()) + ", \"sha256d\"]");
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
  const std::string submit1 = "[" + Q(Field(w1, "hash")) + ", " + Q(base::HexEncode(own.Bytes())) + "]";
  EXPECT_EQ(Rpc("submitauxblock", submit1), "true");
  EXPECT_EQ(Rpc("submitauxblock", submit1), "\"duplicate\"");

  const std::string w2 = Rpc("createauxblock", "[" + Q(Address()) + ", \"x11\"]");
  const types::AuxPow nmc = proofFor(w2, types::AlgoX11, "");
  const std::string submit2 =
      "[" + Q(Field(w2, "hash")) + ", " + Q(base::HexEncode(namecoinBytes(nmc))) + ", \"NMCL\"]";
  EXPECT_EQ(Rpc("submitauxblock", submit2), "true");
  EXPECT_EQ(Rpc("getauxblock", submit2), "\"duplicate\"");
  EXPECT_TRUE(testproc::WaitForText(*dir / "data/debug.log",
                                    "rpc: aux block " + Field(w2, "hash") + " accepted (algo x11, parent \"NMCL\")", 5s));

  // A real Zcash-family header in the Namecoin layout is answered with a reason.
  std::ifstream in("../../consensus/testdata/zcash_genesis_header.hex");
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string hex = ss.str();
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  const std::string w3 = Rpc("createauxblock", "[" + Q(Address()) + ", \"equihash200\"]");
  types::AuxPow zec = proofFor(w1, types::AlgoSha256d, "");
  zec.ParentHeader = *base::HexDecode(hex);
  const std::string answer =
      Rpc("submitauxblock", "[" + Q(Field(w3, "hash")) + ", " + Q(base::HexEncode(namecoinBytes(zec))) + ", \"ZEC\"]");
  EXPECT_EQ(answer.front(), '"') << answer;
  EXPECT_NE(answer, "true");
  // Without a wallet there is no payout for getauxblock.
  EXPECT_EQ(Rpc("getauxblock"), "error -32601: Method not found (wallet disabled)");
}

}  // namespace
}  // namespace quarlex
