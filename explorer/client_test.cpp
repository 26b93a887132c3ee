#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "explorer/rpc.h"
#include "internal/http/client.h"
#include "internal/http/http.h"
#include "internal/http/test_socket.h"
#include "internal/json/json.h"

namespace quarlex::explorer {
namespace {

using namespace std::chrono_literals;

// A loopback stand-in for the answers a real node never gives.
struct Stub {
  std::mutex mu;
  std::vector<http::Request> seen;
  std::function<void(const http::Request&, http::Response&)> answer;
  std::unique_ptr<http::Server> srv;
  Stub() {
    auto s = http::Server::Listen("127.0.0.1:0", [this](const http::Request& r, http::Response& w) {
      {
        std::lock_guard lock(mu);
        seen.push_back(r);
      }
      answer(r, w);
    });
    EXPECT_TRUE(s);
    srv = std::move(*s);
    srv->Start();
  }
  ~Stub() {
    srv->Shutdown(0ms);
    srv->WaitHandlers();  // no handler outlives the test
    for (int i = 0; i < 400 && srv->OpenConnections() > 0; ++i) std::this_thread::sleep_for(5ms);
  }
  std::string url() const { return "http://" + srv->Addr() + "/"; }
  size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  http::Request at(size_t i) {
    std::lock_guard lock(mu);
    return seen.at(i);
  }
};

void okAnswer(const http::Request& r, http::Response& w) {
  auto doc = json::Parse(r.body);
  w.Set("Content-Type", "application/json");
  w.body = "{\"result\":" + std::string(doc->Root().Find("params")->Raw()) + ",\"error\":null,\"id\":" +
           std::string(doc->Root().Find("id")->Raw()) + "}";
}

struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/explorer-cookie-XXXXXX";
    int fd = mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
    std::ofstream(path) << content;
  }
  ~TempFile() { std::filesystem::remove(path); }
};

std::unique_ptr<Client> client(const std::string& url, std::string user = "", std::string pass = "",
                               std::string cookie = "", std::chrono::milliseconds t = 5s) {
  auto c = NewClient(url, std::move(user), std::move(pass), std::move(cookie), t);
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

TEST(Client, BodyIdsParamsAndAuthorization) {
  Stub stub;
  stub.answer = okAnswer;
  auto c = client(stub.url());
  std::vector<int64_t> back;
  ASSERT_TRUE(CallInto(*c, Context::Background(), "echo", Params(1, 2), back));
  EXPECT_EQ(back, (std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(c->Call(Context::Background(), "getblockcount", "", nullptr));
  EXPECT_EQ(stub.at(0).body, "{\"id\":1,\"jsonrpc\":\"1.0\",\"method\":\"echo\",\"params\":[1,2]}");
  EXPECT_EQ(stub.at(1).body, "{\"id\":2,\"jsonrpc\":\"1.0\",\"method\":\"getblockcount\",\"params\":[]}");
  EXPECT_EQ(stub.at(0).Get("Content-Type").value_or(""), "application/json");
  EXPECT_FALSE(stub.at(0).Get("Authorization"));

  auto d = client(stub.url(), "alice", "");
  ASSERT_TRUE(d->Call(Context::Background(), "x", "", nullptr));
  EXPECT_EQ(stub.at(2).Get("Authorization").value_or(""), "Basic YWxpY2U6");

  // Concurrent calls never share an id.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(c->Call(Context::Background(), "x", "", nullptr));
    });
  for (auto& t : ts) t.join();
  std::set<std::string> ids;
  for (size_t i = 0; i < stub.count(); ++i) {
    auto r = stub.at(i);
    if (r.Get("Authorization")) continue;
    ids.insert(std::string(json::Parse(r.body)->Root().Find("id")->Raw()));
  }
  EXPECT_EQ(ids.size(), 82u);
}

TEST(Client, RefusedCredentialsReloadTheCookieOnce) {
  Stub stub;
  stub.answer = [](const http::Request&, http::Response& w) { w.status = 403; };
  TempFile cookie(" __cookie__:s3cret \n");
  auto c = client(stub.url(), "cli", "pw", cookie.path.string());
  auto s = c->Call(Context::Background(), "x", "", nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error() == ErrUnauthorized);
  ASSERT_EQ(stub.count(), 2u);  // one retry, its outcome final
  EXPECT_EQ(stub.at(0).body, stub.at(1).body);  // the same id
  EXPECT_EQ(stub.at(0).Get("Authorization").value_or(""), http::BasicAuthValue("cli", "pw"));
  EXPECT_EQ(stub.at(1).Get("Authorization").value_or(""), http::BasicAuthValue("__cookie__", "s3cret"));

  // 401 first, then the new pair is accepted.
  Stub ok;
  std::atomic<int> n{0};
  ok.answer = [&](const http::Request& r, http::Response& w) {
    if (n++ == 0) {
      w.status = 401;
      return;
    }
    okAnswer(r, w);
  };
  auto d = client(ok.url(), "cli", "pw", cookie.path.string());
  EXPECT_TRUE(d->Call(Context::Background(), "x", "", nullptr));
  EXPECT_EQ(d->Credentials().first, "__cookie__");
}

TEST(Client, CookieWithoutColonKeepsThePair) {
  Stub stub;
  stub.answer = [](const http::Request&, http::Response& w) { w.status = 401; };
  TempFile cookie("nocolon");
  auto c = client(stub.url(), "u", "p", cookie.path.string());
  auto s = c->Call(Context::Background(), "x", "", nullptr);
  EXPECT_TRUE(s.error() == ErrUnauthorized);
  EXPECT_EQ(stub.count(), 1u);
  EXPECT_EQ(c->Credentials(), (std::pair<std::string, std::string>("u", "p")));
  auto l = c->loadCookie();
  EXPECT_EQ(l.error().Message(), "cookie file: expected user:password");
}

TEST(Client, NodeErrorsKeepTheirCode) {
  Stub stub;
  stub.answer = [](const http::Request&, http::Response& w) {
    w.status = 500;
    w.body = "{\"result\":null,\"error\":{\"code\":-5,\"message\":\"Block not found\"},\"id\":1}";
  };
  auto c = client(stub.url());
  auto s = c->Call(Context::Background(), "getblock", Params("00", 2), nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "rpc error -5: Block not found");
  auto wrapped = base::Errorf("view: %w", s.error());
  auto e = AsRPCError(wrapped);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, -5);
  EXPECT_EQ(e->Message, "Block not found");
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_FALSE(AsRPCError(base::Error::New("rpc error 5: x")));
}

