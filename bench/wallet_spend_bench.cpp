// Listing the wallet's coins in a large unspent-output set against a bare
// walk of the same set; building and signing a 50-input payment against 50
// bare signatures.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/bench_util.h"
#include "consensus/address.h"
#include "consensus/p2pkh.h"
#include "consensus/params.h"
#include "consensus/script.h"
#include "core/types/block.h"
#include "internal/base/hex.h"
#include "internal/testproc/testproc.h"
#include "node/store/utxo.h"
#include "node/wallet/keys.h"
#include "node/wallet/wallet.h"

namespace {

using namespace quarlex;
using Clock = std::chrono::steady_clock;

// A chain view over an unspent-output set built by the benchmark.
class setView final : public wallet::ChainView {
 public:
  // The wallet gets no blocks from this view: the lookups find nothing, and what it knows of its
  // coins has to come from the output set.
  const consensus::BlockIndex* AtHeight(int64_t) const override { return nullptr; }
  base::Result<types::Block> GetBlock(const types::Hash&) const override {
    return base::Fail("store: not found");
  }
  // The outputs are added at height 1, so this height buries them deeply, which matters because
  // they are coinbase outputs.
  int64_t Height() const override { return 1000; }
  bool InMainChain(const types::Hash&) const override { return false; }
  const consensus::Params& Params() const override { return p_; }
  const store::UtxoSet& Utxo() const override { return utxo; }

  // Public so that openFunded can fill it before the wallet takes the view, and so that the
  // benchmark can walk it directly.
  store::UtxoSet utxo;

