// Every registered JSON-RPC method of a real, started regtest node (chain,
// pool, wallet, peer server) fed with hostile parameter lists: wrong types,
// numbers at and past the integer limits, negative values, empty and very
// long strings, deep nesting. Each call must come back as a result or a coded
// error; none may crash, hang or end as -32603 "internal error" because a
// handler threw where it should have refused the input.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"
#include "node/chain/chain_test_util.h"
#include "node/node.h"
#include "node/rpc/params.h"
#include "node/rpc/server.h"

namespace quarlex::rpc {
namespace {

using chain::testutil::CaptureLog;

struct Reply {
  bool ok = false;
  int64_t code = 0;
  std::string message;
};

// Parameter texts that no method should take on trust.
std::vector<std::string> HostileValues() {
  std::vector<std::string> v = {
      "null",
      "true",
      "false",
      "0",
      "-1",
      "1",
      "2",
      "-0",
      "-0.0",
      "0.5",
      "-0.00000001",
      "2147483648",
      "-2147483649",
      "4294967296",
      "9223372036854775807",
      "-9223372036854775808",
      "9223372036854775808",
      "-9223372036854775809",
      "18446744073709551616",
      "99999999999999999999999999999999999999",
      "1e308",
      "1e400",
      "-1e400",
      "1e-400",
      "123456789.123456789",
      R"("")",
      R"("-1")",
      R"("0")",
      R"("9223372036854775808")",
      R"("1e400")",
      R"("nan")",
      R"("inf")",
      R"("*")",
      R"("\u0000")",
      R"("\ud800")",
      R"("é")",
      R"("127.0.0.1")",
      R"("[::1]:0")",
      R"("add")",
      R"("remove")",
      R"("sha256d")",
      R"("scrypt")",
      "\"" + std::string(64, 'f') + "\"",
      "\"" + std::string(64, '0') + "\"",
      "\"" + std::string(63, 'a') + "\"",
      "\"" + std::string(65, 'a') + "\"",
      "\"" + std::string(200000, '0') + "\"",
      "\"" + std::string(1 << 20, 'z') + "\"",
      "[]",
      "{}",
      "[1,2,3]",
      R"([""])",
      R"([null])",
      R"({"":1})",
      R"({"a":null})",
      R"([{"txid":")" + std::string(64, 'a') + R"(","vout":-1}])",
      R"({"txid":")" + std::string(64, 'a') + R"(","vout":4294967296})",
      R"({"mode":"proposal","data":"00"})",
      R"({"algo":-1,"rules":[[]]})",
  };
  const int deep = json::kMaxDepth - 2;
  v.push_back(std::string(deep, '[') + std::string(deep, ']'));
  std::string obj;
  for (int i = 0; i < deep; ++i) obj += "{\"a\":";
  obj += "1";
  obj.append(deep, '}');
  v.push_back(obj);
  return v;
}

// Large values are only tried alone or beside plain fillers: they make the
// grid slow without finding more.
bool IsLarge(const std::string& v) { return v.size() > 4096; }

class HostileParams : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd = cwd;
    // A method that writes where it is told (backupwallet) writes here.
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);

    node::Config c;
    c.Network = "regtest";
    c.DataDir = dir / "data";
    c.Log = log;
    c.Listen = false;
    c.NoDNSSeed = true;
    c.Chain.NoSync = true;
    c.RPCPort = testproc::FreePort();
    c.RPCUser = "u";
    c.RPCPassword = "p";
    auto n = node::Node::New(std::move(c));
    ASSERT_TRUE(n) << n.error().Message();
    nd = std::move(*n);
    ASSERT_TRUE(nd->Start());
    srv = nd->RPC();
    ASSERT_NE(srv, nullptr);

