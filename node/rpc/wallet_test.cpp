// The wallet methods through the in-process method table, over a real
// regtest chain, memory pool and wallet.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/rpc/params.h"
#include "node/rpc/server.h"
#include "internal/base/hex.h"
#include "node/wallet/chain_test_util.h"

namespace quarlex::rpc {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One coin in base units. Amounts are printed with eight decimals, so 4 * kCoin reads 4.00000000.
constexpr int64_t kCoin = 100'000'000;

// Holds either a result or an error: on success json is set and code stays 0, on failure json
// stays empty.
struct Reply {
  std::string json;  // the result's JSON text
  int64_t code = 0;  // the error's code, 0 on success
  std::string message;
};

// Runs the handlers on the chain, pool and wallet of the base fixture by looking them up in a
// server's method table and calling them directly. No HTTP request is made, so these tests cover
// the handlers and their error codes, not the transport or the login.
class WalletMethods : public wallet::testutil::WalletOnChain {
 protected:
  // The order is needed: the base sets up what OpenWallet and MakeServer use, and the server takes
  // the wallet as a raw pointer, so the wallet must be open first.
  void SetUp() override {
    WalletOnChain::SetUp();
    OpenWallet();
    server = MakeServer(w.get());
  }
  // Servers go first, since their backend points at the chain, pool and wallet that the base
  // fixture holds.
  void TearDown() override {
    server.reset();
    bare.reset();
    WalletOnChain::TearDown();
  }

  // Passing a null wallet builds a node without one. The backend stores raw pointers, so the
  // server must not outlive the fixture's objects. Port 0 leaves the choice of port to the system.
  std::unique_ptr<Server> MakeServer(wallet::Wallet* wal) {
    Config cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.User = "u";
    cfg.Password = "p";
    cfg.Log = log;
    Backend b;
    b.Params = &params;
    b.Chain = chain.get();
    b.Mempool = pool.get();
    b.Wallet = wal;
    auto s = Server::New(cfg, b);
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }

  // Calls a method with a JSON array of parameters.
  Reply Call(Server& s, std::string_view method, std::string_view paramsJSON = "[]") {
    auto doc = json::Parse(paramsJSON);
    EXPECT_TRUE(doc && doc->Root().IsArray()) << paramsJSON;
    Params ps;
    // Handlers expect each parameter as JSON text, so the raw form is passed on: a string keeps
    // its quotes and null stays the bare word.
    for (const json::Value& v : doc->Root().Items()) ps.emplace_back(v.Raw());
    const Method* m = s.Methods().Find(method);
    EXPECT_NE(m, nullptr) << method;
    auto r = m->Fn(s, ps);
    Reply out;
    if (r) {
      out.json = *r->ToJSON();
      return out;
    }
    auto e = asRPCError(r.error());
    // An error that carries no RPC code shows up as -1. A wrong parameter count has that code too,
    // so the tests check the message as well.
    out.code = e ? e->Code : -1;
    out.message = e ? e->Message : r.error().Message();
    return out;
  }
  Reply Call(std::string_view method, std::string_view paramsJSON = "[]") {
    return Call(*server, method, paramsJSON);
  }
  // For calls that should succeed. A failure is recorded with its message, and the empty text
  // returned then usually trips the caller's comparison too.
  std::string Ok(std::string_view method, std::string_view paramsJSON = "[]") {
    Reply r = Call(method, paramsJSON);
    EXPECT_EQ(r.code, 0) << method << " " << paramsJSON << ": " << r.message;
    return r.json;
  }
  // Adds quotes and escapes nothing, so it suits plain text such as addresses and ids.
  static std::string Q(const std::string& s) { return "\"" + s + "\""; }
  // The text of a JSON string result.
  static std::string Str(const std::string& json) {
    // Anything but a JSON string gives an empty string, which callers can test for before they use
    // the value.
    auto d = json::Parse(json);
    return d && d->Root().IsString() ? d->Root().Text() : std::string();
  }

