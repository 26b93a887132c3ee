#pragma once
// The wallet's local JSON API: shared reading functions and the state the
// handlers keep in the server.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace quarlex::walletui {

// Reading functions over decoded node answers: a missing key or another
// JSON type reads as the zero value.
int64_t num(const json::Value* v);
double fnum(const json::Value* v);
std::string str(const json::Value* v);
bool boolean(const json::Value* v);
// The node's JSON-RPC code inside err, else 0.
int64_t rpcCode(const base::Error& err);
// A short name of a failure embedded in a successful answer.
std::string errCode(const base::Error& err);

// A label trimmed and checked: at most 64 code points, no control character.
base::Result<std::string> cleanLabel(std::string_view label);
// 26 to 40 characters of the Base58 alphabet (no checksum test).
bool plausibleAddress(std::string_view a);
// "quarlex:<address>[?amount=..&label=..]".
std::string PaymentURI(std::string_view address, int64_t amount, std::string_view label);
// Text in one case for comparisons whatever the case, by the C library's
// Unicode case mapping: "ÉTÉ Café" and "été café" fold alike.
std::string foldCase(std::string_view s);
// Exactly 64 hexadecimal digits.
bool isHex64(std::string_view s);
// A history row of the node in the API's form.
json::Node normTx(const json::Value& row);
// Whether a history row passes the category filter.
bool matchCategory(const json::Value& row, std::string_view filter);
// Fee for n inputs at a rate per 1000 bytes.
int64_t walletFee(int64_t rate, int64_t inputs);

// The wallet's spendable coins as the fee model sees them.
struct coins {
  std::vector<int64_t> values;
  int64_t total = 0;
  int64_t feeRate = 2000;
  bool locked = false;
  // (fee, enough) for paying `amount`.
  std::pair<int64_t, bool> estimate(int64_t amount) const;
};

struct pendingSend {
  std::string Address;
  int64_t Amount = 0;
  std::chrono::system_clock::time_point Expires;
};

struct MineJob {
  int64_t id = 0;
  std::string algo;
  std::string state;
  int64_t started = 0;
  int64_t finished = 0;
  std::string hash;
  int64_t height = 0;
  std::string error;
  std::string address;
  json::Node ToJSON() const;
};

}  // namespace quarlex::walletui