 private:
  consensus::Params p_ = consensus::RegTestParams();
};

// Gives the same seed on each call. The wallet file and the scripts in the output set both depend
// on it, which is how the wallet recognises the outputs as its own.
wallet::Seed benchSeed() {
  wallet::Seed s;
  for (size_t i = 0; i < 32; ++i) s.b[i] = static_cast<uint8_t>(3 * i + 1);
  return s;
}

// A wallet of the bench seed with n keys, over a set whose one block pays
// `mine` outputs of `value` to its keys (round robin) among `total` outputs.
struct funded {
  std::unique_ptr<wallet::Wallet> w;
  // Borrowed from the view that was handed to the wallet, so it must not be used once w is gone.
  const setView* view = nullptr;
};

// Both keys and mine must be above zero, and mine no larger than total, because they serve as
// divisors here.
funded openFunded(const std::string& dir, uint32_t keys, size_t mine, size_t total,
                  int64_t value) {
  // The temporary stream closes at the end of the statement, so the file is complete when
  // Wallet::Open looks for it. The value of next equals the number of keys whose scripts are
  // derived below, indexes 0 to keys - 1.
  std::ofstream(dir + "/wallet.dat") << "{\"seed\": \"" << base::HexEncode(benchSeed().b)
                                     << "\", \"next\": " << keys << "}";
  auto view = std::make_unique<setView>();
  types::Block b;
  types::Tx cb;
  cb.Version = 1;
  // A zero hash with index 0xFFFFFFFF marks a coinbase input, so the block can create outputs
  // without spending earlier ones.
  cb.Inputs.push_back(types::TxIn{types::OutPoint{types::Hash{}, 0xFFFFFFFF}, {0x01, 0x01}, 0});
  std::vector<base::Bytes> scripts;
  for (uint32_t i = 0; i < keys; ++i) {
    scripts.push_back(consensus::P2PKHScript(wallet::deriveKey(benchSeed(), i).pkh));
  }
  // Spreads the wallet's outputs evenly: 1,000,000 / 10,000 pays it at positions 0, 100, 200 and
  // so on. With 10 and 4 the step is 2 and five positions would fit, so the bound on paid stops
  // after four.
  const size_t every = total / mine;
  size_t paid = 0;
  for (size_t i = 0; i < total; ++i) {
    if (i % every == 0 && paid < mine) {
      cb.Outputs.push_back(types::TxOut{value, scripts[paid++ % keys]});
    } else {
      consensus::KeyHash h{};
      // Adding 1 keeps the hash from being all zero, and the counter makes each foreign output pay
      // a different script.
      base::StoreLE64(h.data(), i + 1);
      cb.Outputs.push_back(types::TxOut{value, consensus::P2PKHScript(h)});
    }
  }
  b.Txs.push_back(cb);
  if (!view->utxo.ApplyBlock(b, 1)) std::abort();
  funded f;
  // The address has to be taken before the move below, which leaves the local pointer empty.
  f.view = view.get();
  auto w = wallet::Wallet::Open(dir, std::move(view), nullptr, std::make_shared<bench::QuietLog>());
  if (!w) std::abort();
  f.w = std::move(*w);
  return f;
}

void BM_WalletListUnspent(benchmark::State& state) {
  testproc::TempDir dir;
  funded f = openFunded(dir.Path(), 10'000, 10'000, 1'000'000, 1000);
  Clock::duration list{}, bare{};
  size_t found = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    found = f.w->ListUnspent(1).size();
    auto t1 = Clock::now();
    int64_t sum = 0;
    // Reading the value of each entry makes this a real walk of the whole set, the least work a
    // listing without an index would need.
    f.view->utxo.ForEach(
        [&](const types::OutPoint&, const store::UtxoEntry& e) { sum += e.Value; });
    benchmark::DoNotOptimize(sum);
    auto t2 = Clock::now();
    list += t1 - t0;
    bare += t2 - t1;
  }
  // Checked after timing. A wrong count would mean that the wallet did not recognise its outputs
  // and the times are worthless.
  if (found != 10'000) std::abort();
  state.counters["list_ms"] =
      std::chrono::duration<double, std::milli>(list).count() / state.iterations();
  state.counters["foreach_ms"] =
      std::chrono::duration<double, std::milli>(bare).count() / state.iterations();
  state.counters["list_per_foreach"] =
      std::chrono::duration<double>(list).count() / std::chrono::duration<double>(bare).count();
  (void)f.w->Close();
}
BENCHMARK(BM_WalletListUnspent)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WalletCreateSendMany50(benchmark::State& state) {
  testproc::TempDir dir;
  constexpr int64_t kCoin = 100'000'000;
  funded f = openFunded(dir.Path(), 50, 50, 50, kCoin);
  // Fifty inputs, one payment, no change: 2000 x (50 x 149 + 34 + 44) / 1000.
  const int64_t fee = 2000 * (50 * 149 + 34 + 44) / 1000;
  consensus::KeyHash to{};
  to[0] = 7;
  // The fee is 2000 x 7528 / 1000 = 15,056, so the payment is 4,999,984,944. It takes all fifty
  // coins and leaves nothing over for change.
  const std::vector<wallet::Payment> pay{
      {consensus::EncodeAddress(to, f.w->Params()), 50 * kCoin - fee}};
  std::vector<wallet::Unspent> coins = f.w->ListUnspent(1);
  std::vector<consensus::PrivateKey> privs;
  for (const auto& c : coins) {
    // Finds the key for each coin by its script, since the listing need not follow key order. With
    // 50 outputs over 50 keys each coin has one match, so privs[i] belongs to coins[i]. The 2,500
    // derivations stay outside the timing.
    for (uint32_t i = 0; i < 50; ++i) {
      auto k = wallet::deriveKey(benchSeed(), i);
      if (consensus::P2PKHScript(k.pkh) == c.Script) privs.push_back(k.priv);
    }
  }
  Clock::duration create{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto tx = f.w->CreateSendMany(pay);
    auto t1 = Clock::now();
    // The comparison with fifty signatures holds only for fifty inputs and no change output. The
    // payment is not sent anywhere, so the next pass can select the same coins.
    if (!tx || tx->Tx.Inputs.size() != 50 || tx->Tx.Outputs.size() != 1) std::abort();
    types::Tx copy = tx->Tx;
    for (size_t i = 0; i < coins.size(); ++i) {
      // The signature is discarded and not written into the copy; just the time to make it counts.
      auto sig = consensus::SignP2PKH(copy, static_cast<int64_t>(i), coins[i].Script, privs[i]);
      benchmark::DoNotOptimize(sig);
    }
    auto t2 = Clock::now();
    create += t1 - t0;
    bare += t2 - t1;
  }
  state.counters["create_ms"] =
      std::chrono::duration<double, std::milli>(create).count() / state.iterations();
  state.counters["sign50_ms"] =
      std::chrono::duration<double, std::milli>(bare).count() / state.iterations();
  state.counters["create_per_sign"] =
      std::chrono::duration<double>(create).count() / std::chrono::duration<double>(bare).count();
  (void)f.w->Close();
}
BENCHMARK(BM_WalletCreateSendMany50)->Unit(benchmark::kMillisecond);

}  // namespace