TEST(Client, BadAndOversizedAnswers) {
  Stub stub;
  std::string body;
  stub.answer = [&](const http::Request&, http::Response& w) { w.body = body; };
  auto c = client(stub.url());
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"not json", "rpc: HTTP 200: bad response: "},
      {"[1]", "rpc: HTTP 200: bad response: "},
      {"{\"result\":\"x\"}", "rpc: decode result: want an integer, got string"},
      {"{\"result\":99999999999999999999}", "rpc: decode result: number 99999999999999999999 out of range"},
      {"{\"result\":1.5}", "rpc: decode result: number 1.5 is not an integer"},
  };
  for (const auto& cs : cases) {
    body = cs.body;
    int64_t out = 0;
    auto s = CallInto(*c, Context::Background(), "x", "", out);
    ASSERT_FALSE(s) << cs.body;
    EXPECT_TRUE(s.error().Message().starts_with(cs.want)) << s.error().Message();
  }
  body = "{\"result\":null}";
  int64_t out = 7;
  EXPECT_TRUE(CallInto(*c, Context::Background(), "x", "", out));
  EXPECT_EQ(out, 0);
  body = "{\"result\":\"" + std::string((64u << 20) + 10, 'a') + "\"}";
  auto s = c->Call(Context::Background(), "x", "", nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("rpc: HTTP 200: bad response: ")) << s.error().Message();
}

TEST(Client, TextsNeverCarryUserInformation) {
  int port = http::testing::FreePort();  // nothing listens there
  auto c = client("http://bob:hunter2@127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(c->URL().find("hunter2"), std::string::npos);
  auto s = c->Call(Context::Background(), "x", "", nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("rpc: ")) << s.error().Message();
  EXPECT_EQ(s.error().Message().find("hunter2"), std::string::npos);
  EXPECT_EQ(s.error().Message().find("bob"), std::string::npos);
  EXPECT_FALSE(NewClient("ftp://x/", "", "", "", 0ms));
  EXPECT_FALSE(NewClient("http://127.0.0.1:99999/", "", "", "", 0ms));
  EXPECT_EQ((*NewClient("http://h", "", "", "", 0ms))->Timeout(), 10s);
}

TEST(Client, CancellationAbortsACallInFlight) {
  Stub stub;
  stub.answer = [](const http::Request& r, http::Response& w) {
    std::this_thread::sleep_for(1500ms);
    okAnswer(r, w);
  };
  auto c = client(stub.url(), "", "", "", 10s);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto s = c->Call(ctx, "x", "", nullptr);
  auto took = std::chrono::steady_clock::now() - t0;
  t.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(context::ErrCanceled)) << s.error().Message();
  EXPECT_LT(took, 200ms);
  // The deadline of the context bounds the call too, and the client still works.
  auto d = c->Call(Context::Background().WithTimeout(100ms), "x", "", nullptr);
  ASSERT_FALSE(d);
  EXPECT_FALSE(c->Call(ctx, "x", "", nullptr));  // an ended context sends nothing
}

}  // namespace
}  // namespace quarlex::explorer

