#pragma once
// Fixture pieces shared by the chain manager's tests: a log that keeps its
// lines, a listener that records events, and a chain opened on a temporary
// directory with a fixed clock.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "consensus/params.h"
#include "consensus/randomx_backend.h"
#include "node/chain/chain.h"
#include "node/chain/testutil/miner.h"

namespace quarlex::chain::testutil {

class CaptureLog : public Logger {
 public:
  void Print(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line);
  }
  bool Has(std::string_view part) const {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// "+<height>" for a connection, "-<height>" for a disconnection.
class Recorder : public Listener {
 public:
  void BlockConnected(const types::Block& b, const consensus::BlockIndex* idx) override {
    add('+', b, idx);
  }
  void BlockDisconnected(const types::Block& b, const consensus::BlockIndex* idx) override {
    add('-', b, idx);
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  std::vector<types::Hash> Hashes() const {
    std::lock_guard<std::mutex> g(mu_);
    return hashes_;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    events_.clear();
    hashes_.clear();
  }

 private:
  void add(char kind, const types::Block& b, const consensus::BlockIndex* idx) {
    EXPECT_EQ(b.Hash(), idx->Hash);
    std::lock_guard<std::mutex> g(mu_);
    std::string e(1, kind);
    e += std::to_string(idx->Height);
    events_.push_back(std::move(e));
    hashes_.push_back(idx->Hash);
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<types::Hash> hashes_;
};

// Installs, for one scope, a RandomX backend whose every hash is zero
// (meeting any target) and whose every cache exists.
class PassingRandomX {
 public:
  PassingRandomX() : previous_(consensus::SetRandomXBackend(std::make_shared<backend>())) {}
  ~PassingRandomX() { consensus::SetRandomXBackend(previous_); }
  PassingRandomX(const PassingRandomX&) = delete;
  PassingRandomX& operator=(const PassingRandomX&) = delete;

 private:
  class backend final : public consensus::RandomXBackend {
   public:
    int64_t CacheBuilds() const override { return 0; }
    bool HasCache(base::ByteView) const override { return true; }
    types::Hash Hash(base::ByteView, base::ByteView) const override { return {}; }
  };
  std::shared_ptr<const consensus::RandomXBackend> previous_;
};

// A RandomX backend that "builds" a cache by remembering the seed, counts its
// hashes and cache builds, and answers every hash with `answer`.
class SeedCachingRandomX final : public consensus::RandomXBackend {
 public:
  int64_t CacheBuilds() const override {
    std::lock_guard<std::mutex> g(mu_);
    return builds_;
  }
  bool HasCache(base::ByteView seed) const override {
    std::lock_guard<std::mutex> g(mu_);
    return caches_.contains(base::Bytes(seed.begin(), seed.end()));
  }
  types::Hash Hash(base::ByteView seed, base::ByteView) const override {
    std::lock_guard<std::mutex> g(mu_);
    ++hashes_;
    if (caches_.insert(base::Bytes(seed.begin(), seed.end())).second) ++builds_;
    return answer;
  }
  int64_t Hashes() const {
    std::lock_guard<std::mutex> g(mu_);
    return hashes_;
  }
  // Zero meets every target; all ones meets none.
  types::Hash answer{};

 private:
  mutable std::mutex mu_;
  mutable std::set<base::Bytes> caches_;
  mutable int64_t builds_ = 0;
  mutable int64_t hashes_ = 0;
};

class ChainFixture : public ::testing::Test {
 protected:
  ChainFixture() : miner(params) {}
  ~ChainFixture() override {
    if (chain) (void)chain->Close();
  }

  // Far enough ahead that every mined block time is in the past.
  int64_t Clock() const { return params.Genesis.Header.Time + 100'000'000; }

  base::Status Open(Options opt = {}) {
    if (chain) {
      if (auto s = chain->Close(); !s) return s;
      chain.reset();
    }
    opt.NoSync = true;
    auto c = Chain::OpenWithOptions(dir.Path(), params, log, opt);
    if (!c) return base::Fail(c.error());
    chain = std::move(*c);
    chain->SetNow([this] { return now; });
    chain->Subscribe(&rec);
    return base::Ok();
  }

  // Submits blocks that must all be accepted.
  void Submit(const std::vector<types::Block>& blocks) {
    for (const auto& b : blocks) {
      auto s = chain->ProcessBlock(b);
      ASSERT_TRUE(s) << s.error().Message();
    }
  }

  std::vector<std::pair<types::OutPoint, store::UtxoEntry>> UtxoList() const {
    std::vector<std::pair<types::OutPoint, store::UtxoEntry>> out;
    chain->Utxo().ForEach(
        [&](const types::OutPoint& o, const store::UtxoEntry& e) { out.emplace_back(o, e); });
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

  consensus::Params params = consensus::RegTestParams();
  TempDir dir;
  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  Recorder rec;
  Miner miner;
  int64_t now = Clock();
  std::unique_ptr<Chain> chain;
};

}  // namespace quarlex::chain::testutil