    // A chain with mature coins in the wallet and one payment in the pool.
    Reply a = Call("getnewaddress", "[]");
    ASSERT_TRUE(a.ok) << a.message;
    addr = a.message;
    Reply g = Call("generatetoaddress", "[105, " + Q(addr) + "]");
    ASSERT_TRUE(g.ok) << g.message;
    Reply h = Call("getbestblockhash", "[]");
    ASSERT_TRUE(h.ok);
    tip = h.message;
    Reply s = Call("sendtoaddress", "[" + Q(addr) + ", 1]");
    ASSERT_TRUE(s.ok) << s.message;
    txid = s.message;
  }
  void TearDown() override {
    if (nd) nd->Stop();
    nd.reset();
    if (!oldCwd.empty()) {
      EXPECT_EQ(::chdir(oldCwd.c_str()), 0);
    }
  }

  static std::string Q(const std::string& s) {
    std::string out;
    json::AppendQuoted(out, s);
    return out;
  }

  // Runs a method with a params text; a string result comes back as its text,
  // any other result as JSON.
  Reply Call(std::string_view method, std::string_view params) {
    auto r = srv->call(method, params);
    Reply out;
    if (r) {
      out.ok = true;
      auto text = r->ToJSON();
      EXPECT_TRUE(text) << method << " " << params.substr(0, 200) << ": result cannot be written";
      if (text) {
        auto d = json::Parse(*text);
        out.message = d && d->Root().IsString() ? d->Root().Text() : *text;
      }
      return out;
    }
    auto e = asRPCError(r.error());
    out.code = e ? e->Code : -1;
    out.message = e ? e->Message : r.error().Message();
    return out;
  }

  // Fails the test for an answer that is the server's catch-all for an
  // exception.
  void Check(std::string_view method, const std::string& params) {
    Reply r = Call(method, params);
    ++calls;
    const bool panicked = r.code == -32603 && r.message == "internal error";
    std::string shown = params.size() > 160 ? params.substr(0, 160) + "..." : params;
    EXPECT_FALSE(panicked) << method << " " << shown;
  }
  // No handler logged a caught exception since the last look.
  void NoPanicLogged(std::string_view method) {
    const auto lines = log->Lines();
    for (size_t i = seen; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].find("rpc: panic in"), std::string::npos) << method << ": " << lines[i];
    }
    seen = lines.size();
  }

  // Every method but those in skip, with lists of one to three parameters
  // holding one hostile value at one position and fillers elsewhere. Methods
  // that write the wallet file or run the passphrase's key derivation when a
  // list happens to be valid get the plain filler only.
  void Grid(const std::set<std::string>& skip, const std::set<std::string>& only = {}) {
    const std::vector<std::string> values = HostileValues();
    const std::vector<std::string> allFillers = {"1", Q(addr), Q(tip), Q(txid), "true"};
    const std::vector<std::string> plainFiller = {"1"};
    const std::set<std::string> costly = {"getnewaddress", "keypoolrefill", "setlabel", "backupwallet",
                                          "walletpassphrase", "walletpassphrasechange", "encryptwallet"};
    for (const std::string& m : srv->MethodNames()) {
      if (skip.count(m) || (!only.empty() && !only.count(m))) continue;
      const std::vector<std::string>& fillers = costly.count(m) ? plainFiller : allFillers;
      Check(m, "[]");
      Check(m, "null");
      Check(m, "{}");
      Check(m, R"({"x":1})");
      for (const std::string& v : values) {
        for (size_t n = 1; n <= 3; ++n) {
          for (size_t pos = 0; pos < n; ++pos) {
            for (const std::string& f : fillers) {
              if (IsLarge(v) && f != "1") continue;
              std::string list = "[";
              for (size_t k = 0; k < n; ++k) {
                if (k) list += ",";
                list += k == pos ? v : f;
              }
              list += "]";
              Check(m, list);
            }
          }
        }
        // The same value everywhere, and far too many parameters.
        if (!IsLarge(v)) {
          Check(m, "[" + v + "," + v + "]");
          std::string many = "[";
          for (int k = 0; k < 12; ++k) many += (k ? "," : "") + v;
          Check(m, many + "]");
        }
      }
      NoPanicLogged(m);
    }
  }

  testproc::TempDir dir;
  std::string oldCwd;
  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  std::unique_ptr<node::Node> nd;
  Server* srv = nullptr;
  std::string addr, tip, txid;
  int64_t calls = 0;
  size_t seen = 0;
};

