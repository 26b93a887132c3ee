#pragma once
// Shared pieces of the wallet's tests: a chain view without blocks for the
// file and key tests, a door into the wallet's internals, and file helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "consensus/params.h"
#include "node/chain/chain_test_util.h"
#include "node/store/utxo.h"
#include "node/wallet/wallet.h"

namespace quarlex::wallet {

// The wallet's internals for tests.
struct walletTestAccess {
  static uint32_t next(Wallet& w) {
    std::lock_guard lk(w.mu_);
    return w.next_;
  }
  static size_t keyCount(Wallet& w) {
    std::lock_guard lk(w.mu_);
    return w.byIdx_.size();
  }
  static key keyAt(Wallet& w, uint32_t i) {
    std::lock_guard lk(w.mu_);
    return w.byIdx_.at(i);
  }
  static base::Result<base::Bytes> newChangeScript(Wallet& w) { return w.newChangeScript(); }
  static uint64_t timerGen(Wallet& w) {
    std::lock_guard lk(w.mu_);
    return w.timerGen_;
  }
  static void relockExpired(Wallet& w, uint64_t g) { w.relockExpired(g); }
  static std::unordered_set<types::Hash> sent(Wallet& w) {
    std::lock_guard lk(w.mu_);
    return w.sent_;
  }
  static std::vector<Unspent> trustedChange(Wallet& w) { return w.trustedChange(); }
  static int64_t nrec(Wallet& w) {
    std::lock_guard lk(w.mu_);
    return w.hist_.nrec;
  }
  static std::pair<types::Hash, int64_t> tip(Wallet& w) {
    std::lock_guard lk(w.mu_);
    return {w.hist_.tip, w.hist_.tipH};
  }
  static std::unordered_map<types::OutPoint, int64_t> ours(Wallet& w) {
    std::lock_guard lk(w.mu_);
    return w.hist_.ours;
  }
};

namespace testutil {

using chain::testutil::CaptureLog;
using chain::testutil::TempDir;

// A chain of no blocks: enough for the wallet file, keys and encryption.
class EmptyChain final : public ChainView {
 public:
  explicit EmptyChain(const consensus::Params& p) : p_(p) {}
  const consensus::BlockIndex* AtHeight(int64_t) const override { return nullptr; }
  base::Result<types::Block> GetBlock(const types::Hash&) const override {
    return base::Fail("store: not found");
  }
  int64_t Height() const override { return 0; }
  bool InMainChain(const types::Hash&) const override { return false; }
  const consensus::Params& Params() const override { return p_; }
  const store::UtxoSet& Utxo() const override { return utxo_; }

 private:
  const consensus::Params& p_;
  store::UtxoSet utxo_;
};

inline const consensus::Params& Regtest() {
  static const consensus::Params p = consensus::RegTestParams();
  return p;
}
inline const consensus::Params& Testnet() {
  static const consensus::Params p = consensus::TestNetParams();
  return p;
}
inline const consensus::Params& Mainnet() {
  static const consensus::Params p = consensus::MainNetParams();
  return p;
}

inline base::Result<std::unique_ptr<Wallet>> OpenBare(
    const std::string& dir, const consensus::Params& p = Regtest(),
    std::shared_ptr<chain::Logger> log = std::make_shared<CaptureLog>()) {
  return Wallet::Open(dir, std::make_unique<EmptyChain>(p), nullptr, std::move(log));
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Makes every save of the wallet in dir fail until the guard goes away: a
// directory where the temporary file must go cannot be opened for writing,
// even by root.
class FailingSaves {
 public:
  explicit FailingSaves(std::string path) : tmp_(std::move(path) + ".tmp") {
    std::filesystem::create_directory(tmp_);
  }
  ~FailingSaves() {
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }
  FailingSaves(const FailingSaves&) = delete;
  FailingSaves& operator=(const FailingSaves&) = delete;

 private:
  std::string tmp_;
};

}  // namespace testutil
}  // namespace quarlex::wallet