  std::unique_ptr<Server> server;
  // The server without a wallet. It is kept in the fixture, not in the test, so that TearDown can
  // release it before the chain.
  std::unique_ptr<Server> bare;
};

// One wallet with a single coin serves every case, and each call is meant to be refused, so the
// cases do not affect one another. The checks at the end confirm that nothing was sent.
TEST_F(WalletMethods, ErrorsTable) {
  MatureMinerCoins();
  Fund({kCoin});
  const std::string a = ForeignAddr(1);
  // An address encoded for another network: well formed, but its version does not fit regtest,
  // which sets it apart from the plain nonsense of "nope".
  const std::string mainAddr =
      consensus::EncodeAddress(consensus::KeyHash{}, wallet::testutil::Mainnet());
  // The code shows which layer refused. For example 0.00000545 is a valid amount of 545 units, so
  // it passes the parameter check and the wallet refuses it with -26, whereas 0 fails earlier with
  // -3. An amount of 2 exceeds the one coin funded and gives -6.
  struct Case {
    const char* method;
    std::string params;
    int64_t code;
    std::string message;  // a part of it
  } cases[] = {
      {"sendtoaddress", "[]", -1, "wrong number of parameters; usage: sendtoaddress address amount"},
      {"sendtoaddress", "[" + Q(a) + ", 0]", -3, "amount must be positive"},
      {"sendtoaddress", "[" + Q(a) + ", \"x\"]", -3, "invalid amount"},
      {"sendtoaddress", "[" + Q(a) + ", -1]", -3, "invalid amount"},
      {"sendtoaddress", "[5, 1]", -3, "parameter 1 must be a string"},
      {"sendtoaddress", "[" + Q(mainAddr) + ", 1]", -5, "address: wrong network version"},
      {"sendtoaddress", "[\"nope\", 1]", -5, "Invalid Quarlex address: "},
      {"sendtoaddress", "[" + Q(a) + ", 2]", -6, "Insufficient funds"},
      {"sendtoaddress", "[" + Q(a) + ", 0.00000545]", -26, "amount too small for " + a},
      {"sendmany", "[\"\", {}]", -8, "no recipients"},
      {"sendmany", "[\"\", [1]]", -3, "amounts must be an object {\"address\":amount}"},
      {"sendmany", "[\"\", {\"nope\": 1}]", -5, "Invalid Quarlex address"},
      {"sendmany", "[\"\", {" + Q(a) + ": 0}]", -3, "amount must be positive"},
      {"sendmany", "[\"\", {" + Q(a) + ": 0.1, " + Q(a) + ": 0.2}]", -26,
       "duplicated address: " + a},
      {"sendmany", "[\"\"]", -1, "usage: sendmany \"\" {\"address\":amount,...}"},
      {"listtransactions", "[\"*\", 10, -1]", -8, "Negative count or skip"},
      {"listtransactions", "[\"*\", -1]", -8, "Negative count or skip"},
      {"listtransactions", "[1,2,3,4,5]", -1, "usage: listtransactions"},
      {"gettransaction", "[" + Q(std::string(64, 'a')) + "]", -5,
       "Invalid or non-wallet transaction id"},
      {"gettransaction", "[\"abc\"]", -8, "hash must be 64 hex characters"},
      {"gettransaction", "[]", -1, "usage: gettransaction txid"},
      {"listunspent", "[1, 9, \"x\"]", -3, "addresses must be an array of strings"},
      {"listunspent", "[1, 9, [5]]", -3, "addresses must be an array of strings"},
      {"listunspent", "[1, 9, [\"nope\"]]", -5, "Invalid Quarlex address"},
      {"listunspent", "[1.5]", -3, "parameter 1 must be an integer"},
      {"getaddressesbylabel", "[\"none\"]", -11, "No addresses with label none"},
      {"setlabel", "[\"nope\", \"x\"]", -5, "Invalid Quarlex address"},
      {"setlabel", "[" + Q(a) + "]", -1, "usage: setlabel address label"},
      {"encryptwallet", "[\"\"]", -8, "passphrase cannot be empty"},
      {"walletlock", "[]", -15, "unencrypted wallet, but the command requires an encrypted one"},
      {"walletpassphrase", "[\"x\", 10]", -15, "unencrypted wallet"},
      {"walletpassphrase", "[\"x\", -1]", -8, "Timeout cannot be negative."},
      {"walletpassphrasechange", "[\"x\"]", -1, "usage: walletpassphrasechange"},
      {"keypoolrefill", "[-1]", -8, "Invalid size"},
      {"keypoolrefill", "[100001]", -8, "Invalid size"},
      {"backupwallet", "[" + Q(wdir / "wallet.dat") + "]", -4,
       "Error: Wallet backup failed: backup destination is the wallet file itself"},
      {"getbalance", "[\"*\", \"x\"]", -3, "parameter 2 must be an integer"},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, c.params);
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.params << ": " << r.message;
    EXPECT_THAT(r.message, HasSubstr(c.message)) << c.method << " " << c.params;
  }
  // The one transaction is the funding made at the start.
  EXPECT_EQ(w->TxCount(), 1);
  EXPECT_TRUE(wallet::walletTestAccess::sent(*w).empty());
  // Every payment was refused before a change key was taken.
  EXPECT_EQ(wallet::walletTestAccess::next(*w), 1u);
}