TEST_F(HostileParams, EveryMethodRefusesBadInputWithACode) {
  // stop would end the node under the test; encryptwallet is tried last, as
  // it changes what the wallet methods answer; addnode dials what it is
  // given, so it only gets loopback addresses and texts it must refuse
  // before any lookup.
  Grid({"stop", "encryptwallet", "addnode"});
  for (const char* a : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:1", "127.0.0.1:65536",
                        "127.0.0.1:-1", "127.0.0.1:99999999999999999999", "[::1]", "[::1]:1", "[::1:1", ":1",
                        "::1:1", "[]:1"}) {
    for (const char* extra : {"", ", \"onetry\"", ", 5", ", null", ", []"}) {
      Check("addnode", std::string("[").append(Q(a)).append(extra).append("]"));
    }
  }
  for (const char* p : {"[1]", "[null]", "[true]", "[[]]", "[{}]", "[\"127.0.0.1:1\", 1, 2]"}) Check("addnode", p);
  NoPanicLogged("addnode");
  for (const std::string& v : HostileValues()) Check("encryptwallet", "[" + v + "]");
  // Now encrypted (a string value above was a passphrase) and locked.
  Grid({}, {"walletpassphrase", "walletpassphrasechange", "walletlock", "sendtoaddress", "sendmany",
            "getnewaddress", "keypoolrefill", "getwalletinfo", "encryptwallet"});
  EXPECT_GT(calls, 10000);
}

// The same lists over HTTP in one batch, with hostile ids: the envelope
// carries every answer back.
TEST_F(HostileParams, BatchOverHTTPWithHostileIds) {
  const std::vector<std::string> values = HostileValues();
  std::string batch = "[";
  size_t count = 0;
  for (const std::string& m : srv->MethodNames()) {
    if (m == "stop" || m == "encryptwallet" || m == "addnode") continue;
    for (const std::string& v : values) {
      // A value the parser refuses (a lone surrogate) would spoil the whole
      // batch; the grid above sends those one by one.
      if (IsLarge(v) || !json::Valid(v)) continue;
      if (count) batch += ",";
      batch += R"({"jsonrpc":"2.0","method":")" + m + R"(","params":[)" + v + "," + v + R"(],"id":)" + v + "}";
      ++count;
    }
  }
  batch += "]";
  http::Client c("127.0.0.1", static_cast<uint16_t>(http::SplitHostPort(*srv->Addr())->second));
  auto r = c.Post("/", {{"Authorization", http::BasicAuthValue("u", "p")}}, batch);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  auto doc = json::Parse(r->body);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->Root().IsArray()) << r->body.substr(0, 300);
  ASSERT_EQ(doc->Root().Items().size(), count);
  for (const json::Value& el : doc->Root().Items()) {
    ASSERT_TRUE(el.IsObject());
    const json::Value* err = el.Find("error");
    if (err == nullptr) continue;
    const json::Value* code = err->Find("code");
    const json::Value* msg = err->Find("message");
    ASSERT_TRUE(code && msg);
    EXPECT_FALSE(code->Text() == "-32603" && msg->Text() == "internal error") << el.Raw().substr(0, 300);
  }
  for (const auto& line : log->Lines()) EXPECT_EQ(line.find("rpc: panic in"), std::string::npos) << line;
}

