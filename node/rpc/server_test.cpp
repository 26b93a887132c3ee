/*
 * Runs JSON-RPC servers on a local port and compares statuses, headers and bodies byte for byte
 * with fixed expectations. The fixture behind ServerTest starts a server and sends requests
 * through its helpers; tests that look at headers, raw bytes or credentials use the HTTP client
 * directly. Handlers made up for a test are added after StartServer, because the method table
 * belongs to the running server object. Timing tests compare elapsed time with the configured
 * delay or grace, using bounds loose enough for a busy machine. The MethodTable and batch-walk
 * tests need no server and work on local values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "internal/http/test_socket.h"
#include "node/rpc/params.h"
#include "node/rpc/test_util.h"

namespace quarlex::rpc {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Answer;

class ServerTest : public testing::RPCFixture {
 protected:
  void SetUp() override {
    // The base set-up goes first because miner, params and Submit come from RPCFixture; three
    // blocks are then mined on top of genesis, so the methods see a short chain.
    RPCFixture::SetUp();
    Submit(miner.MineChain(params.Genesis.Hash(), 3));
  }
};

// Reads the whole file in binary mode. A file that cannot be opened gives an empty string, the
// same as an empty file, so callers that care about existence test it with access.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(ServerTest, EnvelopeTable) {
  StartServer();
  // The quotes are part of the value: this is the result as JSON text, ready to be joined into the
  // expected replies.
  const std::string helpStop = R"("stop: shut quarlexd down")";
  // The parse error has the 1.0 shape with id null even when the request held a readable id:
  // {"jsonrpc":2,"method":"help","id":1} gets exactly this text, since a version of the wrong type
  // makes the whole request unreadable.
  const std::string perr = R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})";
  // Rows pair up to show what decides the answer. The unknown method "nosuch" is 404 in 1.0 but
  // 200 in 2.0. A run of 100000 "[" is 200 when it starts the body, which makes it a batch, and
  // 500 behind {"a":, which makes it a single request; both must end in an ordinary parse error in
  // spite of the nesting depth.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"method":"help","params":["stop"],"id":"x"})", 200,
       R"({"result":)" + helpStop + R"(,"error":null,"id":"x"})"},
      {R"({"jsonrpc":"2.0","method":"nosuch","id":7})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":7})"},
      {R"({"method":"nosuch","id":7})", 404,
       R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":7})"},
      {R"({"jsonrpc":"2.0","method":"help","params":["stop"],"id":{"a": [1]}})", 200,
       R"({"jsonrpc":"2.0","result":)" + helpStop + R"(,"id":{"a":[1]}})"},
      {R"({"method":"help","params":["stop"],"id":123456789012345678901234567890})", 200,
       R"({"result":)" + helpStop + R"(,"error":null,"id":123456789012345678901234567890})"},
      {R"({"method":"help","params":["stop"]})", 200, R"({"result":)" + helpStop + R"(,"error":null,"id":null})"},
      {R"({"METHOD":"help","Params":["stop"],"ID":3,"extra":true})", 200,
       R"({"result":)" + helpStop + R"(,"error":null,"id":3})"},
      {R"({"method":"help","params":{"a":1},"id":1})", 500,
       R"({"result":null,"error":{"code":-3,"message":"parameter 1 must be a string"},"id":1})"},
      {R"({"method":"help","params":5,"id":1})", 400,
       R"({"result":null,"error":{"code":-32600,"message":"Params must be an array or object"},"id":1})"},
      {R"({"method":"help","params":"stop","id":1})", 400,
       R"({"result":null,"error":{"code":-32600,"message":"Params must be an array or object"},"id":1})"},
      {R"({"method":"","id":1})", 400,
       R"({"result":null,"error":{"code":-32600,"message":"Method must be a string"},"id":1})"},
      {R"({"jsonrpc":"2.0","id":1})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Method must be a string"},"id":1})"},
      {"null", 400, R"({"result":null,"error":{"code":-32600,"message":"Method must be a string"},"id":null})"},
      {"", 500, perr},
      {"   \n", 500, perr},
      {"[", 200, perr},
      {"[1,", 200, perr},
      {"[]", 200, "[]"},
      {R"({"method":5,"id":1})", 500, perr},
      {R"({"jsonrpc":2,"method":"help","id":1})", 500, perr},
      {"7", 500, perr},
      {R"("text")", 500, perr},
      {R"({"method":"help","params":["stop"],"id":1} x)", 500, perr},
      {"[" + std::string(R"({"method":"help","params":["stop"],"id":1},)") +
           R"({"jsonrpc":"2.0","method":"help","params":["stop"],"id":2},7,{"method":"nosuch"}])",
       200,
       "[" + std::string(R"({"result":)") + helpStop + R"(,"error":null,"id":1},)" +
           R"({"jsonrpc":"2.0","result":)" + helpStop + R"(,"id":2},)" + perr + "," +
           R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":null}])"},
      // Element texts holding brackets, commas and escaped quotes, white
      // space between elements, a nested id.
      {"[ {\"method\":\"help\",\"params\":[\"]},[\\\"x\"],\"id\":\"a,]\"} ,\n null\t,{\"id\":{\"k\":[1,{}]}} ]", 200,
       R"([{"result":"help: unknown command: ]},[\"x","error":null,"id":"a,]"},)"
       R"({"result":null,"error":{"code":-32600,"message":"Method must be a string"},"id":null},)"
       R"({"result":null,"error":{"code":-32600,"message":"Method must be a string"},"id":{"k":[1,{}]}}])"},
      {"[1,]", 200, perr},
      {"[{}] [", 200, perr},
      {std::string(100000, '['), 200, perr},
      {R"({"a":)" + std::string(100000, '['), 500, perr},
      {"{\"method\":\"help\",\"params\":[\"\xff\"],\"id\":\"\xfe\"}", 200,
       R"({"result":"help: unknown command: \ufffd","error":null,"id":"\ufffd"})"},
  };
  for (const auto& c : cases) {
    // Post hands back the body without its closing line feed, which is why the expected replies
    // have none.
    Answer a = Post(c.body);
    // The failure message is cut to 200 characters because some bodies run to 100000.
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 200);
    EXPECT_EQ(a.body, c.reply) << c.body.substr(0, 200);
  }
}

// The batch walk hands out each element's exact text, or nothing at all for
// a text that is not one valid array.
TEST(BatchElements, ExactSlicesOrNothing) {
  struct Case {
    std::string text;
    bool ok;
    // Expected slices keep the inner spelling, escapes included, but not the white space around an
    // element: "[ 1 , ..." yields "1". For a refused text the list is empty.
    std::vector<std::string> elements;
  } cases[] = {
      {"[]", true, {}},
      {" \n[ \t] ", true, {}},
      {"[1]", true, {"1"}},
      {"[ 1 , \"a,b]\" ,[2,[3]],{\"k\":\"}\\\"\"},null ]", true,
       {"1", "\"a,b]\"", "[2,[3]]", "{\"k\":\"}\\\"\"}", "null"}},
      {"[\"\\\\\",\"x\"]", true, {"\"\\\\\"", "\"x\""}},
      {"[1,]", false, {}},
      {"[1] 2", false, {}},
      {"{\"a\":1}", false, {}},
      {"[", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // "[1,]" must yield no call, although its first element is fine on its own. The walk therefore
    // has to settle that the whole text is valid before the first callback; otherwise a batch
    // could run some of its methods and then be answered with a parse error.
    bool ok = forEachBatchElement(c.text, [&](std::string_view el) { got.emplace_back(el); });
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(got, c.elements) << c.text;
  }
}

TEST_F(ServerTest, RepliesEndWithALineFeedAndAreJSON) {
  StartServer();
  // Uses the client directly because Post drops the line feed that this test is about. The odd
  // path shows that routing does not depend on it.
  auto r = client->Post("/any/path", {{"Authorization", http::BasicAuthValue("u", "p")}},
                        R"({"method":"uptime","id":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Get("Content-Type").value_or(""), "application/json");
  ASSERT_FALSE(r->body.empty());
  EXPECT_EQ(r->body.back(), '\n');
  // The first line feed is also the last byte, so the JSON itself holds none and a caller can read
  // a reply as one line.
  EXPECT_EQ(r->body.find('\n'), r->body.size() - 1);
}

TEST_F(ServerTest, HandlerFaultIsAnInternalError) {
  StartServer();
  // AddUnchecked is needed since "boom" is not in kMethodNames and Add would stop the program.
  server->MutableMethodsForTest().AddUnchecked("boom", "boom", [](Server&, const Params& p) {
    // One parameter is given and index 3 is asked for, so param throws and the handler returns
    // nothing; the server has to turn the exception into a reply.
    return base::Result<json::Node>(json::Node::String(param(p, 3)));
  });
  Answer a = Post(R"({"method":"boom","params":[1],"id":1})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"result":null,"error":{"code":-32603,"message":"internal error"},"id":1})");
  // The cause goes to the log alone; the caller sees just the fixed "internal error" text.
  EXPECT_TRUE(log->Has("rpc: panic in boom: parameter index 3 beyond the 1 given"));
  // A plain error without a code is -1 with its text; a wrapped coded one keeps its code.
  server->MutableMethodsForTest().AddUnchecked("plain", "", [](Server&, const Params&) {
    return base::Result<json::Node>(base::Fail("chain: something broke"));
  });
  server->MutableMethodsForTest().AddUnchecked("wrapped", "", [](Server&, const Params&) {
    // %w keeps the coded error reachable inside the wrapper. The reply takes code and text from
    // that inner error, so the "ctx: " prefix does not reach the caller.
    return base::Result<json::Node>(base::Fail(base::Errorf("ctx: %w", newErr(-8, "bad %s", "height"))));
  });
  // NaN has no JSON form, so this handler succeeds and the failure comes later, when the reply is
  // encoded.
  server->MutableMethodsForTest().AddUnchecked("nan", "", [](Server&, const Params&) {
    return base::Result<json::Node>(json::Node::Double(std::nan("")));
  });
  EXPECT_EQ(Post(R"({"method":"plain","id":1})").body,
            R"({"result":null,"error":{"code":-1,"message":"chain: something broke"},"id":1})");
  EXPECT_EQ(Post(R"({"method":"wrapped","id":1})").body,
            R"({"result":null,"error":{"code":-8,"message":"bad height"},"id":1})");
  Answer nan = Post(R"({"method":"nan","id":1})");
  EXPECT_EQ(nan.status, 500);
  // The id is null although the request sent 1: the fixed body replaces the whole reply, id
  // included.
  EXPECT_EQ(nan.body, R"({"result":null,"error":{"code":-32603,"message":"internal error: marshal"},"id":null})");
}

TEST_F(ServerTest, Authentication) {
  StartServer();
  struct Case {
    // The rows fail at successive stages: no header, text that is not base64, another scheme, a
    // pair without a colon, then a wrong user, a wrong password, a password that merely starts
    // with the right one, and an empty pair.
    std::vector<http::Field> fields;
  } cases[] = {
      {{}},
      {{{"Authorization", "Basic !!!"}}},
      {{{"Authorization", "Bearer " + http::Base64Encode("u:p")}}},
      {{{"Authorization", "Basic " + http::Base64Encode("up")}}},
      {{{"Authorization", http::BasicAuthValue("x", "p")}}},
      {{{"Authorization", http::BasicAuthValue("u", "x")}}},
      {{{"Authorization", http::BasicAuthValue("u", "pp")}}},
      {{{"Authorization", http::BasicAuthValue("", "")}}},
  };
  for (const auto& c : cases) {
    // GET is tried as well to fix the order of checks: without credentials it must get 401, not
    // the 405 that an authenticated GET gets below.
    for (const char* method : {"POST", "GET"}) {
      // Taken before the request is sent, so the measured time covers the full 250 ms delay plus
      // the round trip.
      auto t0 = Clock::now();
      auto r = client->Do(method, "/", c.fields, R"({"method":"stop"})");
      ASSERT_TRUE(r);
      EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(250));
      EXPECT_EQ(r->status, 401);
      EXPECT_EQ(r->Get("WWW-Authenticate").value_or(""), "Basic realm=\"jsonrpc\"");
      EXPECT_EQ(r->body, "\n");
    }
  }
  auto g = client->Do("GET", "/", {{"Authorization", http::BasicAuthValue("u", "p")}}, "");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 405);
  EXPECT_EQ(g->body, "JSONRPC server handles only POST requests\n");
  // The scheme name is matched without regard to case, so "basic" works like "Basic".
  auto ok = client->Post("/", {{"Authorization", "basic " + http::Base64Encode("u:p")}}, R"({"method":"uptime"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServerTest, RefusedCredentialsDoNotHoldUpOthers) {
  Config cfg;
  // Long enough that the other request can finish well inside it: 50 ms of sleep plus at most 2000
  // ms for the call still leaves the refusal pending.
  cfg.AuthDelay = std::chrono::milliseconds(3000);
  StartServer(cfg);
  std::atomic<bool> answered{false};
  std::thread refused([&] {
    // A client of its own gives the refused request a separate connection, so the call below does
    // not queue behind it.
    http::Client c("127.0.0.1", port);
    auto r = c.Post("/", {}, "");
    answered = r && r->status == 401;
  });
  // Gives the refused request time to reach the server and start its delay before the second one
  // is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = Clock::now();
  EXPECT_EQ(Call("uptime").status, 200);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_FALSE(answered);  // still waiting out its delay
  // Joining first guarantees that the thread has stored its result before the last check reads it.
  refused.join();
  EXPECT_TRUE(answered);
}

TEST_F(ServerTest, CookieModes) {
  const std::string cookie = dir / ".cookie";
  // User and password: no cookie written, an existing one left alone.
  {
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // closed before the server starts.
    std::ofstream(cookie) << "old";
    Config cfg;
    cfg.User = "u";
    cfg.Password = "p";
    cfg.CookieFile = cookie;
    StartServer(cfg);
    EXPECT_FALSE(server->WroteCookie());
    server->Stop();
    // Still there after Stop, since removal is tied to WroteCookie and not to the configured path.
    EXPECT_EQ(ReadFile(cookie), "old");
    ::unlink(cookie.c_str());
  }
  // A user without a password, and no user at all: the cookie pair only.
  for (const char* user : {"alice", ""}) {
    // A stale temporary file of a looser mode is not reused.
    std::ofstream(cookie + ".tmp") << "stale";
    ::chmod((cookie + ".tmp").c_str(), 0644);
    Config cfg;
    cfg.User = user;
    cfg.CookieFile = cookie;
    StartServer(cfg);
    ASSERT_TRUE(server->WroteCookie());
    std::string text = ReadFile(cookie);
    // "__cookie__:" takes 11 characters and the password 64 hexadecimal digits, 75 in total with
    // no line feed after them.
    ASSERT_EQ(text.size(), 11u + 64u);
    EXPECT_EQ(text.substr(0, 11), "__cookie__:");
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 11), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(cookie.c_str(), &st), 0);
    // The mask drops the file-type bits. Owner-only access also proves that the stale 0644
    // temporary file did not become the cookie, and the next check that no temporary file is left
    // behind.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::access((cookie + ".tmp").c_str(), F_OK), 0);
    EXPECT_EQ(server->User(), "__cookie__");
    EXPECT_EQ(server->Password(), text.substr(11));
    // The configured name with an empty password must be refused. For "alice" this shows that a
    // half-filled configuration does not open a login without a password, for "" that the empty
    // pair does not match.
    auto r = client->Post("/", {{"Authorization", http::BasicAuthValue(user, "")}}, R"({"method":"uptime"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(Call("uptime").status, 200);
    server->Stop();
    EXPECT_NE(::access(cookie.c_str(), F_OK), 0);
  }
  // No credentials and no cookie path.
  Config bare;
  bare.Listen = "127.0.0.1:0";
  // Fails in New, before a port is bound, so there is nothing to stop afterwards.
  auto s = Server::New(bare, Backend{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "rpc: no credentials and no cookie file");
  Config bad;
  bad.CookieFile = dir / "missing-dir/.cookie";
  auto b = Server::New(bad, Backend{});
  ASSERT_FALSE(b);
  // rfind with position 0 is a starts-with test; the rest of the message depends on the system's
  // error text.
  EXPECT_EQ(b.error().Message().rfind("rpc: write cookie: ", 0), 0u);
}

TEST_F(ServerTest, OverLimitBodyRunsNothing) {
  std::atomic<int> calls{0};
  Config cfg;
  cfg.Limits.max_body_bytes = 1000;
  StartServer(cfg);
  server->MutableMethodsForTest().AddUnchecked("count", "", [&](Server&, const Params&) {
    ++calls;
    return base::Result<json::Node>(json::Node::Null());
  });
  // The first 25 bytes are a complete, valid request and the 2000 spaces push the body past the
  // limit of 1000. A server that ran what it had read up to the limit would raise the counter.
  std::string body = R"({"method":"count","id":1})" + std::string(2000, ' ');
  auto r = client->Post("/", {{"Authorization", http::BasicAuthValue("u", "p")}}, body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})" "\n");
  EXPECT_EQ(r->Get("Connection").value_or(""), "close");
  // The same oversized body without credentials gets 401 and not 500, so the credential check wins
  // over the size check.
  auto unauth = client->Post("/", {}, body);
  ASSERT_TRUE(unauth);
  EXPECT_EQ(unauth->status, 401);
  EXPECT_EQ(calls, 0);
  // The same request without padding runs, which shows that the zero above came from the size and
  // not from a broken handler.
  EXPECT_EQ(Post(R"({"method":"count","id":1})").status, 200);
  EXPECT_EQ(calls, 1);
}

TEST_F(ServerTest, RemoteBindNeedsTheSwitch) {
  Config cfg;
  cfg.Listen = "0.0.0.0:0";
  cfg.User = "u";
  cfg.Password = "p";
  cfg.Log = log;
  auto s = Server::New(cfg, Backend{});
  // New accepts the remote address because it binds nothing; the refusal belongs to Start.
  ASSERT_TRUE(s);
  auto st = (*s)->Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("-rpcallowremote"), std::string::npos);
  cfg.AllowRemote = true;
  // New took its own copy of the configuration, so the changed switch needs a second server.
  auto s2 = Server::New(cfg, Backend{});
  ASSERT_TRUE(s2);
  ASSERT_TRUE((*s2)->Start());
  // The warning shows the address as configured, with port 0, while the listening line is matched
  // up to the colon because the system picks the port.
  EXPECT_TRUE(log->Has("rpc: WARNING: listening on 0.0.0.0:0"));
  EXPECT_TRUE(log->Has("rpc: listening on 0.0.0.0:"));
  (*s2)->Stop();
}

TEST_F(ServerTest, StopKeepsToItsGraceWithBusyAndIdleConnections) {
  Config cfg;
  cfg.Grace = std::chrono::milliseconds(200);
  StartServer(cfg);
  std::atomic<bool> release{false};
  // Ignores Stopping on purpose and holds its request until release is set, so it outlasts the 200
  // ms grace.
  server->MutableMethodsForTest().AddUnchecked("block", "", [&](Server&, const Params&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return base::Result<json::Node>(json::Node::Null());
  });
  EXPECT_EQ(Call("uptime").status, 200);  // leaves an idle kept-alive connection
  std::thread busy([&] {
    http::Client c("127.0.0.1", port);
    (void)c.Post("/", {{"Authorization", http::BasicAuthValue("u", "p")}}, R"({"method":"block"})");
  });
  while (server->RunningHandlers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto t0 = Clock::now();
  server->Stop();
  // Stop has to give up after the grace, and the idle connection must not add to the wait.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  // Stop returned while the handler was still running, so a return from Stop alone does not mean
  // that what handlers use can be closed.
  EXPECT_EQ(server->RunningHandlers(), 1);
  // Release comes before WaitHandlers, which would otherwise wait for ever. The handler refers to
  // this local flag, so it must finish before the test returns.
  release = true;
  server->WaitHandlers();
  busy.join();
  EXPECT_EQ(server->RunningHandlers(), 0);
}

TEST_F(ServerTest, ControlMethods) {
  std::atomic<int> shutdowns{0};
  StartServer();
  EXPECT_EQ(Result("help", R"(["getblock"])"), R"("getblock blockhash [verbosity=1]")");
  EXPECT_EQ(Result("help", R"(["nosuchmethod"])"), R"("help: unknown command: nosuchmethod")");
  EXPECT_EQ(Result("help", R"(["help"])"), R"("help [command]")");
  EXPECT_EQ(Result("help", R"(["uptime", 5])"), R"("uptime: seconds since start")");
  EXPECT_EQ(Call("help", "[5]").body,
            R"({"result":null,"error":{"code":-3,"message":"parameter 1 must be a string"},"id":1})");
  // The expected listing is built from the server's own table, so it follows changes to help
  // lines; their wording is pinned in FixedHelpLines.
  std::string text = "Quarlex (QLX) RPC commands:";
  for (const auto& n : server->MethodNames()) text += "\n" + server->Methods().Find(n)->Help;
  std::string listing;
  // Result gives raw JSON text, so the listing is quoted and its line feeds escaped before
  // comparing.
  json::AppendQuoted(listing, text);
  EXPECT_EQ(Result("help"), listing);
  // null and an empty object both count as no parameters and give the full listing.
  EXPECT_EQ(Result("help", "null"), listing);
  EXPECT_EQ(Result("help", "{}"), listing);
  // Without a shutdown function stop only answers.
  EXPECT_EQ(Result("stop", "[1,2]"), R"("Quarlex server stopping")");
  server->Stop();

  // Set before the second StartServer, since a server works with the backend it was given when it
  // was made.
  backend.Shutdown = [&] { ++shutdowns; };
  // 2.9 seconds must read as "2": uptime cuts to whole seconds and does not round.
  backend.Started = Clock::now() - std::chrono::milliseconds(2900);
  StartServer();
  EXPECT_EQ(Result("uptime", "[true]"), "2");
  auto t0 = Clock::now();
  EXPECT_EQ(Result("stop"), R"("Quarlex server stopping")");
  // The answer arrives before the shutdown runs; a shutdown inside the handler could close the
  // connection under its own reply.
  EXPECT_EQ(shutdowns, 0);
  // The 5 second bound turns a shutdown that does not come into a failed check instead of a hang.
  while (shutdowns == 0 && Clock::now() - t0 < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(shutdowns, 1);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));
}

TEST(MethodTableTest, EveryMethodIsRegistered) {
  MethodTable t;
  registerAll(t);
  for (std::string_view n : kMethodNames) EXPECT_NE(t.Find(n), nullptr) << n;
  // With the names found above, equal sizes rule out extra methods in the table.
  EXPECT_EQ(t.Size(), kMethodNames.size());
}

TEST_F(ServerTest, HelpListsAllMethods) {
  StartServer();
  auto doc = json::Parse(Result("help"));
  ASSERT_TRUE(doc);
  std::string text = doc->Root().Text();
  std::vector<std::string> lines;
  for (size_t at = 0;;) {
    size_t nl = text.find('\n', at);
    // On the last line nl is npos, so the count is huge and substr cuts it to the end of the text.
    lines.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  // The heading and 54 methods, one line each; a help text containing a line feed would break this
  // count.
  ASSERT_EQ(lines.size(), 55u);
  EXPECT_EQ(lines[0], "Quarlex (QLX) RPC commands:");
  EXPECT_EQ(lines[1].rfind("addnode", 0), 0u);
  EXPECT_EQ(lines[54].rfind("walletpassphrasechange", 0), 0u);
}

// The help lines that callers and documentation quote word for word.
TEST(MethodTableTest, FixedHelpLines) {
  MethodTable t;
  registerAll(t);
  const std::pair<std::string_view, std::string_view> lines[] = {
      {"stop", "stop: shut quarlexd down"},
      {"help", "help [command]"},
      {"uptime", "uptime: seconds since start"},
      {"getnewaddress", R"(getnewaddress ["label"])"},
      {"getbalance", R"(getbalance ["*"] [minconf=1])"},
      {"sendtoaddress", "sendtoaddress address amount"},
      {"sendmany", R"(sendmany "" {"address":amount,...}: one transaction, several recipients)"},
      {"validateaddress", "validateaddress address"},
      {"listunspent", "listunspent [minconf=1] [maxconf] [addresses]"},
      {"getwalletinfo", "getwalletinfo"},
      {"listtransactions", R"(listtransactions ["label"|"*"] [count=10] [skip=0])"},
      {"gettransaction", "gettransaction txid"},
      {"setlabel", R"(setlabel address "label")"},
      {"listlabels", "listlabels"},
      {"getaddressesbylabel", R"(getaddressesbylabel "label")"},
      {"encryptwallet", "encryptwallet passphrase: encrypt the wallet seed (scrypt + AES-256-GCM) and lock"},
      {"walletpassphrase", "walletpassphrase passphrase timeout: unlock for timeout seconds"},
      {"walletpassphrasechange", "walletpassphrasechange oldpassphrase newpassphrase"},
      {"walletlock", "walletlock"},
      {"keypoolrefill", "keypoolrefill [newsize=100]"},
      {"backupwallet", "backupwallet destination"},
      {"getblock", "getblock blockhash [verbosity=1]"},
      {"getnetworkhashps", "getnetworkhashps [nblocks=120] [height=-1|algo] [algo]: estimated hashes per second"},
      {"getauxblock", "getauxblock [hash auxpowhex]: Namecoin-style merged mining"},
      {"getblocktemplate", R"(getblocktemplate [{"algo":"sha256d"|"scrypt"}])"},
      {"generatetoaddress", "generatetoaddress nblocks address [algo] [aux]: regtest/testnet CPU mining"},
      {"estimatesmartfee",
       "estimatesmartfee conf_target: fee rate (QLX/kB) for confirmation within conf_target blocks"},
      {"setban",
       R"(setban "ip" "add|remove" [bantime=86400] [absolute]: persistent IP ban (loopback never banned))"},
  };
  for (const auto& [name, line] : lines) {
    const Method* m = t.Find(name);
    // ASSERT and not EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->Help, line) << name;
  }
}

TEST(MethodTableTest, NamesAreGuarded) {
  MethodTable t;
  registerAll(t);
  EXPECT_NE(t.Find("help"), nullptr);
  EXPECT_EQ(kMethodNames.size(), 54u);
  // The order matters to the listing test, which expects addnode first and walletpassphrasechange
  // last.
  EXPECT_TRUE(std::is_sorted(kMethodNames.begin(), kMethodNames.end()));
  // The death checks run the statement in a child process, so t is unchanged here and the loop
  // below still sees the full table. The null handler does not matter, since the name is what
  // stops the program.
  EXPECT_DEATH(t.Add("nosuchmethod", "", nullptr), "not one of the server's methods");
  EXPECT_DEATH(t.Add("help", "", nullptr), "registered twice");
  for (const auto& n : t.Names()) {
    EXPECT_EQ(t.Find(n)->Help.rfind(n, 0), 0u) << "help line of " << n << " starts with its name";
  }
}

}  // namespace
}  // namespace quarlex::rpc