TEST_F(WalletMethods, WithoutAWallet) {
  bare = MakeServer(nullptr);
  // Called without parameters on purpose: sendtoaddress would complain about the count, so getting
  // -32601 shows that the wallet check comes first.
  for (const char* m : {"getnewaddress", "sendtoaddress", "getwalletinfo", "walletlock",
                        "listunspent", "backupwallet"}) {
    Reply r = Call(*bare, m);
    EXPECT_EQ(r.code, -32601) << m;
    EXPECT_EQ(r.message, "Method not found (wallet disabled)") << m;
  }
  // validateaddress works without a wallet and never fails on the address.
  EXPECT_EQ(Call(*bare, "validateaddress", "[\"nope!\"]").json,
            R"({"address":"nope!","error":"base58: invalid character","isvalid":false})");
  const std::string a = ForeignAddr(2);
  // The expected script is built from the decoded hash, set between the fixed bytes of a P2PKH
  // script. The exact comparison also shows that "ismine" and the other wallet members are absent.
  const std::string hash = base::HexEncode(*consensus::DecodeAddress(a, params));
  EXPECT_EQ(Call(*bare, "validateaddress", "[" + Q(a) + "]").json,
            R"({"address":")" + a + R"(","isscript":false,"isvalid":true,"iswitness":false,)" +
                R"("scriptPubKey":"76a914)" + hash + R"(88ac"})");
}

TEST_F(WalletMethods, AddressesLabelsAndValidation) {
  const std::string a = Str(Ok("getnewaddress", "[\"rent\"]"));
  ASSERT_FALSE(a.empty());
  // A null label leaves this address unlabelled, which is why the list below still holds just
  // "rent".
  const std::string b = Str(Ok("getnewaddress", "[null]"));
  EXPECT_EQ(Ok("listlabels"), R"(["rent"])");
  EXPECT_EQ(Ok("setlabel", "[" + Q(b) + ", \"food\"]"), "null");
  // The list comes back sorted, not in the order the labels were made.
  EXPECT_EQ(Ok("listlabels"), R"(["food","rent"])");
  EXPECT_EQ(Ok("getaddressesbylabel", "[\"food\"]"), "{" + Q(b) + R"(:{"purpose":"receive"}})");
  // Needed to ask the wallet for the public key, which cannot be worked out from the address.
  auto pkh = *consensus::DecodeAddress(b, params);
  EXPECT_EQ(Ok("validateaddress", "[" + Q(b) + "]"),
            R"({"address":")" + b + R"(","ischange":false,"ismine":true,"isscript":false,)" +
                R"("isvalid":true,"iswatchonly":false,"iswitness":false,"label":"food",)" +
                R"("pubkey":")" + base::HexEncode(w->PubKey(pkh)) + R"(","scriptPubKey":"76a914)" +
                base::HexEncode(pkh) + R"(88ac"})");
  EXPECT_THAT(Ok("validateaddress", "[" + Q(ForeignAddr(3)) + "]"),
              HasSubstr(R"("ismine":false,"isscript":false)"));
}