// Number literals beyond every machine range travel as text and are judged
// by the parameter they fill: a method without parameters ignores them, an
// integer parameter refuses them with -3, an amount with -3 "invalid amount".
// Sent over HTTP, so that the request itself must be read first.
TEST_F(HostileParams, OversizedNumbersGetTheParametersOwnErrors) {
  const std::string digits400(400, '9');
  struct Case {
    std::string method, params;
    int64_t code;         // 0: a result
    std::string message;  // the result's text or the error's message
  } cases[] = {
      {"getblockcount", "[1e400]", 0, "105"},
      {"getblockcount", "[-1e999999, " + digits400 + "]", 0, "105"},
      {"getblockhash", "[1e400]", -3, "parameter 1 must be an integer"},
      {"getblockhash", "[" + digits400 + "]", -3, "parameter 1 must be an integer"},
      {"getblockhash", "[-" + digits400 + ".5e-400]", -3, "parameter 1 must be an integer"},
      {"getblock", "[" + Q(tip) + ", 1e400]", -3, "parameter 2 must be an integer"},
      {"sendtoaddress", "[" + Q(addr) + ", 1e400]", -3, "invalid amount"},
      {"sendtoaddress", "[" + Q(addr) + ", \"1e400\"]", -3, "invalid amount"},
      {"sendtoaddress", "[" + Q(addr) + ", -1e400]", -3, "invalid amount"},
      {"sendtoaddress", "[" + Q(addr) + ", " + digits400 + "]", -3, "invalid amount"},
      {"sendtoaddress", "[" + Q(addr) + ", 1E+308]", -3, "invalid amount"},
  };
  http::Client c("127.0.0.1", static_cast<uint16_t>(http::SplitHostPort(*srv->Addr())->second));
  const std::vector<http::Field> auth = {{"Authorization", http::BasicAuthValue("u", "p")}};
  for (const Case& k : cases) {
    const std::string shown = k.method + " " + k.params.substr(0, 60);
    auto r = c.Post("/", auth, R"({"method":")" + k.method + R"(","params":)" + k.params + R"(,"id":1})");
    ASSERT_TRUE(r) << shown << ": " << r.error().Message();
    auto doc = json::Parse(r->body);
    ASSERT_TRUE(doc && doc->Root().IsObject()) << shown << ": " << r->body;
    const json::Value* err = doc->Root().Find("error");
    const json::Value* result = doc->Root().Find("result");
    ASSERT_TRUE(err && result) << shown << ": " << r->body;
    if (k.code == 0) {
      EXPECT_TRUE(err->IsNull()) << shown << ": " << r->body;
      EXPECT_EQ(result->Raw(), k.message) << shown;
    } else {
      ASSERT_TRUE(err->IsObject()) << shown << ": " << r->body;
      EXPECT_EQ(err->Find("code")->Raw(), std::to_string(k.code)) << shown << ": " << r->body;
      EXPECT_EQ(err->Find("message")->Text(), k.message) << shown;
    }
  }
  // In a batch an id of any size is echoed as written, and its neighbours
  // are answered.
  auto r = c.Post("/", auth,
                  R"([{"method":"getblockcount","params":[],"id":1e999},)"
                  R"({"method":"getblockhash","params":[1e400],"id":-)" + digits400 + R"(},)"
                  R"({"jsonrpc":"2.0","method":"getblockcount","id":2}])");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  auto doc = json::Parse(r->body);
  ASSERT_TRUE(doc && doc->Root().IsArray()) << r->body;
  ASSERT_EQ(doc->Root().Items().size(), 3u) << r->body;
  const auto& items = doc->Root().Items();
  EXPECT_EQ(items[0].Find("id")->Raw(), "1e999");
  EXPECT_EQ(items[0].Find("result")->Raw(), "105");
  EXPECT_EQ(items[1].Find("id")->Raw(), "-" + digits400);
  EXPECT_EQ(items[1].Find("error")->Find("code")->Raw(), "-3");
  EXPECT_EQ(items[2].Find("id")->Raw(), "2");
  EXPECT_EQ(items[2].Find("result")->Raw(), "105");
}

}  // namespace
}  // namespace quarlex::rpc
