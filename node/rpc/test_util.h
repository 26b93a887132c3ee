#pragma once
// An in-process JSON-RPC server on 127.0.0.1:0 over a real regtest chain, and
// a raw client for it, for the method groups' tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/http/client.h"
#include "node/chain/chain_test_util.h"
#include "node/rpc/server.h"

namespace quarlex::rpc::testing {

struct Answer {
  int status = 0;
  std::string body;  // without the final line feed
};

class RPCFixture : public chain::testutil::ChainFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(Open()); }
  void TearDown() override {
    client.reset();
    if (server) server->Stop();
  }

  // Starts the server (with user "u" and password "p" unless cfg says else).
  void StartServer(Config cfg = {}) {
    if (cfg.Listen.empty()) cfg.Listen = "127.0.0.1:0";
    if (cfg.User.empty() && cfg.Password.empty() && cfg.CookieFile.empty()) {
      cfg.User = "u";
      cfg.Password = "p";
    }
    if (!cfg.Log) cfg.Log = log;
    Backend b = backend;
    b.Params = &params;
    b.Chain = chain.get();
    auto s = Server::New(cfg, b);
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    ASSERT_TRUE(server->Start());
    port = http::SplitHostPort(*server->Addr())->second;
    client = std::make_unique<http::Client>("127.0.0.1", port);
  }

  // Posts a raw body with the server's credentials.
  Answer Post(std::string_view body) {
    auto r = client->Post("/", {{"Authorization", http::BasicAuthValue(server->User(), server->Password())}}, body);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    Answer a{r->status, r->body};
    if (!a.body.empty() && a.body.back() == '\n') a.body.pop_back();
    return a;
  }

  // Calls a method with a params text (a JSON array) and returns the 1.0 reply body.
  Answer Call(std::string_view method, std::string_view params = "[]") {
    return Post(std::string("{\"method\":\"") + std::string(method) + "\",\"params\":" + std::string(params) +
                ",\"id\":1}");
  }

  // The raw "result" text of a successful call (fails the test otherwise).
  std::string Result(std::string_view method, std::string_view params = "[]");

  Backend backend;
  std::unique_ptr<Server> server;
  std::unique_ptr<http::Client> client;
  uint16_t port = 0;
};

inline std::string RPCFixture::Result(std::string_view method, std::string_view params) {
  Answer a = Call(method, params);
  EXPECT_EQ(a.status, 200) << a.body;
  constexpr std::string_view kHead = "{\"result\":";
  constexpr std::string_view kTail = ",\"error\":null,\"id\":1}";
  if (a.body.size() < kHead.size() + kTail.size() || a.body.compare(0, kHead.size(), kHead) != 0 ||
      a.body.compare(a.body.size() - kTail.size(), kTail.size(), kTail) != 0) {
    ADD_FAILURE() << "not a success reply: " << a.body;
    return {};
  }
  return a.body.substr(kHead.size(), a.body.size() - kHead.size() - kTail.size());
}

}  // namespace quarlex::rpc::testing