TEST_F(WalletMethods, BalancesPaymentsAndHistory) {
  MatureMinerCoins();
  Fund({3 * kCoin, kCoin});
  EXPECT_EQ(Ok("getbalance"), "4.00000000");
  // A lone integer is taken as minconf. The coins have one confirmation, so asking for six leaves
  // nothing.
  EXPECT_EQ(Ok("getbalance", "[6]"), "0.00000000");
  EXPECT_EQ(Ok("getbalance", "[\"*\"]"), "4.00000000");
  EXPECT_EQ(Ok("getbalance", "[\"*\", 0]"), "4.00000000");
  // A minimum above the maximum matches no output and is not an error.
  EXPECT_EQ(Ok("listunspent", "[5, 1]"), "[]");
  const std::string all = Ok("listunspent");
  // An empty address list must not filter, so the reply equals the default one to the letter.
  EXPECT_EQ(Ok("listunspent", "[1, 9999999, []]"), all);
  EXPECT_THAT(all, HasSubstr(R"("amount":3.00000000,"coinbase":false,"confirmations":1,)"));
  EXPECT_THAT(all, HasSubstr(R"("safe":true,"scriptPubKey":"76a914)"));

  // A quoted amount.
  const std::string to = ForeignAddr(4);
  const std::string id =
      Str(Ok("sendtoaddress", "[" + Q(to) + ", \"0.5\"]"));
  // Stops here if the payment failed, since the id is used in the checks that follow.
  ASSERT_EQ(id.size(), 64u);
  const std::string tx = Ok("gettransaction", "[" + Q(id) + "]");
  // The amount is what the recipient gets, as a negative number; the fee of 1,000 units stands
  // apart and is not added to it.
  EXPECT_THAT(tx, HasSubstr(R"("amount":-0.50000000,"confirmations":0,"details":[{"address":")" +
                            to + R"(","amount":-0.50000000,"category":"send","fee":-0.00001000,"vout":0}],)"));
  EXPECT_THAT(tx, HasSubstr(R"("fee":-0.00001000,"hex":")"));
  EXPECT_THAT(tx, HasSubstr(R"("trusted":true,"txid":")" + id + "\""));
  // The payment is still in the pool, so the members that describe a block must be missing.
  EXPECT_EQ(tx.find("blockhash"), std::string::npos);

  // One transaction, several recipients, amounts as written.
  const std::string many =
      Ok("sendmany", "[\"\", {" + Q(ForeignAddr(5)) + ": 0.1, " + Q(ForeignAddr(6)) + ": \"0.2\"}]");
  auto manyId = types::HashFromString(Str(many));
  ASSERT_TRUE(manyId);
  auto info = w->GetTransaction(*manyId);
  ASSERT_TRUE(info);
  // At least two, because a change output may follow the recipients.
  ASSERT_GE(info->Tx->Outputs.size(), 2u);
  // The outputs keep the order in which the recipients were written: 0.1 is 10,000,000 units and
  // comes first, the quoted 0.2 is 20,000,000.
  EXPECT_EQ(info->Tx->Outputs[0].Value, kCoin / 10);
  EXPECT_EQ(info->Tx->Outputs[1].Value, kCoin / 5);

  // Mines both payments into one block, so that each history entry below has a block hash.
  Submit({MineTo(miner.Payee().Script, {*pool->Get(*types::HashFromString(id)),
                                         *pool->Get(*manyId)})});
  const std::string list = Ok("listtransactions");
  auto doc = json::Parse(list);
  ASSERT_TRUE(doc);
  auto items = doc->Root().Items();
  // Two fundings, one payment to a single recipient and one to two: a transaction with several
  // recipients gives one entry for each.
  ASSERT_EQ(items.size(), 5u);  // two receives, three sends
  for (const json::Value& e : items) {
    const bool send = e.Find("category")->Text() == "send";
    // The fee member must be there for sends and missing for receives; comparing with the flag
    // checks both directions.
    EXPECT_EQ(e.Find("fee") != nullptr, send) << e.Raw();
    EXPECT_NE(e.Find("blockhash"), nullptr);
  }
  EXPECT_EQ(Ok("listtransactions", "[\"*\", 0]"), "[]");
  // Five entries less the one skipped leave four, so the count of 2 is what limits the reply.
  EXPECT_EQ(json::Parse(Ok("listtransactions", "[null, 2, 1]"))->Root().Items().size(), 2u);
  EXPECT_THAT(Ok("gettransaction", "[" + Q(id) + "]"), HasSubstr(R"("blockheight":103,)"));
}

