// The desktop wallet's node client and request guard.
#include <benchmark/benchmark.h>

#include "internal/embed/embed.h"
#include "internal/http/client.h"
#include "internal/http/http.h"
#include "walletui/rpcclient.h"
#include "walletui/server.h"

namespace quarlex::embed {
const FS& walletui_web();
}

namespace {

using namespace quarlex;

// A loopback JSON-RPC responder: every call answers 0.
std::unique_ptr<http::Server> Responder() {
  auto s = http::Server::Listen("127.0.0.1:0", [](const http::Request&, http::Response& w) {
    w.Set("Content-Type", "application/json");
    w.body = R"({"result":0,"error":null,"id":"quarlex-wallet"})";
  });
  (*s)->Start();
  return std::move(*s);
}

// getblockcount over one kept-alive connection.
void BM_WalletRpcCallKeptAlive(benchmark::State& state) {
  auto srv = Responder();
  walletui::RPCClient c("http://" + srv->Addr() + "/", "u", "p", "");
  for (auto _ : state) {
    if (!c.Call(walletui::Context::Background(), "getblockcount", {})) state.SkipWithError("call failed");
  }
  srv->Shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_WalletRpcCallKeptAlive)->Unit(benchmark::kMicrosecond);

// The same with a new client, and so a new connection, per call.
void BM_WalletRpcCallNewConnection(benchmark::State& state) {
  auto srv = Responder();
  for (auto _ : state) {
    walletui::RPCClient c("http://" + srv->Addr() + "/", "u", "p", "");
    if (!c.Call(walletui::Context::Background(), "getblockcount", {})) state.SkipWithError("call failed");
  }
  srv->Shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_WalletRpcCallNewConnection)->Unit(benchmark::kMicrosecond);

void GetStatic(benchmark::State& state, const std::string& addr, const char* host) {
  auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  http::Client c("127.0.0.1", port);
  std::vector<http::Field> fields = {{"Host", host}};
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = c.Do("GET", "/static/app.js", fields, "");
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes += r->body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// /static/app.js through the whole guard.
void BM_WalletGuardStatic(benchmark::State& state) {
  walletui::Config cfg;
  cfg.RPC = std::make_shared<walletui::RPCClient>("http://127.0.0.1:1/", "u", "p", "");
  auto srv = walletui::Server::New(cfg);
  std::thread th([&] { (void)(*srv)->Serve(); });
  std::string host = "127.0.0.1:" + std::to_string((*srv)->Port());
  GetStatic(state, host, host.c_str());
  (void)(*srv)->Close();
  th.join();
}
BENCHMARK(BM_WalletGuardStatic)->Unit(benchmark::kMicrosecond);

// The same bytes written by a handler with no guard.
void BM_WalletGuardStaticBypassed(benchmark::State& state) {
  const embed::File* f = embed::walletui_web().Find("static/app.js");
  auto s = http::Server::Listen("127.0.0.1:0", [f](const http::Request&, http::Response& w) {
    w.Set("Content-Type", "text/javascript; charset=utf-8");
    w.body.assign(f->data);
  });
  (*s)->Start();
  GetStatic(state, (*s)->Addr(), "x");
  (*s)->Shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_WalletGuardStaticBypassed)->Unit(benchmark::kMicrosecond);

}  // namespace
