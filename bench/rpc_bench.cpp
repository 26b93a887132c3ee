// The JSON-RPC server's throughput against a minimal Beast server, and the
// JSON facade's writer against RapidJSON's.
#include <benchmark/benchmark.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>
#include <vector>

#include "consensus/params.h"
#include "internal/base/hex.h"
#include "internal/http/client.h"
#include "internal/json/json.h"
#include "node/rpc/server.h"

namespace {

using namespace quarlex;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// A minimal synchronous Beast server: one thread per connection, a fixed body.
class MinimalBeast {
 public:
  // Port 0 lets the system pick a free port, which is read back before the accept thread starts,
  // so port() is valid once construction ends.
  MinimalBeast() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    th_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        // stop_ is looked at only after accept returns, which is why the destructor has to make a
        // connection.
        if (ec || stop_) return;
        // The thread owns its socket and ends when a read or write fails, as when the client
        // closes. The buffer lives outside the request loop because a read may take in bytes of
        // the next request.
        std::thread([sock = std::move(s)]() mutable {
          boost::beast::flat_buffer buf;
          for (;;) {
            bhttp::request<bhttp::string_body> req;
            boost::system::error_code e;
            bhttp::read(sock, buf, req, e);
            if (e) return;
            bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
            res.set(bhttp::field::content_type, "application/json");
            res.body() = "{\"result\":1,\"error\":null,\"id\":1}\n";
            res.keep_alive(true);
            // Sets Content-Length from the body; on a kept-alive connection the client needs it to
            // know where the response ends.
            res.prepare_payload();
            bhttp::write(sock, res, e);
            if (e) return;
          }
        }).detach();
      }
    });
  }
  // Sets the flag first, then connects to wake the blocked accept, then joins. In the other order
  // the loop could see the flag still false and block again.
  ~MinimalBeast() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket s(ioc_);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
    th_.join();
  }
  uint16_t port() const { return port_; }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Each benchmark thread keeps its own kept-alive client.
void Drive(benchmark::State& state, uint16_t port) {
  http::Client c("127.0.0.1", port);
  // The user and password must match those RPCServer configures, or the calls would not return
  // 200.
  const std::vector<http::Field> fields = {{"Authorization", http::BasicAuthValue("u", "p")},
                                           {"Content-Type", "application/json"}};
  const std::string body = R"({"method":"uptime","id":1})";
  for (auto _ : state) {
    auto r = c.Post("/", fields, body);
    if (!r || r->status != 200) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Starts one server on first use and shares it; initialisation of a static is thread-safe, so
// eight benchmark threads still get one. A failed start aborts, as there would be nothing to
// measure. params is declared first so that it is destroyed after the server, whose backend points
// to it.
std::unique_ptr<rpc::Server>& RPCServer() {
  static consensus::Params params = consensus::RegTestParams();
  static std::unique_ptr<rpc::Server> s = [] {
    rpc::Config cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.User = "u";
    cfg.Password = "p";
    rpc::Backend b;
    b.Params = &params;
    auto r = rpc::Server::New(cfg, b);
    if (!r || !(*r)->Start()) std::abort();
    return std::move(*r);
  }();
  return s;
}

void BM_RPCUptime(benchmark::State& state) {
  // The configuration asks for port 0, so the real port has to be taken from the running server's
  // address.
  Drive(state, http::SplitHostPort(*RPCServer()->Addr())->second);
}
// Wall time is used because the client thread mostly waits for work done on server threads, which
// its own CPU time would not show.
BENCHMARK(BM_RPCUptime)->Threads(1)->Threads(8)->UseRealTime();

void BM_MinimalBeastFixedBody(benchmark::State& state) {
  static MinimalBeast mb;
  Drive(state, mb.port());
}
BENCHMARK(BM_MinimalBeastFixedBody)->Threads(1)->Threads(8)->UseRealTime();

// A result of about 10 MB: records of a hash, an amount, a height and a flag.
struct Item {
  std::string hash;
  int64_t units;
  int64_t height;
};
// Builds 80,000 records once. Hash bytes are i * 31 + k * 7 modulo 256, so record 1 starts 1f 26
// 2d. The amount is widened before multiplying, since from i = 18 the product exceeds a 32-bit
// int.
const std::vector<Item>& Items() {
  static std::vector<Item> items = [] {
    std::vector<Item> v;
    for (int i = 0; i < 80000; ++i) {
      uint8_t b[32];
      for (int k = 0; k < 32; ++k) b[k] = static_cast<uint8_t>(i * 31 + k * 7);
      v.push_back({base::HexEncode(base::ByteView(b, 32)), static_cast<int64_t>(i) * 123456789, i});
    }
    return v;
  }();
  return items;
}

// Times building the node tree as well as turning it into text. Each iteration writes the same
// text, so the last size times the iterations gives the total bytes.
void BM_WriteResultFacadeTree(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    json::Node arr = json::Node::Array();
    for (const Item& it : Items()) {
      json::Node m = json::Node::Map();
      m.Set("amount", json::Node::Amount(it.units))
          .Set("hash", json::Node::String(it.hash))
          .Set("height", json::Node::Int(it.height))
          .Set("spent", json::Node::Bool(it.height % 2 == 0));
      arr.Push(std::move(m));
    }
    auto out = arr.ToJSON();
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WriteResultFacadeTree)->Unit(benchmark::kMillisecond);

// Writes the same fields in the same order straight to text, so the gap to the tree variant is the
// cost of the nodes.
void BM_WriteResultFacadeWriter(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    json::Writer w;
    w.StartArray();
    for (const Item& it : Items()) {
      w.StartObject();
      w.Key("amount");
      w.Amount(it.units);
      w.Key("hash");
      w.String(it.hash);
      w.Key("height");
      w.Int(it.height);
      w.Key("spent");
      w.Bool(it.height % 2 == 0);
      w.EndObject();
    }
    w.EndArray();
    bytes = w.Str().size();
    benchmark::DoNotOptimize(w.Str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WriteResultFacadeWriter)->Unit(benchmark::kMillisecond);

void BM_WriteResultRapidJSON(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartArray();
    for (const Item& it : Items()) {
      w.StartObject();
      w.Key("amount");
      std::string a = json::AmountText(it.units);
      // AmountText has already formatted the number, so it goes in raw, without quotes.
      w.RawValue(a.data(), a.size(), rapidjson::kNumberType);
      w.Key("hash");
      w.String(it.hash.data(), static_cast<rapidjson::SizeType>(it.hash.size()));
      w.Key("height");
      w.Int64(it.height);
      w.Key("spent");
      w.Bool(it.height % 2 == 0);
      w.EndObject();
    }
    w.EndArray();
    bytes = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WriteResultRapidJSON)->Unit(benchmark::kMillisecond);

}  // namespace