// Follows one wallet from unencrypted to encrypted, unlocked, given a new passphrase, locked,
// drained and refilled. Each step relies on the state left by the one before, so the order cannot
// be changed.
TEST_F(WalletMethods, EncryptionAndKeypool) {
  std::string info = Ok("getwalletinfo");
  EXPECT_THAT(info, HasSubstr(R"("encrypted":false,"immature_balance":0.00000000,"keypoolsize":0,)"));
  EXPECT_THAT(info, HasSubstr(R"("paytxfee":0.00002000,"txcount":0,)"));
  EXPECT_EQ(info.find("unlocked_until"), std::string::npos);
  // No size is given, and the wallet's own default fills the pool to 100 keys.
  EXPECT_EQ(Ok("keypoolrefill"), "null");
  EXPECT_THAT(Ok("getwalletinfo"), HasSubstr(R"("keypoolsize":100,)"));
  EXPECT_THAT(Ok("encryptwallet", "[\"pw\"]"), HasSubstr("wallet encrypted; the keypool"));
  EXPECT_EQ(Call("encryptwallet", "[\"pw\"]").code, -15);
  EXPECT_THAT(Ok("getwalletinfo"), HasSubstr(R"("unlocked_until":0,)"));
  // Adding keys needs the passphrase once the wallet is encrypted, and encryption has left it
  // locked.
  EXPECT_EQ(Call("keypoolrefill").code, -13);
  EXPECT_EQ(Call("walletpassphrase", "[\"no\", 10]").code, -14);
  // 0 counts as one second, more than 100,000,000 as that.
  EXPECT_EQ(Ok("walletpassphrase", "[\"pw\", 0]"), "null");
  auto left = w->UnlockedUntil() - std::chrono::system_clock::now();
  // An upper bound alone, as part of the second has already passed when the clock is read.
  EXPECT_LE(left, 1s);
  EXPECT_EQ(Ok("walletpassphrase", "[\"pw\", 200000000]"), "null");
  left = w->UnlockedUntil() - std::chrono::system_clock::now();
  // The margin of 1,000 seconds below the 100,000,000 limit allows for a slow run.
  EXPECT_GT(left, 99'999'000s);
  // Cut to whole seconds in the same way as getwalletinfo does, so the two numbers can be compared
  // exactly.
  const int64_t until = std::chrono::duration_cast<std::chrono::seconds>(
                            w->UnlockedUntil().time_since_epoch())
                            .count();
  EXPECT_THAT(Ok("getwalletinfo"), HasSubstr("\"unlocked_until\":" + std::to_string(until) + ","));
  EXPECT_EQ(Ok("walletpassphrasechange", "[\"pw\", \"pw2\"]"), "null");
  EXPECT_EQ(Ok("walletlock"), "null");
  EXPECT_TRUE(w->IsLocked());
  // The old passphrase must stop working after the change; the new one is tried further down.
  EXPECT_EQ(Call("walletpassphrase", "[\"pw\", 10]").code, -14);
  // A locked wallet hands out its pool, then -12.
  while (w->KeypoolSize() > 0) ASSERT_TRUE(w->NewAddress());
  Reply out = Call("getnewaddress");
  EXPECT_EQ(out.code, -12);
  EXPECT_EQ(out.message, "Error: Keypool ran out, please call keypoolrefill first");
  // The wallet has no coins and its pool is empty, yet the answer is -13: for a payment the lock
  // is reported before either of those.
  EXPECT_EQ(Call("sendtoaddress", "[" + Q(ForeignAddr(1)) + ", 1]").code, -13);
  EXPECT_EQ(Ok("walletpassphrase", "[\"pw2\", 60]"), "null");
  // The largest size allowed, next to the 100,001 that the errors table expects to be refused.
  EXPECT_EQ(Ok("keypoolrefill", "[100000]"), "null");
  EXPECT_EQ(w->KeypoolSize(), 100'000);
  wallet::testutil::TempDir other;
  // The destination is a directory, and the backup lands in it under the name wallet.dat.
  EXPECT_EQ(Ok("backupwallet", "[" + Q(other.Path()) + "]"), "null");
  EXPECT_TRUE(std::filesystem::exists(other / "wallet.dat"));
}

}  // namespace
}  // namespace quarlex::rpc
