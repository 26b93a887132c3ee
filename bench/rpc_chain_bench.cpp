// Chain query methods of the JSON-RPC server: getblock at verbosity 2 of a
// full block of P2PKH spends against RapidJSON's Writer writing the same
// values, the unspent-output walk of gettxoutsetinfo against a bare walk, and
// getblockchaininfo on a long chain.
#include <benchmark/benchmark.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <unordered_set>
#include <vector>

#include "bench/bench_util.h"
#include "consensus/address.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "internal/base/hex.h"
#include "internal/json/json.h"
#include "node/chain/chain.h"
#include "node/store/utxo.h"
#include "node/chain/testutil/miner.h"
#include "node/rpc/server.h"

namespace {

using namespace quarlex;
namespace ct = chain::testutil;

// A regtest chain opened in a temporary directory, with a server over it.
struct ServedChain {
  // Declared before the members that use it, so it is destroyed after them.
  consensus::Params params = consensus::RegTestParams();
  ct::TempDir dir;
  std::unique_ptr<chain::Chain> chain;
  std::unique_ptr<rpc::Server> server;
  ct::Miner miner{params};

  // Opens the chain but leaves server null; derived constructors add their blocks first and then
  // call Serve.
  ServedChain() {
    chain::Options opt;
    opt.NoSync = true;
    auto c = chain::Chain::OpenWithOptions(dir.Path(), params, std::make_shared<bench::QuietLog>(), opt);
    if (!c) std::abort();
    chain = std::move(*c);
    // The chain's clock stands still at a point far past the genesis time, so results do not
    // depend on the real time. The int64_t constant forces a 64-bit sum, as 4,000,000,000 does not
    // fit a signed 32-bit integer.
    chain->SetNow([t = params.Genesis.Header.Time + int64_t{4'000'000'000}] { return t; });
  }
  // Sets no listen address and does not start the server: the benchmarks use server->call
  // directly, so no network cost enters their times.
  void Serve() {
    rpc::Config cfg;
    cfg.User = "u";
    cfg.Password = "p";
    cfg.Log = std::make_shared<bench::QuietLog>();
    rpc::Backend b;
    b.Params = &params;
    // A raw pointer, so the chain must outlive the server.
    b.Chain = chain.get();
    auto s = rpc::Server::New(cfg, b);
    if (!s) std::abort();
    server = std::move(*s);
  }
  // A rejected block aborts the run, since later blocks build on it and the figures would describe
  // a different chain.
  void Submit(const types::Block& b) {
    if (!chain->ProcessBlock(b)) std::abort();
  }
  ~ServedChain() {
    // The server goes first because it points to the chain. The chain is then closed while its
    // directory still exists, as members are destroyed only after this body.
    server.reset();
    (void)chain->Close();
  }
};

// 101 blocks, a fan-out of one coinbase into kSpends outputs, then a block of
// kSpends one-input P2PKH spends (close to the 2,000,000-byte limit).
constexpr int kSpends = 10'000;
struct BigBlockChain : ServedChain {
  types::Block big;
  BigBlockChain() {
    auto blocks = miner.MineChain(params.Genesis.Hash(), 101);
    for (const auto& b : blocks) Submit(b);
    // The coinbase of block 1 is spent in block 102, so it is 101 blocks deep by then.
    ct::Coin cb = miner.CoinbaseOf(blocks[0]);
    // Holds back at least 1,000,000 units, plus whatever the division drops. A coinbase of
    // 5,000,000,000 would give 499,900 per output and leave exactly 1,000,000.
    const int64_t each = (cb.Value - 1'000'000) / kSpends;
    types::Tx fan = ct::Spend({cb}, std::vector<int64_t>(kSpends, each), miner.Payee());
    ct::BlockOpts o;
    // What the fan-out leaves unspent is handed to the block as extra value, so inputs and outputs
    // balance.
    o.extraValue = cb.Value - each * kSpends;
    types::Block fb = miner.Mine(blocks.back().Hash(), {fan}, o);
    Submit(fb);
    const types::Hash fid = fan.TxID();
    std::vector<types::Tx> spends;
    for (int i = 0; i < kSpends; ++i) {
      // Describes output i of the fan-out by hand: its transaction id, index, value and the
      // payee's script.
      ct::Coin c{types::OutPoint{fid, static_cast<uint32_t>(i)}, each, miner.Payee().Script};
      // Pays out the full input value. With no fee left over, the block below needs no extraValue.
      spends.push_back(ct::Spend({c}, {each}, miner.Payee()));
    }
    big = miner.Mine(fb.Hash(), std::move(spends));
    Submit(big);
    Serve();
  }
};

// Shared by both getblock benchmarks, which call it before their loops, so building the chain is
// not timed and both work on the same block.
BigBlockChain& Big() {
  static BigBlockChain b;
  return b;
}

void BM_GetBlockVerbosity2(benchmark::State& state) {
  BigBlockChain& b = Big();
  const std::string params = "[\"" + b.big.Hash().String() + "\",2]";
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = b.server->call("getblock", params);
    if (!r) {
      state.SkipWithError("getblock failed");
      break;
    }
    // Turning the result into text is timed too, because the RapidJSON variant also ends with
    // finished text.
    auto text = r->ToJSON();
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  // The block's serialized size, to set the length of the reply against.
  state.counters["block_bytes"] = static_cast<double>(b.big.Bytes().size());
}
BENCHMARK(BM_GetBlockVerbosity2)->Unit(benchmark::kMillisecond);

// The same transaction values written with RapidJSON's Writer directly (the
// values computed the same way: serialization, ids, hex, addresses).
void BM_GetBlockVerbosity2RapidJSON(benchmark::State& state) {
  BigBlockChain& b = Big();
  const consensus::Params& p = b.params;
  size_t bytes = 0;
  auto str = [](rapidjson::Writer<rapidjson::StringBuffer>& w, const std::string& s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  auto amount = [](rapidjson::Writer<rapidjson::StringBuffer>& w, int64_t v) {
    std::string a = json::AmountText(v);
    w.RawValue(a.data(), a.size(), rapidjson::kNumberType);
  };
  // Writes the address only when the script parses as P2PKH; hex and type are written either way.
  auto script = [&](rapidjson::Writer<rapidjson::StringBuffer>& w, const base::Bytes& s) {
    w.StartObject();
    if (auto kh = consensus::ExtractP2PKH(s)) {
      w.Key("address");
      str(w, consensus::EncodeAddress(*kh, p));
    }
    w.Key("hex");
    str(w, base::HexEncode(s));
    w.Key("type");
    w.String("pubkeyhash");
    w.EndObject();
  };
  const std::string blockHash = b.big.Hash().String();
  for (auto _ : state) {
    // Fetched from the store and parsed anew in each iteration, so this work counts in the time.
    auto raw = b.chain->Store().GetBlockBytes(b.big.Hash());
    base::Reader rd(*raw);
    auto blk = types::DeserializeBlock(rd);
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("hash");
    str(w, blockHash);
    w.Key("tx");
    w.StartArray();
    for (const auto& tx : blk->Txs) {
      // Serialized once per transaction and used three times: for the id, the hex and the size.
      base::Bytes ser = tx.Bytes();
      std::string id = types::DoubleSHA256(ser).String();
      w.StartObject();
      w.Key("blockhash");
      str(w, blockHash);
      w.Key("blocktime");
      w.Int64(blk->Header.Time);
      w.Key("confirmations");
      // A constant, because this block was submitted last and is the tip.
      w.Int64(1);
      w.Key("hash");
      str(w, id);
      w.Key("hex");
      str(w, base::HexEncode(ser));
      w.Key("locktime");
      w.Uint(tx.LockTime);
      w.Key("size");
      w.Uint64(ser.size());
      w.Key("time");
      w.Int64(blk->Header.Time);
      w.Key("txid");
      str(w, id);
      w.Key("version");
      w.Int(tx.Version);
      w.Key("vin");
      w.StartArray();
      for (const auto& in : tx.Inputs) {
        w.StartObject();
        w.Key("scriptSig");
        w.StartObject();
        w.Key("hex");
        str(w, base::HexEncode(in.ScriptSig));
        w.EndObject();
        w.Key("sequence");
        w.Uint(in.Sequence);
        w.Key("txid");
        str(w, in.Prev.TxID.String());
        w.Key("vout");
        w.Uint(in.Prev.Index);
        w.EndObject();
      }
      w.EndArray();
      w.Key("vout");
      w.StartArray();
      for (size_t n = 0; n < tx.Outputs.size(); ++n) {
        w.StartObject();
        w.Key("n");
        w.Uint64(n);
        w.Key("scriptPubKey");
        script(w, tx.Outputs[n].ScriptPubKey);
        w.Key("value");
        amount(w, tx.Outputs[n].Value);
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    bytes = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_GetBlockVerbosity2RapidJSON)->Unit(benchmark::kMillisecond);

// About 1,000,000 unspent outputs: 19 blocks, each with one transaction
// fanning a mature coinbase out into 53,000 outputs.
struct WideUtxoChain : ServedChain {
  // Fan-out k goes into block 121 + k and spends the coinbase of block k + 1, so each coinbase is
  // 120 blocks deep. In total 19 * 53,000 makes 1,007,000 outputs.
  WideUtxoChain() {
    auto blocks = miner.MineChain(params.Genesis.Hash(), 120);
    for (const auto& b : blocks) Submit(b);
    types::Hash tip = blocks.back().Hash();
    for (int k = 0; k < 19; ++k) {
      ct::Coin cb = miner.CoinbaseOf(blocks[static_cast<size_t>(k)]);
      // Integer division, with the remainder passed on as extraValue: 5,000,000,000 would give
      // 94,339 per output and leave 33,000.
      const int64_t each = cb.Value / 53'000;
      types::Tx fan = ct::Spend({cb}, std::vector<int64_t>(53'000, each), miner.Payee());
      ct::BlockOpts o;
      o.extraValue = cb.Value - each * 53'000;
      types::Block b = miner.Mine(tip, {fan}, o);
      Submit(b);
      // The next block must build on this one, so the tip moves along.
      tip = b.Hash();
    }
    Serve();
  }
};

// Shared by the gettxoutsetinfo and bare-walk benchmarks, so both go over the same set of outputs.
WideUtxoChain& Wide() {
  static WideUtxoChain w;
  return w;
}

void BM_GetTxOutSetInfo(benchmark::State& state) {
  WideUtxoChain& w = Wide();
  for (auto _ : state) {
    auto r = w.server->call("gettxoutsetinfo", "");
    benchmark::DoNotOptimize(r->ToJSON());
  }
  int64_t n = 0;
  // Counted after the loop, so this walk is not timed. The figure also includes outputs that do
  // not come from the fan-outs, such as unspent coinbases.
  w.chain->Utxo().ForEach([&](const types::OutPoint&, const store::UtxoEntry&) { ++n; });
  state.counters["outputs"] = static_cast<double>(n);
}
BENCHMARK(BM_GetTxOutSetInfo)->Unit(benchmark::kMillisecond);

// The lower bound for gettxoutsetinfo: the same walk, only counting outputs and adding up values.
// DoNotOptimize keeps the compiler from dropping the sums.
void BM_BareUtxoWalk(benchmark::State& state) {
  WideUtxoChain& w = Wide();
  for (auto _ : state) {
    int64_t n = 0, total = 0;
    w.chain->Utxo().ForEach([&](const types::OutPoint&, const store::UtxoEntry& e) {
      ++n;
      total += e.Value;
    });
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BareUtxoWalk)->Unit(benchmark::kMillisecond);

// A chain of kLong blocks for getblockchaininfo.
constexpr int kLong = 100'000;
struct LongChain : ServedChain {
  LongChain() {
    auto blocks = miner.MineChain(params.Genesis.Hash(), kLong);
    for (const auto& b : blocks) Submit(b);
    Serve();
  }
};

void BM_GetBlockchainInfoLongChain(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the 100,000 blocks are mined and submitted only once, before the loop.
  static LongChain lc;
  for (auto _ : state) {
    auto r = lc.server->call("getblockchaininfo", "");
    benchmark::DoNotOptimize(r->ToJSON());
  }
  state.counters["height"] = static_cast<double>(lc.chain->Height());
}
BENCHMARK(BM_GetBlockchainInfoLongChain)->Unit(benchmark::kMicrosecond);

}  // namespace
