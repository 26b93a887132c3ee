#pragma once
// Shared by the RandomX tests: our caches and the reference library's, each
// built once per key and kept for a few keys (a cache is 256 MiB), and the
// vectors file.

#include <randomx.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/hex.h"
#include "pow/randomx/cache.h"

namespace quarlex::pow::randomx::testing {

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<uint8_t> FromHex(std::string_view h) {
  auto r = base::HexDecode(h);
  return r ? *r : std::vector<uint8_t>{};
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The published hash vectors of the vectors file.
struct HashCase {
  std::vector<uint8_t> key, input;
  std::string want;
};

inline std::vector<HashCase> VectorHashes() {
  rapidjson::Document doc;
  doc.Parse(ReadFile("testdata/randomx.json").c_str());
  std::vector<HashCase> out;
  if (!doc.IsObject()) return out;
  for (const auto& c : doc["cases"].GetArray()) {
    if (std::string(c["kind"].GetString()) != "hash") continue;
    out.push_back({FromHex(c["key"].GetString()), FromHex(c["input"].GetString()),
                   c["hash"].GetString()});
  }
  return out;
}

struct OracleCacheDeleter {
  void operator()(randomx_cache* c) const { randomx_release_cache(c); }
};
using OracleCache = std::unique_ptr<randomx_cache, OracleCacheDeleter>;

// A small most-recently-used store of caches, at most two keys at a time.
class CacheStore {
 public:
  struct Entry {
    std::vector<uint8_t> key;
    std::shared_ptr<const cache> ours;
    std::shared_ptr<randomx_cache> oracle;  // built on first request
  };

  static CacheStore& Get() {
    static CacheStore s;
    return s;
  }

  std::shared_ptr<const cache> Ours(const std::vector<uint8_t>& key) {
    return Find(key, false).ours;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

  // Both caches of the key, built in parallel when missing.
  Entry Both(const std::vector<uint8_t>& key) { return Find(key, true); }

 private:
  Entry Find(const std::vector<uint8_t>& key, bool withOracle) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].key == key) {
        Entry e = entries_[i];
        entries_.erase(entries_.begin() + i);
        if (withOracle && !e.oracle) e.oracle = BuildOracle(key);
        entries_.insert(entries_.begin(), e);
        return e;
      }
    }
    while (entries_.size() >= 2) entries_.pop_back();
    Entry e;
    e.key = key;
    std::thread t;
    if (withOracle) t = std::thread([&] { e.oracle = BuildOracle(key); });
    e.ours = newCache(key);
    if (t.joinable()) t.join();
    entries_.insert(entries_.begin(), e);
    return e;
  }

  static std::shared_ptr<randomx_cache> BuildOracle(const std::vector<uint8_t>& key) {
    randomx_cache* c = randomx_alloc_cache(RANDOMX_FLAG_JIT);
    if (c == nullptr) c = randomx_alloc_cache(RANDOMX_FLAG_DEFAULT);
    randomx_init_cache(c, key.data(), key.size());
    return std::shared_ptr<randomx_cache>(c, OracleCacheDeleter{});
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace quarlex::pow::randomx::testing
