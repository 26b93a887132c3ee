#pragma once
// An in-process server over a real regtest chain with a memory pool and a
// merged-mining template cache, and calls that answer either the result's
// JSON text or "error <code>: <message>".

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "consensus/address.h"
#include "consensus/script.h"
#include "node/chain/testutil/miner.h"
#include "node/mempool/chain_view.h"
#include "node/mempool/mempool.h"
#include "node/mining/aux_cache.h"
#include "node/rpc/params.h"
#include "node/rpc/test_util.h"

namespace quarlex::rpc::testing {

class PoolFixture : public RPCFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Open(openOpts));
    AttachPool();
    aux = mining::NewAuxCache();
    backend.Aux = aux.get();
  }

  // A fresh pool over the chain as it is now opened, subscribed to it and
  // served by the backend.
  void AttachPool() {
    poolView = std::make_unique<mempool::ChainViewOf<chain::Chain>>(*chain);
    pool = std::make_unique<mempool::Mempool>(*poolView);
    chain->Subscribe(pool.get());
    backend.Mempool = pool.get();
  }

  // The JSON text of the result, or "error <code>: <message>".
  std::string Do(std::string_view method, std::string_view params = "[]") {
    if (!server) StartServer();
    auto r = server->call(method, params);
    if (!r) {
      auto e = asRPCError(r.error());
      if (e) return "error " + std::to_string(e->Code) + ": " + e->Message;
      return "error -1: " + r.error().Message();
    }
    auto text = r->ToJSON();
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string();
  }
  // The value of one top-level key of an object result, as JSON text.
  static std::string Field(const std::string& objectJSON, std::string_view key) {
    auto doc = json::Parse(objectJSON);
    if (!doc || !doc->Root().IsObject()) return "<not an object>";
    const json::Value* v = doc->Root().Find(key);
    return v ? std::string(v->Raw()) : "<absent>";
  }
  static std::string Quoted(std::string_view s) {
    std::string out;
    json::AppendQuoted(out, s);
    return out;
  }

  // Submits n blocks of the test miner to the chain.
  std::vector<types::Block> MineWithMiner(int n) {
    std::vector<types::Block> out;
    types::Hash tip = chain->Tip()->Hash;
    for (int k = 0; k < n; ++k) {
      auto b = miner.Mine(tip);
      auto st = chain->ProcessBlock(b);
      EXPECT_TRUE(st) << st.error().Message();
      tip = b.Hash();
      out.push_back(std::move(b));
    }
    return out;
  }

  std::string Address(const chain::testutil::Key& k) const {
    auto kh = consensus::ExtractP2PKH(k.Script);
    return consensus::EncodeAddress(*kh, params);
  }

  chain::Options openOpts;  // for the chain's opening in SetUp
  std::unique_ptr<mempool::ChainViewOf<chain::Chain>> poolView;
  std::unique_ptr<mempool::Mempool> pool;
  std::unique_ptr<mining::AuxCache> aux;
};

}  // namespace quarlex::rpc::testing
