#pragma once
// One quarlexd process of an end-to-end network test: its own data
// directory, ports picked free, JSON-RPC calls with fixed credentials, and a
// stop by its pid (SIGTERM, SIGKILL after 30 s) whatever the outcome. The
// including target defines QUARLEXD_PATH.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"

namespace quarlex::e2e {

using namespace std::chrono_literals;

// The tail of a file, for a failing node's log.
inline std::string Tail(const std::string& path, size_t n = 4000) {
  std::string all = testproc::ReadAll(path);
  return all.size() > n ? all.substr(all.size() - n) : all;
}

class Daemon {
 public:
  // `always` is passed on every start, before the start's own arguments.
  Daemon(testproc::TempDir& root, std::string name, std::vector<std::string> always = {})
      : data_(root / name), always_(std::move(always)) {}
  ~Daemon() { Stop(); }

  // Starts the node; ports are picked free, and picked again when a start
  // fails because one was taken meanwhile (keepPorts: the ports of the last
  // start, so that peers find it again).
  bool Start(const std::vector<std::string>& extra, bool keepPorts = false) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!keepPorts || p2pPort_ == 0) {
        p2pPort_ = testproc::FreePort();
        rpcPort_ = testproc::FreePort();
      }
      std::vector<std::string> args = {"-port=" + std::to_string(p2pPort_),
                                       "-rpcport=" + std::to_string(rpcPort_),
                                       "-bind=127.0.0.1", "-rpcuser=u", "-rpcpassword=p",
                                       "-dnsseed=false"};
      args.insert(args.end(), always_.begin(), always_.end());
      args.insert(args.end(), extra.begin(), extra.end());
      auto p = testproc::StartDaemon(QUARLEXD_PATH, data_, args, 60s);
      if (p) {
        proc_ = std::move(*p);
        return true;
      }
      std::cerr << "start failed: " << p.error().Message() << "\n";
    }
    return false;
  }

  // The exit status must be 0.
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    auto st = proc_->Wait(30s);
    if (!st) proc_->Kill();
    EXPECT_EQ(st.value_or(-1), 0) << "debug.log of " << data_ << ":\n" << Tail(Log());
    proc_.reset();
  }

  // The raw JSON text of the result, or the error object's text.
  base::Result<std::string> Call(const std::string& method, const std::string& params = "[]") {
    http::Client c("127.0.0.1", static_cast<uint16_t>(rpcPort_), http::ClientOptions{30s});
    auto r = c.Post("/", {{"Authorization", http::BasicAuthValue("u", "p")}},
                    R"({"method":")" + method + R"(","params":)" + params + R"(,"id":1})");
    if (!r) return base::Fail(r.error());
    auto doc = json::Parse(r->body);
    if (!doc) return base::Fail(doc.error());
    const json::Value* err = doc->Root().Find("error");
    if (err != nullptr && !err->IsNull()) return base::Fail(std::string(err->Raw()));
    const json::Value* res = doc->Root().Find("result");
    if (res == nullptr) return base::Fail("no result");
    return std::string(res->Raw());
  }
  std::string Must(const std::string& method, const std::string& params = "[]") {
    auto r = Call(method, params);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().Message()) << "\n" << Tail(Log());
    return r ? *r : std::string();
  }
  // A string result without its quotes.
  std::string Text(const std::string& method, const std::string& params = "[]") {
    std::string s = Must(method, params);
    return s.size() >= 2 && s.front() == '"' ? s.substr(1, s.size() - 2) : s;
  }
  int64_t Height() {
    auto r = Call("getblockcount");
    return r ? std::stoll(*r) : -1;
  }
  std::string Best() { return Call("getbestblockhash").value_or(""); }
  bool InPool(const std::string& txid) {
    return Call("getrawmempool").value_or("").find('"' + txid + '"') != std::string::npos;
  }

  std::string P2PAddr() const { return "127.0.0.1:" + std::to_string(p2pPort_); }
  std::string Log() const { return data_ + "/debug.log"; }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  std::vector<std::string> always_;
  int p2pPort_ = 0;
  int rpcPort_ = 0;
  std::unique_ptr<testproc::Process> proc_;
};

}  // namespace quarlex::e2e
