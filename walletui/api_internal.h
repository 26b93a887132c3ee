#pragma once
// Helpers shared by the files of the wallet's JSON API (api_*.cpp): reading
// the node's decoded answers and the request's query, and small answer
// helpers. Not part of the package's interface.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/http/http.h"
#include "internal/json/json.h"

namespace quarlex::walletui {

int64_t unixSecs(std::chrono::system_clock::time_point t);

// The member k of an object, else nullptr.
const json::Value* key(const json::Value& v, std::string_view k);
const json::Value* key(const json::Document& d, std::string_view k);

// Percent-decoded query values; only the first value of a key counts.
std::map<std::string, std::string> parseQuery(std::string_view q);
std::string queryValue(const std::map<std::string, std::string>& q, const std::string& k);

// Decoded UTF-8 code points with their byte offsets; invalid bytes count as
// one code point (U+FFFD) each.
std::vector<std::pair<char32_t, size_t>> runes(std::string_view s);

// A wrong passphrase (node code -14) is answered only after 500 ms.
void slowDownWrongPassphrase(const base::Error& err);

// 200 {"ok": true}.
void okAnswer(http::Response& w);

// The algorithm rows of a getmininginfo answer: sha256d, scrypt and kawpow
// first, then the others in the node's order.
json::Node algoList(const json::Value& mining);

}  // namespace quarlex::walletui