namespace quarlex::explorer {
namespace {

// A batch answer built element by element: answers in reverse order, an
// error for a "fail" element, none at all for a "skip" one, and a stray
// answer with an id nobody asked for.
void batchAnswer(const http::Request& r, http::Response& w) {
  auto doc = json::Parse(r.body);
  if (doc->Root().IsObject()) return okAnswer(r, w);
  w.Set("Content-Type", "application/json");
  std::vector<std::string> out;
  for (const json::Value& e : doc->Root().Items()) {
    std::string id(e.Find("id")->Raw());
    std::string p(e.Find("params")->Raw());
    if (p == "[\"skip\"]") continue;
    if (p == "[\"fail\"]")
      out.push_back("{\"result\":null,\"error\":{\"code\":-8,\"message\":\"no\"},\"id\":" + id + "}");
    else
      out.push_back("{\"result\":" + p + ",\"error\":null,\"id\":" + id + "}");
  }
  out.push_back("{\"result\":[\"stray\"],\"error\":null,\"id\":999999}");
  std::string body = "[";
  for (size_t i = out.size(); i-- > 0;) body += out[i] + (i ? "," : "");
  w.body = body + "]";
}

TEST(Client, BatchMatchesAnswersByIdAndKeepsErrorsApart) {
  Stub stub;
  stub.answer = batchAnswer;
  auto c = client(stub.url());
  ASSERT_TRUE(c->Call(Context::Background(), "x", "", nullptr));  // id 1
  std::vector<std::string> params = {Params("a"), Params("fail"), Params("skip"), Params("d")};
  std::vector<std::vector<std::string>> got(params.size());
  std::vector<Into<std::vector<std::string>>> into;
  for (auto& g : got) into.emplace_back(g);
  std::vector<Target*> targets;
  for (auto& i : into) targets.push_back(&i);
  auto st = c->Batch(Context::Background(), "echo", params, targets);
  ASSERT_EQ(st.size(), 4u);
  EXPECT_TRUE(st[0]);
  EXPECT_EQ(got[0], std::vector<std::string>{"a"});
  ASSERT_FALSE(st[1]);
  EXPECT_TRUE(IsNotFound(st[1].error()));
  ASSERT_FALSE(st[2]);
  EXPECT_NE(st[2].error().Message().find("bad response"), std::string::npos);
  EXPECT_TRUE(st[3]);
  EXPECT_EQ(got[3], std::vector<std::string>{"d"});
  // One request holding the four calls with the next ids.
  ASSERT_EQ(stub.count(), 2u);
  EXPECT_EQ(stub.at(1).body,
            "[{\"id\":2,\"jsonrpc\":\"1.0\",\"method\":\"echo\",\"params\":[\"a\"]},"
            "{\"id\":3,\"jsonrpc\":\"1.0\",\"method\":\"echo\",\"params\":[\"fail\"]},"
            "{\"id\":4,\"jsonrpc\":\"1.0\",\"method\":\"echo\",\"params\":[\"skip\"]},"
            "{\"id\":5,\"jsonrpc\":\"1.0\",\"method\":\"echo\",\"params\":[\"d\"]}]");
  ASSERT_TRUE(c->Call(Context::Background(), "x", "", nullptr));
  EXPECT_EQ(json::Parse(stub.at(2).body)->Root().Find("id")->Raw(), "6");
}

TEST(Client, BatchFailuresOfTheWholeRoundTrip) {
  struct Case {
    const char* name;
    std::function<void(const http::Request&, http::Response&)> answer;
    const char* want;
  };
  const Case cases[] = {
      {"refused", [](const http::Request&, http::Response& w) { w.status = 401; }, "unauthorized"},
      {"an error object for the batch",
       [](const http::Request&, http::Response& w) {
         w.status = 500;
         w.body = R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})";
       },
       "Parse error"},
      {"not JSON", [](const http::Request&, http::Response& w) { w.body = std::string("<html>"); }, "bad response"},
      {"not a list", [](const http::Request&, http::Response& w) { w.body = std::string("7"); }, "not a batch"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Stub stub;
    stub.answer = k.answer;
    auto c = client(stub.url());
    auto st = c->Batch(Context::Background(), "echo", {Params(1), Params(2)}, {nullptr, nullptr});
    ASSERT_EQ(st.size(), 2u);
    for (auto& s : st) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().Message().find(k.want), std::string::npos) << s.error().Message();
    }
  }
  // No calls: no request.
  Stub stub;
  stub.answer = okAnswer;
  auto c = client(stub.url());
  EXPECT_TRUE(c->Batch(Context::Background(), "echo", {}, {}).empty());
  EXPECT_EQ(stub.count(), 0u);
}

}  // namespace
}  // namespace quarlex::explorer
