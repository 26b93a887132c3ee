#pragma once
// A quarlexd process with a JSON-RPC client on its cookie, for the wallet's
// end-to-end tests.

#include <csignal>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/client.h"
#include "internal/json/json.h"
#include "internal/testproc/testproc.h"

namespace quarlex::walletrpc {

using namespace std::chrono_literals;

// One node and a JSON-RPC client with its cookie.
class rpcNode {
 public:
  explicit rpcNode(const std::string& data, std::vector<std::string> extra = {}) : data_(data) {
    // A restart appends to the log: only the new start's lines count.
    std::filesystem::remove(data + "/debug.log");
    port_ = testproc::FreePort();
    extra.push_back("-rpcport=" + std::to_string(port_));
    auto p = testproc::StartDaemon(QUARLEXD_PATH, data, extra);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (p) proc_ = std::move(*p);
    EXPECT_TRUE(testproc::WaitForText(data + "/debug.log", "rpc: listening on", 10s));
    const std::string cookie = testproc::ReadAll(data + "/.cookie");
    const size_t colon = cookie.find(':');
    auth_ = http::BasicAuthValue(cookie.substr(0, colon), cookie.substr(colon + 1));
  }
  ~rpcNode() { Stop(); }
  rpcNode(const rpcNode&) = delete;
  rpcNode& operator=(const rpcNode&) = delete;

  // A clean stop.
  void Stop() {
    if (proc_ && proc_->Running()) {
      proc_->Signal(SIGTERM);
      EXPECT_EQ(proc_->Wait(60s), 0) << proc_->Stderr();
    }
  }
  // kill -9.
  void Kill() {
    if (proc_) proc_->Kill();
  }

  // The reply's "result" raw text, or "error <code> <message>".
  std::string Call(const std::string& method, const std::string& params = "[]") {
    http::Client c("127.0.0.1", static_cast<uint16_t>(port_), http::ClientOptions{60s});
    auto r = c.Post("/", {{"Authorization", auth_}},
                    "{\"method\":\"" + method + "\",\"params\":" + params + ",\"id\":1}");
    if (!r) return "transport " + r.error().Message();
    auto doc = json::Parse(r->body);
    if (!doc) return "bad reply " + r->body;
    const json::Value* err = doc->Root().Find("error");
    if (err != nullptr && !err->IsNull()) {
      return "error " + err->Find("code")->Text() + " " + err->Find("message")->Text();
    }
    return std::string(doc->Root().Find("result")->Raw());
  }
  // A string result's text.
  std::string Text(const std::string& method, const std::string& params = "[]") {
    std::string raw = Call(method, params);
    auto doc = json::Parse(raw);
    EXPECT_TRUE(doc && doc->Root().IsString()) << method << ": " << raw;
    return doc && doc->Root().IsString() ? doc->Root().Text() : std::string();
  }

 private:
  std::string data_;
  int port_ = 0;
  std::string auth_;
  std::unique_ptr<testproc::Process> proc_;
};

inline std::string Q(const std::string& s) { return "\"" + s + "\""; }

// Polls until pred holds, up to the timeout.
template <class F>
inline bool eventually(F pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

}  // namespace quarlex::walletrpc
