#pragma once
// Reading what the built quarlex-cli printed, for the tests that drive a
// running quarlexd through it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/json/json.h"
#include "internal/testproc/testproc.h"

namespace quarlex::rpc::testing {

// quarlex-cli's output without its final line end (strings print bare,
// other results as indented JSON), or "error <code>: <message>" for an error
// answer; any other failure fails the test.
inline std::string CliText(const testproc::RunResult& r) {
  if (r.status == 1 && r.err.rfind("error code: ", 0) == 0) {
    const size_t nl = r.err.find('\n');
    std::string msg = r.err.substr(r.err.find('\n', nl + 1) + 1);
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return "error " + r.err.substr(12, nl - 12) + ": " + msg;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// One top-level key of an object's JSON text: a string as its text, any
// other value as JSON, "<absent>" when missing, "<text>" for a non-object.
inline std::string FieldText(const std::string& obj, std::string_view key) {
  auto doc = json::Parse(obj);
  if (!doc || !doc->Root().IsObject()) return "<" + obj + ">";
  const json::Value* v = doc->Root().Find(key);
  return v ? (v->IsString() ? v->Text() : std::string(v->Raw())) : "<absent>";
}

}  // namespace quarlex::rpc::testing
