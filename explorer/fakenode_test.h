#pragma once
// A scripted node for tests of the explorer's node users: a chain of blocks
// answered through the Caller interface, with the node's JSON shapes, and
// hooks to fail or change answers.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "explorer/rpc.h"
#include "internal/base/hex.h"
#include "internal/base/sha256.h"
#include "internal/json/json.h"

namespace quarlex::explorer::testing {

inline std::string hashText(const std::string& seed) {
  auto d = base::Sha256(base::ByteView(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
  return base::HexEncode(d);
}

struct FakeBlock {
  std::string hash, prev;
  int64_t height = 0;
  std::string json;  // the getblock [hash, 2] answer
};

// Blocks `from`..`to`-1 of a chain named `seed`, on top of `prev`. Every block
// has a coinbase paying 10 coins to an address named after the seed.
inline std::vector<FakeBlock> makeBlocks(const std::string& seed, int64_t from, int64_t to,
                                         std::string prev) {
  std::vector<FakeBlock> out;
  for (int64_t h = from; h < to; ++h) {
    FakeBlock b;
    b.height = h;
    b.hash = hashText(seed + "/" + std::to_string(h));
    b.prev = prev;
    json::Writer w;
    w.StartObject();
    w.Key("hash"); w.String(b.hash);
    w.Key("confirmations"); w.Int(1);
    w.Key("height"); w.Int(h);
    w.Key("version"); w.Int(0x10000);
    w.Key("algo"); w.String(h % 2 ? "scrypt" : "sha256d");
    w.Key("auxpow"); w.Bool(false);
    w.Key("time"); w.Int(1'700'000'000 + h * 60);
    w.Key("bits"); w.String("207fffff");
    w.Key("difficulty"); w.Double(4.6e-10);
    if (!prev.empty()) { w.Key("previousblockhash"); w.String(prev); }
    w.Key("size"); w.Int(250);
    w.Key("nTx"); w.Int(1);
    w.Key("tx");
    w.StartArray();
    w.StartObject();
    w.Key("txid"); w.String(hashText("cb" + b.hash));
    w.Key("size"); w.Int(120);
    w.Key("vin"); w.StartArray(); w.StartObject(); w.Key("coinbase"); w.String("01"); w.EndObject(); w.EndArray();
    w.Key("vout"); w.StartArray(); w.StartObject();
    w.Key("value"); w.Raw("10.00000000");
    w.Key("n"); w.Int(0);
    w.Key("scriptPubKey"); w.StartObject(); w.Key("type"); w.String("pubkeyhash"); w.Key("address"); w.String("addr-" + seed); w.EndObject();
    w.EndObject(); w.EndArray();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    b.json = w.Take();
    prev = b.hash;
    out.push_back(std::move(b));
  }
  return out;
}

class FakeNode final : public Caller {
 public:
  std::mutex mu;
  std::vector<FakeBlock> chain;
  std::vector<std::string> calls;  // "method params"
  // Fixed answers (JSON texts) and failures of other methods.
  std::map<std::string, std::string> answers;
  std::map<std::string, base::Error> failures;
  // Called before answering; a non-empty result replaces the answer.
  std::function<std::optional<base::Status>(std::string_view method, std::string_view params)> hook;

  void setChain(std::vector<FakeBlock> c) {
    std::lock_guard lock(mu);
    chain = std::move(c);
  }
  int count(std::string_view prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& c : calls) n += c.starts_with(prefix);
    return n;
  }

  base::Status Call(const Context&, std::string_view method, std::string_view params,
                    Target* result) override {
    if (hook)
      if (auto r = hook(method, params)) return *r;
    std::string answer;
    {
      std::lock_guard lock(mu);
      calls.push_back(std::string(method) + " " + std::string(params));
      if (auto f = failures.find(std::string(method)); f != failures.end()) return base::Fail(f->second);
      if (auto a = answers.find(std::string(method)); a != answers.end()) {
        answer = a->second;
      } else if (method == "getblockcount") {
        answer = std::to_string(static_cast<int64_t>(chain.size()) - 1);
      } else if (method == "getblockhash") {
        auto doc = json::Parse(params);
        int64_t h = std::stoll(doc->Root().Items()[0].Text());
        if (h < 0 || h >= static_cast<int64_t>(chain.size()))
          return base::Fail(MakeRPCError({-8, "Block height out of range"}));
        answer = "\"" + chain[static_cast<size_t>(h)].hash + "\"";
      } else if (method == "getblock") {
        auto doc = json::Parse(params);
        std::string hash = doc->Root().Items()[0].Text();
        for (auto& b : chain)
          if (b.hash == hash) answer = b.json;
        if (answer.empty()) return base::Fail(MakeRPCError({-5, "Block not found"}));
      } else {
        return base::Fail(MakeRPCError({-32601, "Method not found"}));
      }
    }
    if (result == nullptr) return base::Ok();
    auto doc = json::Parse(answer);
    if (!doc) return base::Fail(doc.error());
    if (auto s = result->Decode(doc->Root()); !s)
      return base::Fail(base::Errorf("rpc: decode result: %w", s.error()));
    return base::Ok();
  }
};

}  // namespace quarlex::explorer::testing
